// Audio backends behind the queues (internal). A sink plays bytes, a source captures them; both
// are used by their queue's thread only and block for about the time the bytes take.
#pragma once

#include <kp/audio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kp {
namespace audio {

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(const void* bytes, size_t n) = 0;
    // Discards what the device still holds (stop, reset).
    virtual void drop() {}
    // The stream ran dry or was held: the next write starts a new real-time span.
    virtual void idle() {}
};

class Source {
public:
    virtual ~Source() = default;
    virtual bool read(void* bytes, size_t n) = 0;
    virtual void idle() {}
};

// Sleeps so that bytes go at the stream's real-time rate.
class Pacer {
public:
    explicit Pacer(const StreamFormat& f) : bytesPerSecond_(f.sampleRate * f.bytesPerFrame) {}
    void idle() { started_ = false; }
    void pace(size_t bytes);

private:
    double bytesPerSecond_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    double bytes_ = 0;
};

std::unique_ptr<Sink> makeNullSink(const StreamFormat& f);
std::unique_ptr<Source> makeNullSource(const StreamFormat& f);
std::unique_ptr<Sink> makeWavSink(const StreamFormat& f, const std::string& path, int* err);
std::unique_ptr<Source> makeWavSource(const StreamFormat& f, const std::string& path, int* err);
std::unique_ptr<Sink> makeAlsaSink(const StreamFormat& f, int* err);
// The host's device, when one is set (null otherwise).
std::shared_ptr<HostDevice> hostDevice();
std::unique_ptr<Sink> makeHostSink(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned queue);
std::unique_ptr<Source> makeHostSource(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned queue);
std::unique_ptr<Source> makeAlsaSource(const StreamFormat& f, int* err);

}  // namespace audio
}  // namespace kp
