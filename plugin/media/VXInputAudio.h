// The microphone: a platform audio input queue with three capture buffers of one block size. Each
// full block goes to the owner's block callback, on the queue's own thread, then back to the queue.
//
// Threads: InitAudio and ReleaseAudio on one thread at a time (the owner serialises them; they
// wait for a running block callback); OnInput on the queue's thread.
#pragma once

#include <kp/audio.h>

#include <atomic>
#include <mutex>

namespace kestrova {
namespace plugin {

class VXInputAudio {
public:
    static constexpr int kBufferCount = 3;
    using BlockCallback = void (*)(const void* block, int length, int index, const kp::audio::TimeStamp* time,
                                   void* user);

    VXInputAudio() = default;
    ~VXInputAudio();
    VXInputAudio(const VXInputAudio&) = delete;
    VXInputAudio& operator=(const VXInputAudio&) = delete;

    // Creates the queue with three buffers of length bytes, hands them to it and starts it; false
    // (and no queue) on failure. A queue that exists already is released first.
    bool InitAudio(const kp::audio::StreamFormat* format, int length, BlockCallback callback, void* user,
                   const kp::audio::Options& options = kp::audio::Options());
    // A buffer is full: the block callback gets it (with the block size and its number), then the
    // buffer goes back to the queue.
    void OnInput(kp::audio::Buffer* buffer, const kp::audio::TimeStamp* time);
    // Stops and disposes of the queue; no block callback runs after it returns.
    void ReleaseAudio();
    bool IsInit() const { return _queue.load() != nullptr; }
    int length() const { return _length.load(); }
    int index() const { return _index.load(); }

private:
    std::atomic<kp::audio::Queue*> _queue{nullptr};
    bool mAudioQueueStrar = false;
    std::atomic<int> _index{0};
    std::atomic<int> _length{0};
    BlockCallback _audio_cb = nullptr;
    void* _userdata = nullptr;
};

}  // namespace plugin
}  // namespace kestrova
