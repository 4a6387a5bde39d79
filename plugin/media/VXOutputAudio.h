// The speaker: a platform audio output queue with ten buffers of one size. Sound is handed over in
// pieces that fit a buffer; a buffer goes back to the free pool when the queue has played it. The
// queue pauses itself when it runs dry and the next write starts it again.
//
// Threads: InitAudio, AudioStart, AudioStop, ReleaseAudio and SetVolume on the main thread;
// WriteData on the media session's threads; OnOutput on the queue's own thread. The buffer marks
// and the two flags are kept under one lock, which is never held while the queue is stopped, reset
// or disposed (those wait for a running OnOutput, which takes it).
#pragma once

#include <kp/audio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kestrova {
namespace plugin {

class VXOutputAudio {
public:
    static constexpr int kBufferCount = 10;

    VXOutputAudio() = default;
    ~VXOutputAudio();
    VXOutputAudio(const VXOutputAudio&) = delete;
    VXOutputAudio& operator=(const VXOutputAudio&) = delete;

    // Creates the queue and its ten buffers of bufferSize bytes; false (and no queue) when either
    // cannot be made. A queue that exists already is kept (true).
    bool InitAudio(const kp::audio::StreamFormat* format, int bufferSize,
                   const kp::audio::Options& options = kp::audio::Options());
    // Arms the output: the next write starts the queue. Buffers still held by a stopped queue are
    // discarded first, so sound that waited while the output was off is not played late.
    void AudioStart();
    // Output off: queued sound is discarded, the queue stopped, every buffer free.
    void AudioStop();
    // Hands length bytes to the queue in pieces of at most one buffer; what finds no free buffer is
    // dropped. Nothing without a queue. Returns true.
    bool WriteData(const void* bytes, int length);
    // The queue has played buffer.
    void OnOutput(kp::audio::Buffer* buffer);
    // Stops and disposes of the queue.
    void ReleaseAudio();
    // Clamped to 0 ... 1; returns true.
    bool SetVolume(double volume);
    double GetVolume() const;
    bool IsInit() const;

    // State, for tests and measurements. Any thread.
    bool mbAudioQueueStart() const;
    bool mbAudioQueuePause() const;
    int handedBuffers() const;
    int bufferSize() const { return bufferSize_.load(); }
    uint64_t writtenBytes() const { return written_.load(); }
    uint64_t droppedBytes() const { return dropped_.load(); }
    uint64_t restarts() const { return restarts_.load(); }
    std::string wavPath() const;

private:
    void markAllFreeLocked();

    mutable std::mutex lock_;
    kp::audio::Queue* _queue = nullptr;  // written on the main thread under lock_
    std::array<kp::audio::Buffer*, kBufferCount> _buf{};
    std::array<bool, kBufferCount> handed_{};
    bool mbAudioQueueStart_ = false;
    bool mbAudioQueuePause_ = false;
    bool resetting_ = false;  // the main thread is discarding: writes wait outside
    double _volume = 1.0;
    std::atomic<int> bufferSize_{0};
    std::atomic<uint64_t> written_{0}, dropped_{0}, restarts_{0};
};

}  // namespace plugin
}  // namespace kestrova
