/*
 * The camera's media channel. SplitAccessUnits cuts an H.264 stream into the frames sent. One
 * MediaState holds the configuration and the records of what was sent and received, behind a
 * single mutex shared by every connection. MakeMediaRole creates a MediaRole for each connection
 * whose first command opens live video, talk or playback. onMessage only sets that connection's
 * flags, positions and replies. onTick does the sending: live video, sound and playback frames go
 * through sendVideo and sendAudioFrame, which apply the configured faults and note each frame in
 * the MediaState. The config is copied afresh for every message and tick, so setConfig and
 * setFault take effect on the next one.
 */
#include "MediaRole.h"

#include "h264/MediaRecords.h"
#include "runtime/clock.h"
#include "runtime/wire.h"

#include <kestrova/g726.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace camsim {

namespace {

// FNV-1a of an access unit: how the measuring page recognises the frame.
uint32_t FrameHash(const std::string& au) {
    // 32-bit FNV-1a: offset basis 2166136261, and for each byte an xor followed by a multiply by
    // the prime 16777619.
    uint32_t h = 2166136261u;
    for (unsigned char c : au) h = (h ^ c) * 16777619u;
    return h;
}

// One file is shared by all connections, guarded by the static mutex. It is reopened in append
// mode whenever the path changes. If fopen fails, lines are dropped until a different path comes.
// The time is taken before the lock, right after the frame was written.
void LogFrameSent(const std::string& path, const std::string& au) {
    static std::mutex lock;
    static FILE* file = nullptr;
    static std::string opened;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> g(lock);
    if (opened != path) {
        if (file) std::fclose(file);
        file = std::fopen(path.c_str(), "a");
        opened = path;
    }
    if (!file) return;
    std::fprintf(file, "%.3f %zu %u\n", ms, au.size(), FrameHash(au));
    std::fflush(file);
}

// Monotonic microseconds, used for the atUs and sentUs stamps.
int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Start codes of 3 or 4 bytes; returns the offset of the NAL header byte, or npos.
size_t nextNal(const std::string& s, size_t from, size_t* codeAt) {
    // For "00 00 00 01 67" at offset 0, the match is found at i=1. The preceding zero sets codeAt
    // to 0, and the function returns 4, the offset of the 0x67 header byte.
    for (size_t i = from; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            *codeAt = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            return i + 3;
        }
    }
    return std::string::npos;
}

// In H.264, NAL type 1 is a non-IDR slice and type 5 an IDR slice.
bool isSlice(int type) { return type == 1 || type == 5; }

// One 60 ms block of a 440 Hz tone, G.726 at 16 kbit/s: 120 bytes.
std::string toneBlock(int blockIndex) {
    // The sample index runs on across blocks (blockIndex * block size + i), so the 440 Hz sine
    // keeps its phase from one block to the next. Its amplitude is 8000.
    int16_t pcm[G726_BLOCK_SAMPLES];
    for (int i = 0; i < G726_BLOCK_SAMPLES; ++i) {
        double t = (blockIndex * G726_BLOCK_SAMPLES + i) / 8000.0;
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    }
    std::string out(G726_BLOCK_CODE_BYTES, '\0');
    g726_Encode(pcm, &out[0]);
    return out;
}

