// The host's own device: bytes go to and come from HostDevice, at the stream's real-time pace.
#include "backend.h"

#include <mutex>

namespace kp {
namespace audio {

namespace {

std::mutex g_lock;
std::shared_ptr<HostDevice> g_device;  // guarded by g_lock

// What a queue's sink and source share: its place on the device, told when it opens and closes,
// and the pacing.
class HostQueue {
protected:
    HostQueue(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned q, bool input)
        : pacer_(f), device_(std::move(d)), queue_(q) {
        device_->opened(queue_, input);
    }
    ~HostQueue() { device_->closed(queue_); }

    Pacer pacer_;
    std::shared_ptr<HostDevice> device_;
    unsigned queue_;
};

class HostSink : public Sink, private HostQueue {
public:
    HostSink(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned q) : HostQueue(f, std::move(d), q, false) {}
    bool write(const void* bytes, size_t n) override {
        device_->play(queue_, bytes, n);
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }
};

class HostSource : public Source, private HostQueue {
public:
    HostSource(const StreamFormat& f, std::shared_ptr<HostDevice> d, unsigned q) : HostQueue(f, std::move(d), q, true) {}
    bool read(void* bytes, size_t n) override {
        device_->record(queue_, bytes, n);
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }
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
