/*
 * Runs a 16-bit PCM playback or capture queue on its own thread, over a sink or source opened at
 * creation: a host device, a null device, a WAV file or ALSA. Callers allocate buffers from the
 * queue, enqueue them and call start. The queue thread writes output buffers to the sink in chunks
 * of about 20 ms, or fills input buffers from the source, and hands each finished buffer back
 * through the callback. Shared state lives in Impl under one mutex; the thread sleeps on wake, and
 * stop and reset wait on settled for a running callback to end.
 */
#include "backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kp {
namespace audio {

StreamFormat pcm8kMono16() {
    StreamFormat f;
    f.sampleRate = 8000.0;
    f.formatID = kFormatLinearPCM;
    f.formatFlags = kFlagIsSignedInteger | kFlagIsPacked;
    f.bytesPerPacket = 2;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 2;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

const char* backendName(Backend b) {
    switch (b) {
        case Backend::Default: return "default";
        case Backend::Null: return "null";
        case Backend::Wav: return "wav";
        case Backend::Alsa: return "alsa";
    }
    return "?";
}

// Honours KESTROVA_AUDIO when it is "alsa", "wav" or "null"; any other value, or none, selects
// ALSA if a sound card is present and the null backend otherwise.
Backend defaultBackend() {
    const char* e = std::getenv("KESTROVA_AUDIO");
    std::string v = e ? e : "";
    if (v == "alsa") return Backend::Alsa;
    if (v == "wav") return Backend::Wav;
    if (v == "null") return Backend::Null;
    return hasSoundCard() ? Backend::Alsa : Backend::Null;
}

// Counts sixtieths of a second of CLOCK_BOOTTIME, which also advances during suspend. At 2.5 s the
// result is 2*60 + 500000000*60/1e9 = 120 + 30 = 150 ticks. The 32-bit result wraps after about
// 828 days.
uint32_t tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ticks = static_cast<uint64_t>(ts.tv_sec) * 60 + static_cast<uint64_t>(ts.tv_nsec) * 60 / 1000000000;
    return static_cast<uint32_t>(ticks);
}

namespace {

// Numbers queues from 1 in creation order; the value fills "%n" in WAV paths and is passed to the
// host device factories.
std::atomic<unsigned> g_serial{0};

// Accepts only little-endian signed 16-bit integer PCM with one or two channels, one frame per
// packet, and rates from 4 kHz to 192 kHz. The int16 volume loop and the chunk size computed in
// create rely on these limits.
bool formatOk(const StreamFormat& f) {
    return f.formatID == kFormatLinearPCM && (f.formatFlags & kFlagIsSignedInteger) && !(f.formatFlags & kFlagIsFloat) &&
           !(f.formatFlags & kFlagIsBigEndian) && f.bitsPerChannel == 16 && f.channelsPerFrame >= 1 &&
           f.channelsPerFrame <= 2 && f.bytesPerFrame == 2 * f.channelsPerFrame && f.framesPerPacket == 1 &&
           f.bytesPerPacket == f.bytesPerFrame && f.sampleRate >= 4000 && f.sampleRate <= 192000;
}

// Replaces only the first "%n": "out-%n.wav" with serial 3 becomes "out-3.wav", and a path without
// "%n" comes back unchanged.
std::string expandPath(std::string p, unsigned serial) {
    size_t at = p.find("%n");
    if (at != std::string::npos) p.replace(at, 2, std::to_string(serial));
    return p;
}

}  // namespace

struct Queue::Impl {
    Queue* self = nullptr;
    bool input = false;
    StreamFormat fmt;
    OutputCallback outCb = nullptr;
    InputCallback inCb = nullptr;
    void* user = nullptr;
    Backend backend = Backend::Null;
    std::string path;
    std::unique_ptr<Sink> sink;      // queue thread only, after creation
    std::unique_ptr<Source> source;  // queue thread only, after creation
    size_t chunk = 320;              // bytes per device write: about 20 ms

    std::mutex lock;
    std::condition_variable wake;     // the queue thread waits here
    std::condition_variable settled;  // callers wait here for a running callback to end
    std::deque<Buffer*> queued;       // guarded by lock
    size_t offset = 0;                // guarded by lock; progress in queued.front()
    // running gates device I/O, and draining makes runOutput stop once queued is empty. quit ends
    // the thread, dropDevice asks the thread to flush the sink, and delivering is true while a
    // callback runs without the lock. All of these are guarded by lock.
    bool running = false, draining = false, quit = false, dropDevice = false, delivering = false;
    float volume = 1.0f;              // guarded by lock
    uint64_t frames = 0;              // guarded by lock
    // Buffer memory and Buffer objects are kept until the Impl is destroyed, so pointers from
    // allocateBuffer stay valid for the queue's life.
    std::vector<std::unique_ptr<uint8_t[]>> storage;  // guarded by lock
    std::vector<std::unique_ptr<Buffer>> buffers;     // guarded by lock
    std::thread thread;

