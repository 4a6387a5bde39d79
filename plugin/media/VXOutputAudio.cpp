/*
 * Plays sound through a platform output queue with kBufferCount buffers. A buffer counts as held
 * by the queue while its handed_ entry is true; its userData word mirrors this. WriteData copies
 * sound into the first free buffer and enqueues it. OnOutput frees a played buffer and pauses the
 * queue once none is held, and the next write starts it again. AudioStart arms the output with the
 * pause flag set, so the first write calls start. AudioStop, and an AudioStart that finds stale
 * buffers, reset the queue outside lock_ while resetting_ makes writes drop their bytes.
 */
#include "media/VXOutputAudio.h"

#include "internal.h"

#include <algorithm>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {

// The user word is the VXOutputAudio given to newOutput.
void output_callback(void* user, kp::audio::Queue*, kp::audio::Buffer* buffer) {
    static_cast<VXOutputAudio*>(user)->OnOutput(buffer);
}

// The buffer's own word: -1 free, 0 handed to the queue.
void* const kFree = reinterpret_cast<void*>(intptr_t{-1});

}  // namespace

VXOutputAudio::~VXOutputAudio() { ReleaseAudio(); }

bool VXOutputAudio::InitAudio(const kp::audio::StreamFormat* format, int bufferSize,
                              const kp::audio::Options& options) {
    // When a queue already exists, the format, size and options of this call are ignored.
    if (IsInit()) return true;
    if (!format || bufferSize <= 0) return false;
    kp::audio::Queue* q = nullptr;
    int rc = kp::audio::Queue::newOutput(*format, output_callback, this, &q, options);
    if (rc != kp::audio::kOk || !q) {
        PLUGIN_LOG("audio output queue not created: %d\n", rc);
        return false;
    }
    std::array<kp::audio::Buffer*, kBufferCount> bufs{};
    for (auto& b : bufs) {
        if (q->allocateBuffer(static_cast<uint32_t>(bufferSize), &b) != kp::audio::kOk) {
            PLUGIN_LOG("audio output buffers not allocated\n");
            kp::audio::Queue::dispose(q, true);
            return false;
        }
        // Buffers start empty and marked free. The stored _volume is applied next, so a SetVolume
        // made before init takes effect.
        b->size = 0;
        b->userData = kFree;
    }
    q->setVolume(static_cast<float>(_volume));
    // The fields are published under lock_ only after every buffer exists, so WriteData and
    // OnOutput never see a partly built set.
    std::lock_guard<std::mutex> g(lock_);
    _queue = q;
    _buf = bufs;
    handed_.fill(false);
    mbAudioQueueStart_ = mbAudioQueuePause_ = false;
    bufferSize_ = bufferSize;
    return true;
}

void VXOutputAudio::markAllFreeLocked() {
    for (int i = 0; i < kBufferCount; ++i) {
        handed_[i] = false;
        if (_buf[i]) {
            _buf[i]->size = 0;
            _buf[i]->userData = kFree;
        }
    }
}

void VXOutputAudio::AudioStart() {
    kp::audio::Queue* q;
    bool stale = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        q = _queue;
        if (!q) return;
        if (!mbAudioQueueStart_) {
            // Checked only while not started: a buffer still marked handed means a stopped queue
            // is holding old sound.
            for (bool h : handed_) stale = stale || h;
            if (stale) resetting_ = true;
        }
    }
    if (stale) {
        // The queue is stopped; what it holds is old sound. reset returns once no callback runs.
        q->reset();
        std::lock_guard<std::mutex> g(lock_);
        markAllFreeLocked();
        resetting_ = false;
    }
    std::lock_guard<std::mutex> g(lock_);
    // The pause flag means "not running yet", so the first WriteData calls start and clears it.
    mbAudioQueuePause_ = true;
    mbAudioQueueStart_ = true;
}

void VXOutputAudio::AudioStop() {
    kp::audio::Queue* q;
    {
        std::lock_guard<std::mutex> g(lock_);
        q = _queue;
        if (!q) return;
        mbAudioQueueStart_ = false;
        mbAudioQueuePause_ = false;
        // resetting_ is set before unlocking, so WriteData drops bytes while reset and stop run
        // without lock_; both wait for OnOutput, which takes lock_.
        resetting_ = true;
    }
    q->reset();
    q->stop(true);
    std::lock_guard<std::mutex> g(lock_);
    markAllFreeLocked();
    resetting_ = false;
}