// The same 60 ms of the tone as 16-bit PCM: 960 bytes.
std::string toneRaw(int blockIndex) {
    std::string out(G726_BLOCK_PCM_BYTES, '\0');
    for (int i = 0; i < G726_BLOCK_SAMPLES; ++i) {
        double t = (blockIndex * G726_BLOCK_SAMPLES + i) / 8000.0;
        auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        // Little-endian: the low byte comes first.
        out[2 * i] = static_cast<char>(v & 0xff);
        out[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    return out;
}

}  // namespace

// A new unit begins at an SPS (7), an AUD (9), or a slice or SEI (6) that follows a slice. For
// example, SPS, PPS, IDR, P slice gives two units: [SPS PPS IDR] and [P]. Each unit runs from its
// first start code up to the next unit's start code. Bytes before the first start code are
// dropped.
std::vector<std::string> SplitAccessUnits(const std::string& s) {
    std::vector<std::string> units;
    size_t codeAt = 0;
    size_t nal = nextNal(s, 0, &codeAt);
    size_t unitStart = std::string::npos;
    int prevType = -1;
    // The nal < size test stops at a start code with no header byte after it, at the very end of
    // the stream.
    while (nal != std::string::npos && nal < s.size()) {
        int type = s[nal] & 0x1f;
        bool startsUnit = type == 7 || type == 9 || (isSlice(prevType) && (isSlice(type) || type == 6));
        // A second slice of the same picture has first_mb_in_slice != 0 (its first bit is 0).
        if (isSlice(prevType) && isSlice(type) && nal + 1 < s.size() && !(s[nal + 1] & 0x80)) startsUnit = false;
        if (startsUnit && unitStart != std::string::npos) {
            units.push_back(s.substr(unitStart, codeAt - unitStart));
            unitStart = std::string::npos;
        }
        if (unitStart == std::string::npos) unitStart = codeAt;
        prevType = type;
        size_t nextCode = 0;
        nal = nextNal(s, nal, &nextCode);
        codeAt = nextCode;
    }
    // The last unit runs to the end of the stream.
    if (unitStart != std::string::npos) units.push_back(s.substr(unitStart));
    return units;
}

// True only for a 4-byte start code followed by 0x67. A unit that opens with a 3-byte code or an
// AUD counts as not key.
bool IsKeyUnit(const std::string& u) { return u.size() >= 5 && u.compare(0, 5, std::string("\0\0\0\1\x67", 5)) == 0; }

MediaState::MediaState(MediaConfig config) : config_(std::move(config)) {}

// Returns a full copy under the lock, including every live frame and recording, so callers work on
// a consistent snapshot.
MediaConfig MediaState::config() const {
    std::lock_guard<std::mutex> g(lock_);
    return config_;
}

void MediaState::setConfig(const MediaConfig& config) {
    std::lock_guard<std::mutex> g(lock_);
    config_ = config;
}

void MediaState::setFault(MediaFault fault, int faultFrame) {
    std::lock_guard<std::mutex> g(lock_);
    config_.fault = fault;
    config_.faultFrame = faultFrame;
}

std::vector<SentFrame> MediaState::sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

// Counts every frame noted, even with keepSent off.
size_t MediaState::sentCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return sentCount_;
}

void MediaState::clearSent() {
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
    sentCount_ = 0;
}

std::string MediaState::talkData() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string all;
    for (auto& p : talk_) all += p.bytes;
    return all;
}

std::vector<std::string> MediaState::talkPackets() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (auto& p : talk_) out.push_back(p.bytes);
    return out;
}

std::vector<TalkPacket> MediaState::talkRecords() const {
    std::lock_guard<std::mutex> g(lock_);
    return talk_;
}

// Counts the packets that arrived while the connection held no talk grant.
size_t MediaState::talkOutsideGrant() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(std::count_if(talk_.begin(), talk_.end(), [](const TalkPacket& p) { return !p.granted; }));
}

std::vector<int> MediaState::audioOpens() const {
    std::lock_guard<std::mutex> g(lock_);
    return audioOpens_;
}