    static int create(bool input, const StreamFormat& fmt, OutputCallback oc, InputCallback ic, void* user,
                      Queue** out, const Options& opts);

    bool owns(Buffer* b) const {
        for (auto& p : buffers)
            if (p.get() == b) return true;
        return false;
    }

    // Holds the lock except around device calls and the callback, so a slow write never blocks
    // callers. Each pass does one of these: flushes the device on request, sleeps while paused or
    // empty, returns a fully written buffer, or writes one chunk of the front buffer.
    void runOutput() {
        std::vector<uint8_t> chunkBuf(chunk);
        std::unique_lock<std::mutex> g(lock);
        // Makes sink->idle run once per change from writing to waiting, not on every wakeup.
        bool wasIdle = true;
        while (!quit) {
            if (dropDevice) {
                dropDevice = false;
                g.unlock();
                sink->drop();
                sink->idle();
                g.lock();
                wasIdle = true;
            }
            if (!running || queued.empty()) {
                // A draining stop takes effect here, after the last buffer has been written and
                // returned, so isRunning turns false only once playback has ended.
                if (running && draining && queued.empty()) {
                    running = false;
                    draining = false;
                }
                if (!wasIdle) {
                    g.unlock();
                    sink->idle();
                    g.lock();
                    wasIdle = true;
                }
                settled.notify_all();
                wake.wait(g);
                continue;
            }
            Buffer* b = queued.front();
            // A buffer is handed back on the pass after its last chunk, so a zero-size buffer
            // returns at once without touching the device.
            if (offset >= b->size) {
                queued.pop_front();
                offset = 0;
                // The buffer has already left queued, so the unlocked callback may enqueue it
                // again.
                delivering = true;
                g.unlock();
                if (outCb) outCb(user, self, b);
                g.lock();
                delivering = false;
                settled.notify_all();
                continue;
            }
            // With 320-byte chunks, a 1000-byte buffer goes out as 320, 320, 320 and 40 bytes.
            size_t n = std::min<size_t>(chunk, b->size - offset);
            std::memcpy(chunkBuf.data(), static_cast<uint8_t*>(b->data) + offset, n);
            offset += n;
            // Volume is read once per chunk, so setVolume takes effect at the next chunk boundary.
            float vol = volume;
            frames += n / fmt.bytesPerFrame;
            g.unlock();
            // Below full volume each sample is rounded after scaling: 1001 at 0.5 gives
            // lround(500.5) = 501.
            if (vol < 1.0f) {
                auto* s = reinterpret_cast<int16_t*>(chunkBuf.data());
                for (size_t i = 0; i < n / 2; ++i) s[i] = static_cast<int16_t>(std::lround(s[i] * vol));
            }
            sink->write(chunkBuf.data(), n);
            wasIdle = false;
            g.lock();
        }
    }

    // Fills the front buffer chunk by chunk and delivers it with a time stamp once its whole
    // capacity is filled. The read blocks with the lock released, so after it returns the loop
    // rechecks that the buffer is still at the front and the queue still runs.
    void runInput() {
        std::vector<uint8_t> chunkBuf(chunk);
        std::unique_lock<std::mutex> g(lock);
        bool wasIdle = true;
        // Sample time, in frames, of the next delivered buffer; it starts at 0 with the thread and
        // stop does not reset it.
        double started = 0;
        while (!quit) {
            if (!running || queued.empty()) {
                if (!wasIdle) {
                    g.unlock();
                    source->idle();
                    g.lock();
                    wasIdle = true;
                }
                settled.notify_all();
                wake.wait(g);
                continue;
            }
            Buffer* b = queued.front();
            size_t n = std::min<size_t>(chunk, b->capacity - offset);
            g.unlock();
            source->read(chunkBuf.data(), n);
            wasIdle = false;
            g.lock();
            // A reset or stop while reading dropped this span.
            if (queued.empty() || queued.front() != b || !running) continue;
            std::memcpy(static_cast<uint8_t*>(b->data) + offset, chunkBuf.data(), n);
            offset += n;
            if (offset < b->capacity) continue;
            queued.pop_front();
            offset = 0;
            b->size = b->capacity;
            // enqueueBuffer only admits input buffers holding whole frames, so this divides
            // exactly: 3200 bytes of mono audio give 1600 packets. The first buffer is stamped
            // with sample time 0 and the next with 1600.
            uint32_t packets = b->capacity / fmt.bytesPerFrame;
            TimeStamp ts;
            ts.sampleTime = started;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The host time is taken when the buffer completes, not when its first read began.
            ts.hostTimeNs = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
            started += packets;
            frames += packets;
            delivering = true;
            g.unlock();
            if (inCb) inCb(user, self, b, &ts, packets);
            g.lock();
            delivering = false;
            settled.notify_all();
        }
    }

