/*
 * Captures microphone sound through a platform input queue. InitAudio first stores the block
 * callback, user pointer and block size, then creates the queue bound to this object, enqueues
 * kBufferCount buffers and starts it. Each filled buffer reaches OnInput, which numbers it, passes
 * it to the owner's callback and re-enqueues it. ReleaseAudio takes the queue pointer atomically
 * before stopping and disposing of the queue, so from then on OnInput no longer re-enqueues
 * buffers.
 */
#include "media/VXInputAudio.h"

#include "internal.h"

namespace kestrova {
namespace plugin {

namespace {

// The user word is the VXInputAudio given to newInput.
void input_callback(void* user, kp::audio::Queue*, kp::audio::Buffer* buffer, const kp::audio::TimeStamp* time,
                    uint32_t) {
    static_cast<VXInputAudio*>(user)->OnInput(buffer, time);
}

}  // namespace

VXInputAudio::~VXInputAudio() { ReleaseAudio(); }

bool VXInputAudio::InitAudio(const kp::audio::StreamFormat* format, int length, BlockCallback callback, void* user,
                             const kp::audio::Options& options) {
    ReleaseAudio();
    if (!format || length <= 0) return false;
    // Callback and block size are set before the queue can call back.
    _audio_cb = callback;
    _userdata = user;
    _length = length;
    _index = 0;
    kp::audio::Queue* q = nullptr;
    int rc = kp::audio::Queue::newInput(*format, input_callback, this, &q, options);
    if (rc != kp::audio::kOk || !q) {
        PLUGIN_LOG("audio input queue not created: %d\n", rc);
        return false;
    }
    // If any buffer is refused, the queue is disposed of and _queue stays null, so IsInit stays
    // false.
    for (int i = 0; i < kBufferCount; ++i) {
        kp::audio::Buffer* b = nullptr;
        if (q->allocateBuffer(static_cast<uint32_t>(length), &b) != kp::audio::kOk ||
            q->enqueueBuffer(b) != kp::audio::kOk) {
            PLUGIN_LOG("audio input buffers refused (block of %d bytes)\n", length);
            kp::audio::Queue::dispose(q, true);
            return false;
        }
    }
    // _queue is published before start so that OnInput can re-enqueue from the very first block.
    _queue = q;
    mAudioQueueStrar = true;
    q->start();
    return true;
}

void VXInputAudio::OnInput(kp::audio::Buffer* buffer, const kp::audio::TimeStamp* time) {
    if (_audio_cb) {
        // Block numbers restart at 1 after each InitAudio, because _index is reset to 0 there.
        int index = ++_index;
        _audio_cb(buffer->data, _length.load(), index, time, _userdata);
    }
    // A buffer that arrives after ReleaseAudio has cleared _queue is not handed back.
    if (kp::audio::Queue* q = _queue.load()) q->enqueueBuffer(buffer);
}

void VXInputAudio::ReleaseAudio() {
    kp::audio::Queue* q = _queue.exchange(nullptr);
    if (!q) return;
    if (mAudioQueueStrar) {
        q->stop(true);
        mAudioQueueStrar = false;
    }
    kp::audio::Queue::dispose(q, true);
}

}  // namespace plugin
}  // namespace kestrova
