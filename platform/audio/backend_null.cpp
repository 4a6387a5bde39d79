/*
 * Holds Pacer's timing and the null backends: a sink that discards bytes and a source that returns
 * silence. Both only sleep so that bytes flow at the stream's real-time rate.
 */
#include "backend.h"

#include <cstring>
#include <thread>

namespace kp {
namespace audio {

void Pacer::pace(size_t bytes) {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        start_ = now;
        bytes_ = 0;
    }
    bytes_ += static_cast<double>(bytes);
    // The due time is the span's start plus the bytes so far over the rate, e.g. 3200 bytes at
    // 16000 bytes per second is 200 ms after the start.
    auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(bytes_ / bytesPerSecond_));
    // Far behind (the machine stalled): start a new span rather than rushing to catch up.
    if (now - due > std::chrono::milliseconds(500)) {
        // This chunk returns at once and is not counted in the new span.
        start_ = now;
        bytes_ = 0;
        return;
    }
    std::this_thread::sleep_until(due);
}

namespace {

class NullSink : public Sink {
public:
    explicit NullSink(const StreamFormat& f) : pacer_(f) {}
    bool write(const void*, size_t n) override {
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
};

class NullSource : public Source {
public:
    explicit NullSource(const StreamFormat& f) : pacer_(f) {}
    bool read(void* bytes, size_t n) override {
        std::memset(bytes, 0, n);
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
};

}  // namespace

std::unique_ptr<Sink> makeNullSink(const StreamFormat& f) { return std::make_unique<NullSink>(f); }
std::unique_ptr<Source> makeNullSource(const StreamFormat& f) { return std::make_unique<NullSource>(f); }

}  // namespace audio
}  // namespace kp