int MediaState::mediaConnections() const {
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

std::vector<std::pair<int, std::string>> MediaState::playbackOpens() const {
    std::lock_guard<std::mutex> g(lock_);
    return opens_;
}

int MediaState::seeksAnswered() const {
    std::lock_guard<std::mutex> g(lock_);
    return seeks_;
}

void MediaState::noteSent(SentFrame frame) {
    std::lock_guard<std::mutex> g(lock_);
    ++sentCount_;
    if (config_.keepSent) sent_.push_back(std::move(frame));
}

void MediaState::noteTalk(int connection, bool granted, const std::string& packet) {
    std::lock_guard<std::mutex> g(lock_);
    talk_.push_back({connection, granted, packet, steadyUs()});
}

void MediaState::noteAudioOpen(int mask) {
    std::lock_guard<std::mutex> g(lock_);
    audioOpens_.push_back(mask);
}

void MediaState::noteConnection() {
    std::lock_guard<std::mutex> g(lock_);
    ++connections_;
}

void MediaState::noteOpen(int type, const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    opens_.emplace_back(type, name);
}

void MediaState::noteSeek() {
    std::lock_guard<std::mutex> g(lock_);
    ++seeks_;
}

class MediaRole : public DeviceRole {
public:
    // Each role counts once, on creation.
    explicit MediaRole(std::shared_ptr<MediaState> state) : state_(std::move(state)) { state_->noteConnection(); }

    void onMessage(DeviceConn& conn, int command, std::string& payload) override {
        MediaConfig cfg = state_->config();
        switch (command) {
        case MEDIA_OPEN_LIVE: {
            // Under RefuseStream the reply is 1 and live_ stays off, so nothing is sent. On
            // success next_ is reset so the first frame goes out on the next tick.
            int result = cfg.fault == MediaFault::RefuseStream ? 1 : 0;
            sendInt(conn, MEDIA_LIVE_REPLY, result);
            if (result == 0) {
                live_ = true;
                next_ = GetTickCount();
            }
            break;
        }
        case MEDIA_CLOSE_LIVE:
        case MEDIA_CLOSE_PLAYBACK:
            // Closing either live or playback clears both.
            live_ = playing_ = false;
            break;
        case MEDIA_OPEN_AUDIO: {
            // Reads the format mask at kMediaAudioMaskOffset; a shorter payload counts as mask 0.
            // Mask 4 gives raw PCM, mask 0 follows plainAudio, and every other mask gives G.726.
            // Sound flows only while live_ is also on.
            int mask = payload.size() > static_cast<size_t>(kMediaAudioMaskOffset)
                           ? static_cast<uint8_t>(payload[kMediaAudioMaskOffset])
                           : 0;
            state_->noteAudioOpen(mask);
            rawAudio_ = mask == 4 || (mask == 0 && cfg.plainAudio == AudioCodec::RawPcm);
            audio_ = true;
            nextAudio_ = GetTickCount();
            break;
        }
        case MEDIA_CLOSE_AUDIO:
            audio_ = false;
            break;
        case MEDIA_OPEN_TALK:
            sendInt(conn, MEDIA_TALK_OPEN_REPLY, cfg.talkOpenResult);
            // Only result 0 grants talk. Packets that arrive without a grant are still recorded,
            // marked not granted.
            if (cfg.talkOpenResult == 0) talkGranted_ = true;
            break;
        case MEDIA_CLOSE_TALK:
            sendInt(conn, MEDIA_TALK_CLOSE_REPLY, cfg.talkCloseResult);
            if (cfg.talkCloseResult == 0) talkGranted_ = false;
            break;
        case MEDIA_TALK_DATA: {
            if (payload.size() < 4) break;
            // The payload is a 4-byte little-endian length followed by the sound. A claimed length
            // beyond what arrived is cut, so a claim of 500 with 100 bytes present keeps 100.
            uint32_t n = ReadLE32(payload.data());
            n = std::min<uint32_t>(n, static_cast<uint32_t>(payload.size() - 4));
            state_->noteTalk(conn.id(), talkGranted_, payload.substr(4, n));
            break;
        }
        case MEDIA_OPEN_PLAYBACK:
            openPlayback(conn, cfg, payload);
            break;
        case MEDIA_SEEK: {
            int32_t ms = payload.size() >= 4 ? static_cast<int32_t>(ReadLE32(payload.data())) : 0;
            if (playing_) {
                // Converts ms to a frame index: 2000 ms at 25 fps is frame 50. The index is
                // clamped to 0..length(). The reply, carrying seekResult and the requested ms,
                // goes out even when nothing is playing.
                int64_t index = static_cast<int64_t>(ms) * rec_.fps / 1000;
                pos_ = static_cast<int>(std::clamp<int64_t>(index, 0, length()));
                endSent_ = false;
                next_ = GetTickCount();
            }
            std::string reply(8, '\0');
            WriteLE32(&reply[0], static_cast<uint32_t>(cfg.seekResult));
            WriteLE32(&reply[4], static_cast<uint32_t>(ms));
            conn.sendMessage(MEDIA_SEEK_REPLY, reply);
            state_->noteSeek();
            // Paused, the picture at the new position still goes out, once.
            if (playing_ && paused_ && pos_ < length() && !rec_.frames.empty()) {
                uint64_t stamp = static_cast<uint64_t>(pos_) * 1000 / static_cast<uint64_t>(std::max(1, rec_.fps));
                if (sendVideo(conn, cfg, rec_.frames[static_cast<size_t>(pos_) % rec_.frames.size()], pos_, stamp,
                              static_cast<uint32_t>(rec_.fps)))
                    ++pos_;
            }
            break;
        }
        case MEDIA_PAUSE:
            paused_ = true;
            break;
        case MEDIA_RESUME:
            paused_ = false;
            next_ = GetTickCount();
            break;
        default:
            break;
        }
    }

    void onTick(DeviceConn& conn) override {
        // stalled_ is set by a Stall fault or by closeAfterFrames, and nothing clears it, so this
        // connection sends nothing more.
        if (stalled_) return;
        MediaConfig cfg = state_->config();
        int64_t now = GetTickCount();
        if (live_ && !cfg.liveFrames.empty()) {
            // The interval is in whole milliseconds: 25 fps gives 40 ms, and 60 fps gives 16 ms,
            // slightly faster than 60 frames a second.
            int interval = 1000 / std::max(1, cfg.liveFps);
            // When behind, at most 4 frames go out per tick. Timestamps come from liveIndex_ times
            // the interval, not from the wall clock.
            for (int burst = 0; now >= next_ && burst < 4 && conn.open(); ++burst) {
                const std::string& au = cfg.liveFrames[liveIndex_ % cfg.liveFrames.size()];
                uint64_t stamp = static_cast<uint64_t>(liveIndex_) * static_cast<uint64_t>(interval);
                if (!sendVideo(conn, cfg, au, liveIndex_, stamp, static_cast<uint32_t>(cfg.liveFps))) return;
                if (!cfg.frameLog.empty()) LogFrameSent(cfg.frameLog, au);
                ++liveIndex_;
                next_ += interval;
            }
            if (now - next_ > 1000) next_ = now;  // after a long block, do not burst to catch up
        }
        // An empty liveAudio means the tone, stamped 60 ms per block. Given liveAudio frames go
        // out once each, and the schedule keeps advancing after the list runs out.
        if (live_ && audio_ && now >= nextAudio_) {
            int interval = std::max(1, cfg.audioIntervalMs);
            if (cfg.liveAudio.empty()) {
                sendAudio(conn, cfg, static_cast<uint64_t>(audioIndex_) * 60);
            } else if (static_cast<size_t>(audioIndex_) < cfg.liveAudio.size()) {
                sendAudioFrame(conn, cfg, cfg.liveAudio[static_cast<size_t>(audioIndex_)],
                               static_cast<uint64_t>(audioIndex_) * static_cast<uint64_t>(interval));
            }
            nextAudio_ += interval;
            if (now - nextAudio_ > 1000) nextAudio_ = now;
        }
        if (playing_ && !paused_) playTick(conn, cfg, now);
    }

private:
    void sendInt(DeviceConn& conn, int command, int value) {
        std::string p(4, '\0');
        WriteLE32(&p[0], static_cast<uint32_t>(value));
        conn.sendMessage(command, p);
    }

    // Layout: the 64-bit stamp as two little-endian words at 0 and 4; the length at 8 for video or
    // 12 for sound; the key flag at 16; fps at 28; bit rate at 32. Everything else is zero.
    static std::string frameInfo(bool video, uint32_t len, bool key, uint64_t stamp, uint32_t fps, uint32_t bitRate) {
        std::string info(sizeof(tagFrameHeadInfo), '\0');
        WriteLE32(&info[0], static_cast<uint32_t>(stamp));
        WriteLE32(&info[4], static_cast<uint32_t>(stamp >> 32));
        WriteLE32(&info[video ? 8 : 12], len);
        WriteLE32(&info[16], key ? 1u : 0u);
        WriteLE32(&info[28], fps);
        WriteLE32(&info[32], bitRate);
        return info;
    }

    // False when the stream has ended here (fault or lost connection).
    bool sendVideo(DeviceConn& conn, const MediaConfig& cfg, const std::string& au, int index, uint64_t stamp,
                   uint32_t fps) {
        // sentFrames_ counts this connection's video frames, so faultFrame 10 affects its eleventh
        // frame.
        int sentSoFar = sentFrames_;
        bool atFault = sentSoFar == cfg.faultFrame;
        if (cfg.fault == MediaFault::Stall && sentSoFar >= cfg.faultFrame) {
            stalled_ = true;
            return false;
        }
        bool key = cfg.keyFlagOverride >= 0 ? cfg.keyFlagOverride != 0 : IsKeyUnit(au);
        if (cfg.frameRateOverride >= 0) fps = static_cast<uint32_t>(cfg.frameRateOverride);
        // The bool adds 1 only for the faulty frame under WrongFrameLength.
        uint32_t claimed = static_cast<uint32_t>(au.size()) + (atFault && cfg.fault == MediaFault::WrongFrameLength);
        std::string payload = frameInfo(true, claimed, key, stamp, fps, cfg.bitRate) + au;
        // This bypasses sendMessage and writes a 12-byte header (the command, "VLRA", the full
        // payload length) plus half the payload, then closes.
        if (atFault && cfg.fault == MediaFault::CloseMidFrame) {
            // The header and half of the payload, then the line goes dead.
            std::string head(12, '\0');
            WriteLE32(&head[0], MEDIA_VIDEO_FRAME);
            std::memcpy(&head[4], "VLRA", 4);
            WriteLE32(&head[8], static_cast<uint32_t>(payload.size()));
            conn.sendRaw(head + payload.substr(0, payload.size() / 2));
            conn.close();
            return false;
        }
        // A frame that fails to send is neither counted nor noted.
        if (!conn.sendMessage(MEDIA_VIDEO_FRAME, payload, Seal::Heads)) return false;
        ++sentFrames_;
        state_->noteSent({conn.id(), true, key, index, stamp, au, steadyUs()});
        if (cfg.closeAfterFrames > 0 && sentFrames_ >= cfg.closeAfterFrames) {
            stalled_ = true;
            conn.close();
            return false;
        }
        return true;
    }

    // The tone: G.726 blocks, or the same 60 ms as raw PCM when raw sound was asked for.
    void sendAudio(DeviceConn& conn, const MediaConfig& cfg, uint64_t stamp) {
        sendAudioFrame(conn, cfg, rawAudio_ ? toneRaw(audioIndex_) : toneBlock(audioIndex_), stamp);
    }

    // audioIndex_ advances even when the send fails. Live sound and playback share this one
    // counter.
    void sendAudioFrame(DeviceConn& conn, const MediaConfig& cfg, const std::string& block, uint64_t stamp) {
        std::string payload = frameInfo(false, static_cast<uint32_t>(block.size()), false, stamp, 0, cfg.bitRate) + block;
        if (conn.sendMessage(MEDIA_AUDIO_FRAME, payload, Seal::Heads))
            state_->noteSent({conn.id(), false, false, audioIndex_, stamp, block, steadyUs()});
        ++audioIndex_;
    }

    void openPlayback(DeviceConn& conn, const MediaConfig& cfg, const std::string& payload) {
        // A payload at least kMediaPlaybackLong long carries a 128-byte name field, otherwise 64.
        // A payload too short for its field is ignored with no reply. The name ends at the first
        // NUL inside the field.
        int field = payload.size() >= static_cast<size_t>(kMediaPlaybackLong) ? 128 : 64;
        if (payload.size() < static_cast<size_t>(4 + field)) return;
        int type = static_cast<int32_t>(ReadLE32(payload.data()));
        std::string name(payload.data() + 4, strnlen(payload.data() + 4, static_cast<size_t>(field)));
        state_->noteOpen(type, name);
        auto it = cfg.recordings.find(name);
        std::string info(sizeof(tagPlayInfo), '\0');
        // An unknown name is answered with result 1 and zeros, and any playback already running is
        // left as it was.
        if (it == cfg.recordings.end()) {
            WriteLE32(&info[0], 1u);
        } else {
            rec_ = it->second;
            // A -1 here is replaced by the frame count, and the duration by the frame count
            // converted to ms: 100 frames at 25 fps announce 4000 ms.
            int total = rec_.totalFrames != -1 ? rec_.totalFrames : static_cast<int>(rec_.frames.size());
            int duration = rec_.durationMs != -1 ? rec_.durationMs
                                                : static_cast<int>(rec_.frames.size() * 1000 / std::max(1, rec_.fps));
            WriteLE32(&info[0], static_cast<uint32_t>(rec_.result));
            WriteLE32(&info[12], static_cast<uint32_t>(total));
            WriteLE32(&info[16], static_cast<uint32_t>(duration));
            playing_ = rec_.result == 0;
            pos_ = 0;
            endSent_ = false;
            next_ = GetTickCount();
        }
        // Both size faults apply to known and unknown names alike.
        if (cfg.fault == MediaFault::ShortPlayInfo) info.resize(48);
        if (cfg.fault == MediaFault::LongPlayInfo) info.resize(56, '\0');
        conn.sendMessage(MEDIA_PLAYBACK_INFO, info);
    }

    void playTick(DeviceConn& conn, const MediaConfig& cfg, int64_t now) {
        // PLAYBACK_END goes out once. Opening or seeking clears endSent_, so it can be sent again.
        if (pos_ >= length() || rec_.frames.empty()) {
            if (!endSent_) conn.sendMessage(MEDIA_PLAYBACK_END, std::string());
            endSent_ = true;
            return;
        }
        int fps = std::max(1, rec_.fps);
        // At 25 fps with speedup 4 the interval is 10 ms. Speedup 0 gives 0, and frames then go
        // out 50 a tick without waiting.
        double interval = cfg.playbackSpeedup > 0 ? 1000.0 / (fps * cfg.playbackSpeedup) : 0;
        for (int burst = 0; burst < 50 && pos_ < length() && conn.open(); ++burst) {
            if (interval > 0 && now < next_) break;
            uint64_t stamp = static_cast<uint64_t>(pos_) * 1000 / static_cast<uint64_t>(fps);
            // The modulo lets a looped recording repeat its frames.
            if (!sendVideo(conn, cfg, rec_.frames[static_cast<size_t>(pos_) % rec_.frames.size()], pos_, stamp, static_cast<uint32_t>(fps)))
                return;
            ++pos_;
            // With audioEvery 3, sound frame n=0 follows video frame 3 and n=1 follows frame 6.
            // After rec.audio runs out, the tone is sent instead. The sound frame carries the last
            // video frame's stamp.
            if (rec_.audioEvery > 0 && pos_ % rec_.audioEvery == 0) {
                size_t n = static_cast<size_t>(pos_ / rec_.audioEvery - 1);
                if (n < rec_.audio.size()) sendAudioFrame(conn, cfg, rec_.audio[n], stamp);
                else sendAudio(conn, cfg, stamp);
            }
            // Rounds the interval up: 1000/(30*4) is 8.33, so the step is 9 ms.
            next_ += static_cast<int64_t>(std::ceil(interval));
        }
    }

    // A recording that is not looped plays only its frames, whatever totalFrames announces.
    int64_t length() const {
        if (rec_.loop && rec_.totalFrames >= 0) return rec_.totalFrames;
        return static_cast<int64_t>(rec_.frames.size());
    }

    std::shared_ptr<MediaState> state_;
    bool live_ = false, audio_ = false, playing_ = false, paused_ = false, endSent_ = false, stalled_ = false;
    bool rawAudio_ = false, talkGranted_ = false;
    int liveIndex_ = 0, audioIndex_ = 0, sentFrames_ = 0, pos_ = 0;
    // Live and playback pacing share next_.
    int64_t next_ = 0, nextAudio_ = 0;
    Recording rec_;
};

// Any other first command gets no media role.
std::unique_ptr<DeviceRole> MakeMediaRole(const std::shared_ptr<MediaState>& state, int firstCommand) {
    if (firstCommand != MEDIA_OPEN_LIVE && firstCommand != MEDIA_OPEN_TALK && firstCommand != MEDIA_OPEN_PLAYBACK)
        return nullptr;
    return std::make_unique<MediaRole>(state);
}

RoleFactory MediaRoleFactory(const std::shared_ptr<MediaState>& state) {
    // The lambda keeps its own shared_ptr, so the state lives as long as the factory.
    return [state](int firstCommand) { return MakeMediaRole(state, firstCommand); };
}

}  // namespace camsim
