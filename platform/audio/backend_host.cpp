// The host's own device: bytes go to and come from HostDevice, at the stream's real-time pace.
#include "backend.h"

#include <mutex>

namespace kp {
namespace audio {

namespace {

std::mutex g_lock;
std::shared_ptr<HostDevice> g_device;  // guarded by g_lock

class HostSink : public Sink {
public:
    HostSink(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned q) : pacer_(f), device_(std::move(d)), queue_(q) {
        device_->opened(queue_, false);
    }
    ~HostSink() override { device_->closed(queue_); }
    bool write(const void* bytes, size_t n) override {
        device_->play(queue_, bytes, n);
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
    std::shared_ptr<HostDevice> device_;
    unsigned queue_;
};

class HostSource : public Source {
public:
    HostSource(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned q) : pacer_(f), device_(std::move(d)), queue_(q) {
        device_->opened(queue_, true);
    }
    ~HostSource() override { device_->closed(queue_); }
    bool read(void* bytes, size_t n) override {
        device_->record(queue_, bytes, n);
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
    std::shared_ptr<HostDevice> device_;
    unsigned queue_;
};

}  // namespace

void setHostDevice(std::shared_ptr<HostDevice> device) {
    std::lock_guard<std::mutex> g(g_lock);
    g_device = std::move(device);
}

std::shared_ptr<HostDevice> hostDevice() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_device;
}

std::unique_ptr<Sink> makeHostSink(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned queue) {
    return std::make_unique<HostSink>(f, std::move(d), queue);
}

std::unique_ptr<Source> makeHostSource(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned queue) {
    return std::make_unique<HostSource>(f, std::move(d), queue);
}

}  // namespace audio
}  // namespace kp
