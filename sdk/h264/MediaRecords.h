// The media channel of the H.264 cameras on the wire: command numbers both ways, request payload
// sizes, and the records inside frame and playback messages. Records only: shared with the
// virtual camera.
#pragma once

#include <cstdint>

// Commands of the media channel, client to camera.
enum {
    MEDIA_OPEN_LIVE = 0,
    MEDIA_CLOSE_LIVE = 1,
    MEDIA_OPEN_AUDIO = 2,
    MEDIA_CLOSE_AUDIO = 3,
    MEDIA_OPEN_TALK = 4,
    MEDIA_CLOSE_TALK = 5,
    MEDIA_TALK_DATA = 6,
    MEDIA_OPEN_PLAYBACK = 7,
    MEDIA_CLOSE_PLAYBACK = 8,
    MEDIA_SEEK = 9,
    MEDIA_PAUSE = 10,
    MEDIA_RESUME = 11,
};

// Messages of the media channel, camera to client.
enum {
    MEDIA_LIVE_REPLY = 16,
    MEDIA_TALK_OPEN_REPLY = 20,
    MEDIA_TALK_CLOSE_REPLY = 21,
    MEDIA_PLAYBACK_INFO = 22,
    MEDIA_SEEK_REPLY = 24,
    MEDIA_PLAYBACK_END = 25,
    MEDIA_VIDEO_FRAME = 26,
    MEDIA_AUDIO_FRAME = 27,
};

// Payload sizes of the requests.
constexpr int kMediaAccessPayload = 161;     // open/close live, open/close audio
constexpr int kMediaTalkPayload = 160;       // open/close talk, close playback
constexpr int kMediaPlaybackShort = 228;     // file name in 64 bytes
constexpr int kMediaPlaybackLong = 292;      // file name in 128 bytes
constexpr int kMediaTalkMaxData = 960;
constexpr int kMediaAudioMaskOffset = 143;

#pragma pack(push, 1)
// The frame information at the start of every frame message; the frame's bytes follow it.
struct tagFrameHeadInfo {
    uint8_t stamp[8];
    uint32_t videoLen;
    uint32_t audioLen;
    uint32_t keyFrame;
    uint8_t reserved[8];
    uint32_t frameRate;
    uint32_t bitRate;
};
// The payload of MEDIA_PLAYBACK_INFO.
struct tagPlayInfo {
    int32_t result;
    int32_t reserved1;
    int32_t reserved2;
    int32_t totalFrames;
    int32_t durationMs;
    int32_t reserved3[8];
};
#pragma pack(pop)
static_assert(sizeof(tagFrameHeadInfo) == 36, "frame information is 36 bytes");
static_assert(sizeof(tagPlayInfo) == 52, "playback information is 52 bytes");
