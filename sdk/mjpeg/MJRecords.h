// The legacy MJPEG cameras' operations and payload layouts on the wire, control ("MO_O") and
// media ("MO_V"). Records only: shared with the virtual camera.
#pragma once

#include "MJHead.h"

#include <cstdint>

// Operation codes of the control connection.
enum {
    OPR_LOGIN_REQ = 0,
    OPR_LOGIN_RESP = 1,
    OPR_VERIFY_REQ = 2,
    OPR_VERIFY_RESP = 3,
    OPR_VIDEO_START_REQ = 4,
    OPR_VIDEO_START_RESP = 5,
    OPR_VIDEO_END = 6,
    OPR_VIDEO_FRAME_INTERVAL = 7,
    OPR_AUDIO_START_REQ = 8,
    OPR_AUDIO_START_RESP = 9,
    OPR_AUDIO_END = 10,
    OPR_TALK_START_REQ = 11,
    OPR_TALK_START_RESP = 12,
    OPR_TALK_END = 13,
    OPR_DECODER_CONTROL_REQ = 14,
    OPR_CAMERA_PARAMS_FETCH_REQ = 16,
    OPR_CAMERA_PARAMS_SET_REQ = 19,
    OPR_KEEP_ALIVE = 255,
};

// Camera messages passed on untouched as NET_MSG_CONNECT_FAILED, with the fixed length each has.
enum { MJ_OPAQUE_17 = 17, MJ_OPAQUE_18 = 18, MJ_OPAQUE_25 = 25 };

// Each credential goes into a 13-byte field of the verify request, cut to this many characters.
constexpr int kMJVerifyField = 13;
constexpr int kMJVerifyChars = 11;
constexpr int kMJVerifyPayload = 2 * kMJVerifyField;
// NET_MSG_VERIFY's record: uint16 result, the answer's byte at offset 2, int32 privilege.
constexpr int kMJVerifyEventSize = 7;

// Operations of the media connection.
enum {
    MJ_MEDIA_LOGIN = 0,
    MJ_MEDIA_VIDEO = 1,
    MJ_MEDIA_AUDIO = 2,
    MJ_MEDIA_TALK = 3,
};

// Payload offsets of the frames: the picture and the sound bytes start here.
constexpr int kMJVideoDataOffset = 13;
constexpr int kMJAudioDataOffset = 17;
// A talk message is always 200 bytes: a 177-byte payload with room for 160 encoded bytes.
constexpr int kMJTalkPayload = 177;
constexpr int kMJTalkMaxData = 160;
