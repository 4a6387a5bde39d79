#include <kp/audio.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace kp {
namespace audio {
namespace {

// One output queue for the alert, made on first use and kept for the process.
struct Alert {
    std::mutex lock;
    Queue* queue = nullptr;
    bool failed = false;
    std::vector<Buffer*> buffers;
    std::vector<int16_t> tone;
};

Alert& alert() {
    static Alert* a = new Alert;
    return *a;
}

void played(void*, Queue*, Buffer* b) {
    std::lock_guard<std::mutex> g(alert().lock);
    b->userData = nullptr;
}

}  // namespace

bool playAlertSound(uint32_t) {
    Alert& a = alert();
    std::lock_guard<std::mutex> g(a.lock);
    if (!a.queue && !a.failed) {
        // 150 ms of 880 Hz with short fades, at 8 kHz.
        const int n = 1200;
        a.tone.resize(n);
        for (int i = 0; i < n; ++i) {
            double env = std::min(1.0, std::min(i, n - 1 - i) / 80.0);
            a.tone[i] = static_cast<int16_t>(std::lround(12000.0 * env * std::sin(2 * M_PI * 880.0 * i / 8000.0)));
        }
        if (Queue::newOutput(pcm8kMono16(), played, nullptr, &a.queue) != kOk) {
            a.failed = true;
            a.queue = nullptr;
        } else {
            for (int i = 0; i < 4; ++i) {
                Buffer* b = nullptr;
                if (a.queue->allocateBuffer(n * 2, &b) == kOk) a.buffers.push_back(b);
            }
        }
    }
    if (!a.queue) return false;
    for (Buffer* b : a.buffers) {
        if (b->userData) continue;
        std::memcpy(b->data, a.tone.data(), a.tone.size() * 2);
        b->size = static_cast<uint32_t>(a.tone.size() * 2);
        b->userData = b;
        if (a.queue->enqueueBuffer(b) != kOk) {
            b->userData = nullptr;
            return false;
        }
        a.queue->start();
        return true;
    }
    return true;  // the alert is already sounding as often as it can
}

}  // namespace audio
}  // namespace kp
