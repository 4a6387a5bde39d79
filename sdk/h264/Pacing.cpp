// The two ways frames leave the media session: straight to the frame callback (live), or into a
// bounded queue from which the pacing thread hands them on at the recording's own frame rate.
#include "Client.h"

#include <kestrova/vllog.h>
#include "runtime/wire.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxPrebufferWaits = 300;
constexpr int kPrebufferPassMs = 100;
constexpr int kUnderrunPassMs = 10;
constexpr int kEndUnderruns = 100;
constexpr int kLooseUnderruns = 149;
constexpr int kEndWindow = 20;
constexpr int kMinDurationMs = 500;
constexpr int kSlowestIntervalMs = 1000;

FRAME_HEAD headFrom(int type, const tagFrameHeadInfo* info, int length, unsigned char* bytes) {
    const auto* b = reinterpret_cast<const uint8_t*>(info);
    FRAME_HEAD h{};
    h.type = type;
    h.stamp = uint64_t(ReadLE32(b)) | uint64_t(ReadLE32(b + 4)) << 32;
    h.frameRate = ReadLE32(b + 28);
    h.length = static_cast<uint32_t>(length);
    h.keyFrame = ReadLE32(b + 16);
    h.bitRate = ReadLE32(b + 32);
    h.keyFlag = h.keyFrame;
    h.frame = bytes;
    return h;
}

// The frame index of a position in milliseconds, within the recording.
int frameAt(int64_t positionMs, float fps, int total) {
    double index = static_cast<double>(positionMs) * fps / 1000.0;
    if (!(index > 0)) return 0;
    return index >= total ? total : static_cast<int>(index);
}

}  // namespace

void CClient::CallFrame(int type, const tagFrameHeadInfo* info, int length) {
    if (!m_frameCallback) return;
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<tagFrameHeadInfo*>(info) + 1);
    FRAME_HEAD h = headFrom(type, info, length, bytes);
    m_frameCallback(type, &h, m_frameUser, m_channel);
}

void CClient::PushFrame(int type, const tagFrameHeadInfo* info, int length) {
    if (m_discarding || m_avEnded || m_holdRecv) return;
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 3));
    if (!copy) {
        vl_log("frame of %d bytes dropped: out of memory\n", length);
        return;
    }
    std::memcpy(copy, info + 1, static_cast<size_t>(length));
    std::memset(copy + length, 0, 3);
    FRAME_HEAD h = headFrom(type, info, length, copy);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_queueLock);
            if (m_discarding || m_avEnded) break;
            bool room = m_frameQueue.size() < kMaxQueuedFrames &&
                        (m_frameQueue.empty() || m_queuedBytes + static_cast<size_t>(length) <= kMaxQueuedBytes);
            if (room) {
                m_frameQueue.push_back(h);
                m_queuedBytes += static_cast<size_t>(length);
                return;
            }
        }
        // Full (paused, or a slow consumer): hold the network thread back, but keep hearing quit,
        // reconnect requests and seeks.
        if (quit || m_holdRecv) break;
        MSG msg;
        if (m_netThread.peekMessage(&msg)) {
            m_deferred.push_back(msg);
            if (msg.id == VL_MSG_QUIT || (msg.id == VL_MSG_RECONNECT && m_autoReconnect)) {
                m_holdRecv = true;
                break;
            }
        }
        usleep(5 * 1000);
    }
    std::free(copy);
}

size_t CClient::queuedFrames() {
    std::lock_guard<std::mutex> g(m_queueLock);
    return m_frameQueue.size();
}

size_t CClient::queueLevel(bool* full) {
    std::lock_guard<std::mutex> g(m_queueLock);
    // No message is longer than kMaxMessageSize: below this many bytes any frame still fits.
    *full = m_frameQueue.size() >= kMaxQueuedFrames ||
            m_queuedBytes + static_cast<size_t>(kMaxMessageSize) > kMaxQueuedBytes;
    return m_frameQueue.size();
}

void CClient::clearQueue() {
    std::lock_guard<std::mutex> g(m_queueLock);
    for (FRAME_HEAD& f : m_frameQueue) std::free(f.frame);
    m_frameQueue.clear();
    m_queuedBytes = 0;
}

