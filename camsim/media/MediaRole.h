// The virtual camera's media channel: the live stream (real H.264 access units given by the test,
// sent at the stream's frame rate, with G.726 sound once asked for), the talk sink, and SD-card
// recordings played back faster than real time with seek, pause, resume and the end message.
// Faults can be switched on at any time. One MediaState is shared by every media connection of a
// DeviceServer and by the test that inspects it.
#pragma once

#include "DeviceServer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace camsim {

// Cuts an Annex B elementary stream into access units (one picture each, parameter sets and
// SEI kept with the picture they precede).
std::vector<std::string> SplitAccessUnits(const std::string& annexB);
// A key unit starts with its sequence parameter set: 00 00 00 01 67.
bool IsKeyUnit(const std::string& unit);

// What the camera sends as sound after MEDIA_OPEN_AUDIO.
enum class AudioCodec {
    G726,    // 120-byte blocks, G.726 at 16 kbit/s
    RawPcm,  // 16-bit PCM at 8 kHz
};

struct Recording {
    std::vector<std::string> frames;  // video access units, in order
    std::vector<std::string> audio;   // with audioEvery: these sound frames in order (then the tone)
    int fps = 25;
    int totalFrames = -1;  // as announced (any value); -1: frames.size()
    int durationMs = -1;   // as announced; -1: frames.size() * 1000 / fps
    int result = 0;        // the camera's answer to the open
    int audioEvery = 0;    // one sound frame after every this many video frames (0: none)
    bool loop = false;     // the recording is totalFrames long, made of `frames` over and over
};

enum class MediaFault {
    None,
    WrongFrameLength,  // the video frame at faultFrame claims one byte more than it carries
    ShortPlayInfo,     // playback information of 48 bytes
    LongPlayInfo,      // playback information of 56 bytes
    CloseMidFrame,     // half of the frame at faultFrame, then the connection is closed
    Stall,             // nothing more after faultFrame frames; the connection stays open
    RefuseStream,      // the live request is answered with result 1 and nothing is sent
};

struct MediaConfig {
    std::vector<std::string> liveFrames;  // looped
    int liveFps = 25;
    uint32_t bitRate = 512000;
    int talkOpenResult = 0;
    int talkCloseResult = 0;
    int seekResult = 0;
    std::map<std::string, Recording> recordings;  // by the file name the client asks for
    int playbackSpeedup = 4;                      // frames sent this many times faster (0: at once)
    MediaFault fault = MediaFault::None;
    int faultFrame = 10;
    bool keepSent = true;  // remember every frame sent (tests); off for long runs
    // Sound. The request's format mask 4 asks for raw PCM; mask 0 (and the others) for plainAudio.
    AudioCodec plainAudio = AudioCodec::G726;
    // Live sound frames as given, each once and in order, one every audioIntervalMs; then nothing
    // more on that connection. Empty: a 440 Hz tone of 60 ms frames, for as long as sound is on.
    std::vector<std::string> liveAudio;
    int audioIntervalMs = 60;
    // Frame information as sent: frameRate (-1: the stream's) and the key flag (-1: from the unit).
    int frameRateOverride = -1;
    int keyFlagOverride = -1;
    // After this many video frames on a connection the camera closes it cleanly (0: never).
    int closeAfterFrames = 0;
    // When set, a line per live video frame sent: the wall-clock time in ms after its last byte was
    // written, its size and a hash of its bytes (for latency measurements).
    std::string frameLog;
};

// One talk packet as the camera received it.
struct TalkPacket {
    int connection;
    bool granted;  // the talk channel was open on that connection (opened with result 0)
    std::string bytes;
    int64_t atUs;  // steady clock, when it arrived
};

struct SentFrame {
    int connection;
    bool video;
    bool key;
    int index;        // position in the live loop or the recording
    uint64_t stamp;
    std::string bytes;
    int64_t sentUs;   // steady clock, when the last byte was handed to the transport
};

class MediaState {
public:
    explicit MediaState(MediaConfig config = {});

    MediaConfig config() const;
    void setConfig(const MediaConfig& config);
    void setFault(MediaFault fault, int faultFrame);

    std::vector<SentFrame> sent() const;
    size_t sentCount() const;
    void clearSent();
    // Everything the talk sink received, in order, and the packets one by one.
    std::string talkData() const;
    std::vector<std::string> talkPackets() const;
    // Every talk packet with its connection and whether it came inside a grant.
    std::vector<TalkPacket> talkRecords() const;
    size_t talkOutsideGrant() const;
    // The format mask of every MEDIA_OPEN_AUDIO, in order.
    std::vector<int> audioOpens() const;
    // Connections that have asked for live video, talk or playback.
    int mediaConnections() const;
    // Names asked for with MEDIA_OPEN_PLAYBACK, and the record type that came with each.
    std::vector<std::pair<int, std::string>> playbackOpens() const;
    int seeksAnswered() const;

private:
    friend class MediaRole;
    void noteSent(SentFrame frame);
    void noteTalk(int connection, bool granted, const std::string& packet);
    void noteAudioOpen(int mask);
    void noteConnection();
    void noteOpen(int type, const std::string& name);
    void noteSeek();

    mutable std::mutex lock_;
    MediaConfig config_;
    std::vector<SentFrame> sent_;
    size_t sentCount_ = 0;
    std::vector<TalkPacket> talk_;
    std::vector<int> audioOpens_;
    int connections_ = 0;
    std::vector<std::pair<int, std::string>> opens_;
    int seeks_ = 0;
};

// The media role for a first command of 0, 4 or 7; null for anything else.
std::unique_ptr<DeviceRole> MakeMediaRole(const std::shared_ptr<MediaState>& state, int firstCommand);
RoleFactory MediaRoleFactory(const std::shared_ptr<MediaState>& state);

}  // namespace camsim