    bool onQueueThread() const { return std::this_thread::get_id() == thread.get_id(); }

    // Waits until no callback runs (not on the queue thread, where one is running: the caller).
    void waitSettled(std::unique_lock<std::mutex>& g) {
        // On the queue thread the caller is the running callback, so waiting would never end.
        if (onQueueThread()) return;
        settled.wait(g, [&] { return !delivering; });
    }

    // Discarded buffers go back to the owner without a callback.
    void discardQueued() {
        queued.clear();
        // A partly written buffer starts again from its beginning if it is enqueued again.
        offset = 0;
    }
};

Queue::Queue(Impl* impl) : impl_(impl) { impl_->self = this; }
Queue::~Queue() { delete impl_; }

// Checks the format, builds the Impl, opens a sink or source and starts the thread. On any failure
// *out stays null.
int Queue::Impl::create(bool input, const StreamFormat& fmt, OutputCallback oc, InputCallback ic, void* user,
                        Queue** out, const Options& opts) {
    if (!out) return kErrBadArgument;
    *out = nullptr;
    if (!formatOk(fmt)) return kErrFormatNotSupported;
    auto impl = std::make_unique<Queue::Impl>();
    impl->input = input;
    impl->fmt = fmt;
    impl->outCb = oc;
    impl->inCb = ic;
    impl->user = user;
    // This is 20 ms of whole frames, and at least one frame. 8000 Hz mono gives 160*2 = 320 bytes;
    // 44100 Hz stereo gives 882*4 = 3528 bytes.
    impl->chunk = std::max<size_t>(fmt.bytesPerFrame,
                                   static_cast<size_t>(fmt.sampleRate / 50) * fmt.bytesPerFrame);
    Backend b = opts.backend == Backend::Default ? defaultBackend() : opts.backend;
    impl->backend = b;
    unsigned serial = ++g_serial;
    int err = kOk;
    // The host device is tried only when no backend is named. If hostDevice returns one, the
    // switch takes the Default case and keeps the host sink or source.
    std::shared_ptr<HostDevice> host = opts.backend == Backend::Default ? hostDevice() : nullptr;
    if (host) {
        if (input) impl->source = makeHostSource(fmt, host, serial);
        else impl->sink = makeHostSink(fmt, host, serial);
    }
    switch (host ? Backend::Default : b) {
        case Backend::Null:
            if (input) impl->source = makeNullSource(fmt);
            else impl->sink = makeNullSink(fmt);
            break;
        case Backend::Wav: {
            std::string p = opts.wavPath;
            // The path comes from the options, then from KESTROVA_AUDIO_IN or KESTROVA_AUDIO_OUT.
            // Output alone falls back to a per-process name in TMPDIR or /tmp, where "%n" keeps
            // queues apart.
            if (p.empty()) {
                const char* e = std::getenv(input ? "KESTROVA_AUDIO_IN" : "KESTROVA_AUDIO_OUT");
                if (e && *e) p = e;
            }
            if (p.empty() && !input) {
                const char* tmp = std::getenv("TMPDIR");
                p = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-audio-out-" + std::to_string(getpid()) + "-%n.wav";
            }
            if (p.empty()) return kErrFile;
            impl->path = expandPath(p, serial);
            if (input) impl->source = makeWavSource(fmt, impl->path, &err);
            else impl->sink = makeWavSink(fmt, impl->path, &err);
            break;
        }
        case Backend::Alsa:
            if (input) impl->source = makeAlsaSource(fmt, &err);
            else impl->sink = makeAlsaSink(fmt, &err);
            break;
        case Backend::Default: break;
    }
    // The host and null factories report no error code, so a missing sink or source there yields
    // kErrNoDevice.
    if (!impl->sink && !impl->source) return err != kOk ? err : kErrNoDevice;
    // The Queue is built before the thread starts, so self is set before any callback can run.
    Queue::Impl* i = impl.release();
    Queue* q = new Queue(i);
    i->thread = std::thread([i] {
        if (i->input) i->runInput();
        else i->runOutput();
    });
    *out = q;
    return kOk;
}

int Queue::newOutput(const StreamFormat& fmt, OutputCallback cb, void* user, Queue** out, const Options& opts) {
    return Impl::create(false, fmt, cb, nullptr, user, out, opts);
}

int Queue::newInput(const StreamFormat& fmt, InputCallback cb, void* user, Queue** out, const Options& opts) {
    return Impl::create(true, fmt, nullptr, cb, user, out, opts);
}

// Accepts 1 byte to 64 MiB and zero-fills the memory; a failed allocation is also reported as
// kErrBadArgument.
int Queue::allocateBuffer(uint32_t capacity, Buffer** out) {
    if (!out) return kErrBadArgument;
    *out = nullptr;
    if (capacity == 0 || capacity > (64u << 20)) return kErrBadArgument;
    std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[capacity]());
    if (!mem) return kErrBadArgument;
    auto b = std::make_unique<Buffer>(mem.get(), capacity);
    std::lock_guard<std::mutex> g(impl_->lock);
    *out = b.get();
    impl_->storage.push_back(std::move(mem));
    impl_->buffers.push_back(std::move(b));
    return kOk;
}