void* CClient::AVThread(void* self) {
    auto* c = static_cast<CClient*>(self);
    c->AVThreadRun();
    c->m_avEnded = true;
    c->clearQueue();
    c->m_avThread.ReleseThread();
    return nullptr;
}

void CClient::AVThreadRun() {
    int total = 0, start = 0, waits = 0;
    float fps = 0;
    MSG msg;
    for (;;) {
        // Read before the messages: the playback information is posted before the camera's end
        // is noted, so an end seen here comes with its information.
        bool deviceEnded = m_deviceEnded;
        while (m_avThread.peekMessage(&msg)) {
            if (msg.id == VL_MSG_QUIT) return;
            if (msg.id == AV_MSG_PLAY_INFO) {
                tagPlayInfo info;
                {
                    std::lock_guard<std::mutex> g(m_infoLock);
                    info = m_playInfo;
                }
                total = info.totalFrames;
                m_durationMs = info.durationMs > 0 ? static_cast<uint32_t>(info.durationMs) : 0u;
                if (info.durationMs <= kMinDurationMs || total <= 0) {
                    reportEndOnce();
                    return;
                }
                fps = static_cast<float>(total) * 1000.0f / static_cast<float>(info.durationMs);
                if (total <= 6)
                    m_prebufferFrames = 0;
                else if (total < m_prebufferFrames)
                    m_prebufferFrames = static_cast<int>(total * 0.5);
            } else if (msg.id == AV_MSG_SEEK_REPLY) {
                m_discarding = false;
                if (total <= 0 || m_durationMs == 0 || !(fps > 0)) {
                    reportEndOnce();
                    return;
                }
                // The same rate as while playing, so the picture and the position agree.
                if (msg.param2 >= 2 && msg.param1 == 0)
                    start = frameAt(msg.param2, fps, total);
                else
                    start = static_cast<int>(std::min<uint32_t>(m_seekIndex, static_cast<uint32_t>(total)));
            }
        }
        bool full = false;
        int n = static_cast<int>(queueLevel(&full));
        int pre = m_prebufferFrames;
        // Nothing more comes once the camera has sent everything (a recording shorter than
        // announced) or while the queue is at its bound (a threshold above it): play what is there.
        if (n >= pre || waits > kMaxPrebufferWaits || deviceEnded || full ||
            (total != 0 && static_cast<unsigned>(total - start) < static_cast<unsigned>(pre)))
            break;
        ++waits;
        int level = waits > kMaxPrebufferWaits ? 1 : static_cast<int>(static_cast<int64_t>(n) * 100 / pre);
        report(NET_MSG_PLAY_STATE, PLAY_STATE_BUFFERING, level);
        if (napUntilQuit(kPrebufferPassMs)) return;
    }
    if (fps == 0 && reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR) != PLAY_STATE_ERROR) return;
    AVThreadWork(fps, total, start);
}

void CClient::reportEnd() {
    reportEndOnce();
    report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, 10000);
    napUntilQuit(100);
    report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, 0);
}