bool VXOutputAudio::WriteData(const void* bytes, int length) {
    if (!bytes || length <= 0) return true;
    const char* p = static_cast<const char*>(bytes);
    std::lock_guard<std::mutex> g(lock_);
    // Dropped bytes are counted, but the call still returns true.
    if (!_queue || resetting_) {
        dropped_ += static_cast<uint64_t>(length);
        return true;
    }
    int size = bufferSize_.load();
    while (length > 0) {
        int i = 0;
        while (i < kBufferCount && handed_[i]) ++i;
        if (i == kBufferCount) break;
        int n = std::min(length, size);
        kp::audio::Buffer* b = _buf[i];
        std::memcpy(b->data, p, static_cast<size_t>(n));
        b->size = static_cast<uint32_t>(n);
        // The buffer is marked handed before the enqueue. If the queue refuses it, both marks are
        // undone and the loop stops, leaving the remainder for the drop count.
        b->userData = nullptr;
        handed_[i] = true;
        if (_queue->enqueueBuffer(b) != kp::audio::kOk) {
            PLUGIN_LOG("audio output refused a buffer\n");
            handed_[i] = false;
            b->size = 0;
            b->userData = kFree;
            break;
        }
        written_ += static_cast<uint64_t>(n);
        p += n;
        length -= n;
        // start is called once per pause, and restarts_ counts these calls.
        if (mbAudioQueuePause_) {
            PLUGIN_LOG("restart -- ");
            _queue->start();
            mbAudioQueuePause_ = false;
            ++restarts_;
        }
    }
    if (length > 0) dropped_ += static_cast<uint64_t>(length);
    return true;
}

void VXOutputAudio::OnOutput(kp::audio::Buffer* buffer) {
    std::lock_guard<std::mutex> g(lock_);
    bool any = false;
    for (int i = 0; i < kBufferCount; ++i) {
        if (_buf[i] == buffer) {
            handed_[i] = false;
            buffer->size = 0;
            buffer->userData = kFree;
        }
        // any ends up true if some buffer other than the freed one is still held.
        any = any || handed_[i];
    }
    if (any) {
        // Other buffers are still queued, so the queue keeps playing.
        mbAudioQueuePause_ = false;
    } else if (mbAudioQueueStart_ && _queue) {
        // Ran dry: hold the queue; the next write starts it again.
        mbAudioQueuePause_ = true;
        _queue->pause();
    }
}

void VXOutputAudio::ReleaseAudio() {
    kp::audio::Queue* q;
    {
        std::lock_guard<std::mutex> g(lock_);
        q = _queue;
        _queue = nullptr;
        // Cleared under lock_, so a concurrent WriteData finds no queue and drops its bytes, and a
        // late OnOutput matches no buffer.
        _buf.fill(nullptr);
        handed_.fill(false);
        mbAudioQueueStart_ = mbAudioQueuePause_ = false;
    }
    // dispose waits for a running callback, which takes lock_.
    if (q) kp::audio::Queue::dispose(q, true);
}

bool VXOutputAudio::SetVolume(double volume) {
    // Example: -0.5 becomes 0 and 2.0 becomes 1.0.
    if (!(volume >= 0)) volume = 0;  // NaN too
    volume = std::min(volume, 1.0);
    std::lock_guard<std::mutex> g(lock_);
    _volume = volume;
    // Without a queue the value is only stored, and InitAudio applies it later.
    if (_queue) _queue->setVolume(static_cast<float>(volume));
    return true;
}

double VXOutputAudio::GetVolume() const {
    std::lock_guard<std::mutex> g(lock_);
    return _volume;
}

bool VXOutputAudio::IsInit() const {
    std::lock_guard<std::mutex> g(lock_);
    return _queue != nullptr;
}

bool VXOutputAudio::mbAudioQueueStart() const {
    std::lock_guard<std::mutex> g(lock_);
    return mbAudioQueueStart_;
}

bool VXOutputAudio::mbAudioQueuePause() const {
    std::lock_guard<std::mutex> g(lock_);
    return mbAudioQueuePause_;
}

int VXOutputAudio::handedBuffers() const {
    std::lock_guard<std::mutex> g(lock_);
    // The number of buffers the queue holds at this moment.
    return static_cast<int>(std::count(handed_.begin(), handed_.end(), true));
}

std::string VXOutputAudio::wavPath() const {
    std::lock_guard<std::mutex> g(lock_);
    return _queue ? _queue->wavPath() : std::string();
}

}  // namespace plugin
}  // namespace kestrova