// Refuses buffers from another queue, output buffers whose size exceeds their capacity, and
// buffers already waiting, which would otherwise be processed twice.
int Queue::enqueueBuffer(Buffer* b) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (!b || !impl_->owns(b)) return kErrBufferNotOwned;
    if (!impl_->input && b->size > b->capacity) return kErrBadArgument;
    if (std::find(impl_->queued.begin(), impl_->queued.end(), b) != impl_->queued.end()) return kErrBadArgument;
    // An input buffer's capacity must hold whole frames.
    if (impl_->input && b->capacity % impl_->fmt.bytesPerFrame) return kErrBadArgument;
    impl_->queued.push_back(b);
    impl_->wake.notify_all();
    return kOk;
}

int Queue::start() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->running = true;
    // Also cancels a pending draining stop.
    impl_->draining = false;
    impl_->wake.notify_all();
    return kOk;
}

int Queue::pause() {
    std::lock_guard<std::mutex> g(impl_->lock);
    // queued and offset are kept, so start resumes mid-buffer.
    impl_->running = false;
    impl_->wake.notify_all();
    return kOk;
}

// A non-immediate stop on an output queue only sets draining and returns at once. Every other case
// stops now and waits for a running callback to finish, unless stop is called from inside one.
int Queue::stop(bool immediate) {
    std::unique_lock<std::mutex> g(impl_->lock);
    if (!immediate && !impl_->input) {
        impl_->draining = true;
        impl_->wake.notify_all();
        return kOk;
    }
    impl_->running = false;
    impl_->draining = false;
    if (impl_->input) {
        impl_->offset = 0;  // the partial block is dropped; the buffers stay enqueued
    } else {
        impl_->discardQueued();
        impl_->dropDevice = true;
    }
    impl_->wake.notify_all();
    impl_->waitSettled(g);
    return kOk;
}

// On input, only the progress within the front buffer is dropped. On output, queued buffers are
// discarded and the device is flushed, but running is left as it was, so buffers enqueued
// afterwards play without a new start.
int Queue::reset() {
    std::unique_lock<std::mutex> g(impl_->lock);
    if (impl_->input) {
        impl_->offset = 0;
        return kOk;
    }
    impl_->discardQueued();
    impl_->dropDevice = true;
    impl_->wake.notify_all();
    impl_->waitSettled(g);
    return kOk;
}

// Joins the queue thread, so it must be called from another thread. Buffers still queued are
// dropped without callbacks, and the device is released on the caller's thread before the queue is
// deleted.
int Queue::dispose(Queue* q, bool) {
    if (!q) return kErrBadArgument;
    Impl* i = q->impl_;
    if (i->onQueueThread()) return kErrWrongThread;
    {
        std::lock_guard<std::mutex> g(i->lock);
        i->quit = true;
        i->queued.clear();
        i->wake.notify_all();
    }
    if (i->thread.joinable()) i->thread.join();
    i->sink.reset();
    i->source.reset();
    delete q;
    return kOk;
}

// NaN is refused, and other values are clamped: 1.5 becomes 1 and -0.2 becomes 0. Only runOutput
// applies the volume.
int Queue::setVolume(float v) {
    if (std::isnan(v)) return kErrBadArgument;
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->volume = std::clamp(v, 0.0f, 1.0f);
    return kOk;
}

float Queue::volume() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->volume;
}

bool Queue::isRunning() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->running;
}

// These fields are written only in create, so they are read without the lock.
bool Queue::isInput() const { return impl_->input; }
Backend Queue::backend() const { return impl_->backend; }
std::string Queue::wavPath() const { return impl_->path; }

// Output counts frames as chunks go to the device; input counts them per delivered buffer.
uint64_t Queue::framesProcessed() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->frames;
}

}  // namespace audio
}  // namespace kp