int CClient::AVThreadWork(float fps, int total, int start) {
    using Clock = std::chrono::steady_clock;
    m_paused = false;
    if (total < 0) total = 0;
    int cur = std::clamp(start, 0, total);
    // The frame period, kept to the microsecond (33.3 ms at 30 frames per second). Neither a
    // missing nor a hostile rate may give a zero, negative or endless wait.
    double periodMs = fps > 0 ? 1000.0 / static_cast<double>(fps) : 1000.0 / 30;
    periodMs = std::clamp(periodMs, 1.0, static_cast<double>(kSlowestIntervalMs));
    const auto period = std::chrono::microseconds(std::llround(periodMs * 1000));
    // When the next video slot begins. Slots follow each other at exactly one period, so the time
    // spent delivering and the lateness of each wake-up are not added up over the recording. A
    // slot that begins more than a period late (underrun, pause, a slow consumer) starts a new
    // schedule: the delay is not made up by hurrying the frames after it.
    Clock::time_point due{};
    bool anchored = false;
    int need = 0, underruns = 0, lastProgress = 0;
    bool strict = true, showOne = false;
    MSG msg;
    for (;;) {
        while (m_avThread.peekMessage(&msg)) {
            switch (msg.id) {
            case AV_MSG_SEEK_REPLY:
                if (msg.param2 >= 2 && msg.param1 == 0)
                    cur = frameAt(msg.param2, fps, total);
                else
                    cur = static_cast<int>(std::min<uint32_t>(m_seekIndex, static_cast<uint32_t>(total)));
                m_discarding = false;
                if (m_paused) need = 0;
                break;
            case AV_MSG_PAUSE:
                m_paused = true;
                break;
            case AV_MSG_RESUME:
                m_paused = false;
                need = std::min<int>(m_prebufferFrames, total - cur);
                if (static_cast<int>(queuedFrames()) >= need) need = 0;
                break;
            case AV_MSG_SEEK_FRAME:
                showOne = true;
                break;
            case VL_MSG_QUIT:
                report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, 0);
                return 1;
            default:
                break;
            }
        }
        if (quit) {
            report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, 0);
            return 1;
        }

        std::unique_lock<std::mutex> seekHold(m_seekLock);
        bool full = false;
        int n = static_cast<int>(queueLevel(&full));
        // With the camera done, or the queue at its bound, waiting for more frames is pointless.
        int threshold = (full || m_deviceEnded) ? 0 : need;
        if ((n > threshold && !m_discarding) || (n > 0 && !strict)) {
            FRAME_HEAD rec;
            {
                std::lock_guard<std::mutex> g(m_queueLock);
                rec = m_frameQueue.front();
            }
            bool video = rec.type == FRAME_TYPE_VIDEO;
            if (video) {
                Clock::time_point now = Clock::now();
                if (!anchored || now - due > period) due = now;
                anchored = true;
                due += period;
            }
            bool delivered = false;
            if (m_frameCallback) {
                if (m_paused && !showOne) {
                    report(NET_MSG_PLAY_STATE, PLAY_STATE_PAUSED, 0);
                } else if (rec.frame) {
                    if (video) cur = std::min(cur + 1, total);
                    m_frameCallback(rec.type, &rec, m_frameUser, m_channel);
                    showOne = false;
                    delivered = true;
                }
            }
            // A held video frame stays at the head until it has been shown once; one that has
            // been shown (the picture after a seek while paused) is not shown again on resume.
            if (!(m_paused && video && !delivered)) {
                {
                    std::lock_guard<std::mutex> g(m_queueLock);
                    m_queuedBytes -= std::min<size_t>(m_queuedBytes, m_frameQueue.front().length);
                    std::free(m_frameQueue.front().frame);
                    m_frameQueue.pop_front();
                }
                if (!video) continue;  // sound is not paced
                if (!m_paused && fps != 0 && total > 0) {
                    int progress = static_cast<int>(static_cast<int64_t>(cur) * 10000 / total);
                    if (progress != lastProgress) {
                        report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, progress);
                        lastProgress = progress;
                    }
                }
            }
            seekHold.unlock();
            underruns = 0;
            if (cur == total) {
                reportEnd();
                return 0;
            }
            napUntil(due);
            continue;
        }

        // Too few frames.
        seekHold.unlock();
        int pre = m_prebufferFrames;
        need = std::min(total - cur, pre);
        if (n < need) {
            ++underruns;
            if (!m_paused && !m_discarding)
                report(NET_MSG_PLAY_STATE, PLAY_STATE_BUFFERING,
                       pre > 0 ? static_cast<int>(static_cast<int64_t>(n) * 100 / pre) : 0);
        } else {
            need = 0;
        }
        bool drained = n == 0 && m_deviceEnded && !m_discarding;
        if (drained || (n == 0 && underruns >= kEndUnderruns && cur + kEndWindow >= total)) {
            reportEndOnce();
            report(NET_MSG_PLAY_STATE, PLAY_STATE_PROGRESS, 0);
            return 0;
        }
        if (underruns > kLooseUnderruns) strict = false;
        if (m_paused || m_discarding) {
            report(NET_MSG_PLAY_STATE, m_paused ? PLAY_STATE_PAUSED : PLAY_STATE_BUFFERING, 0);
            need = 0;
        }
        if (cur == total) {
            reportEnd();
            return 0;
        }
        // A short rest instead of spinning: the pass counts above stay counts of passes.
        napUntilQuit(kUnderrunPassMs);
    }
}
