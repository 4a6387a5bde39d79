// Audio output and input queues in the shape the plug-in's sound code expects: buffers allocated
// from the queue, enqueued, played or filled on the queue's own thread and handed back through a
// callback. Linear PCM, signed 16-bit; 8 kHz mono is what the plug-in uses.
//
// Backends, chosen when a queue is made: ALSA (a real sound card), a WAV file (output: what would
// be played is written to the file; input: a WAV file is read at real-time pace as the
// microphone), and null (real-time pace, nothing heard, silence recorded). The default comes from
// the environment: KESTROVA_AUDIO=alsa|wav|null (unset: ALSA when the machine has a sound card,
// else null), KESTROVA_AUDIO_OUT=file.wav (a "%n" in the name is replaced by the queue's serial
// number), KESTROVA_AUDIO_IN=file.wav.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kp {
namespace audio {

constexpr uint32_t kFormatLinearPCM = 0x6c70636d;  // 'lpcm'
enum : uint32_t { kFlagIsFloat = 1, kFlagIsBigEndian = 2, kFlagIsSignedInteger = 4, kFlagIsPacked = 8 };

struct StreamFormat {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};

// 8 kHz, 16-bit signed packed, mono.
StreamFormat pcm8kMono16();

struct Buffer {
    void* const data;
    const uint32_t capacity;  // bytes
    uint32_t size = 0;        // bytes of data to play, or captured
    void* userData = nullptr; // the owner's word; the queue never touches it
    Buffer(void* d, uint32_t c) : data(d), capacity(c) {}
};

struct TimeStamp {
    double sampleTime = 0;  // frames since the queue started
    uint64_t hostTimeNs = 0;  // monotonic clock
};

class Queue;
// Output: a buffer has been played and belongs to the owner again.
using OutputCallback = void (*)(void* user, Queue* queue, Buffer* buffer);
// Input: a buffer is full (size bytes, packets frames); enqueue it again to keep capturing.
using InputCallback = void (*)(void* user, Queue* queue, Buffer* buffer, const TimeStamp* time, uint32_t packets);

enum class Backend { Default, Null, Wav, Alsa };

struct Options {
    Backend backend = Backend::Default;
    std::string wavPath;  // for Backend::Wav; empty: from the environment
};

// Results: 0 success, negative failure.
enum : int {
    kOk = 0,
    kErrBadArgument = -50,
    kErrFormatNotSupported = -51,
    kErrNoDevice = -52,
    kErrFile = -53,
    kErrWrongThread = -54,
    kErrBufferNotOwned = -55,
    kErrDisposed = -56,
};

// Callbacks run on the queue's own thread, never while a queue call of another thread holds a
// lock the callback could need, so a callback may call any queue function except dispose.
class Queue {
public:
    static int newOutput(const StreamFormat& fmt, OutputCallback cb, void* user, Queue** out,
                         const Options& opts = Options());
    static int newInput(const StreamFormat& fmt, InputCallback cb, void* user, Queue** out,
                        const Options& opts = Options());

    // Buffers belong to the queue and go with it.
    int allocateBuffer(uint32_t capacity, Buffer** out);
    // Output: plays buffer->size bytes. Input: fills the whole capacity.
    int enqueueBuffer(Buffer* b);
    int start();
    // Holds playback or capture where it is; start() goes on from there.
    int pause();
    // immediate: stops at once; every queued buffer is discarded and belongs to the owner again,
    // without a callback. Otherwise (output) plays what is queued, then stops. Input: the buffers
    // stay enqueued and only the partly filled block is dropped.
    // Called off the queue's thread, stop and reset return once no callback is running, so none
    // runs after them for what they discarded.
    int stop(bool immediate);
    // Discards everything queued (as stop does) and keeps the running state.
    int reset();
    // Stops and frees the queue and its buffers; no callback runs after it returns. Not from a
    // callback. The pointer is invalid afterwards.
    static int dispose(Queue* q, bool immediate);

    int setVolume(float v);  // 0 to 1, output only; applied to the samples
    float volume() const;
    bool isRunning() const;
    bool isInput() const;
    Backend backend() const;
    std::string wavPath() const;  // the file of a WAV backend
    uint64_t framesProcessed() const;  // played or captured since creation

    struct Impl;

private:
    explicit Queue(Impl* impl);
    ~Queue();
    Impl* impl_;
};

// A host that plays and records through something of its own (a browser page, say): while one is
// set, queues made with Backend::Default play into it and record from it instead of a sound card.
// opened and closed run on the thread that makes or disposes the queue; play and record on the
// queue's thread, which paces them in real time (they should not block).
class HostDevice {
public:
    virtual ~HostDevice() = default;
    virtual void opened(unsigned queue, bool input) = 0;
    virtual void closed(unsigned queue) = 0;
    virtual void play(unsigned queue, const void* bytes, size_t n) = 0;
    // Fills all n bytes (silence when the host has nothing).
    virtual void record(unsigned queue, void* bytes, size_t n) = 0;
};
// Any thread; null takes the host's device away (queues made before keep it).
void setHostDevice(std::shared_ptr<HostDevice> device);

// The backend a queue made now with Backend::Default would get.
Backend defaultBackend();
// Whether ALSA sees a sound card.
bool hasSoundCard();
const char* backendName(Backend b);

// The user's alert sound, played through the output (default backend) without waiting.
// Returns false when no output can be made.
bool playAlertSound(uint32_t soundID = 4096);

// Sixtieths of a second since the machine started.
uint32_t tickCount();

}  // namespace audio
}  // namespace kp
