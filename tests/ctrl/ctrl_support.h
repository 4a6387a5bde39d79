// What the control-session tests share: a callback that records every event, and a virtual
// camera (binary channel and web server) on loopback.
#pragma once

#include "ControlRole.h"
#include "DeviceServer.h"
#include "h264/Ctrl.h"
#include "runtime/thread.h"
#include "runtime/wire.h"
#include "web/WebServer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One callback call: a copy of its data, the length as reported, and GetTickCount at arrival.
struct Event {
    int id;
    std::string data;
    int length;
    int64_t atMs;
};

class Recorder {
public:
    static void Call(int id, void* data, void* user, int length) {
        auto* self = static_cast<Recorder*>(user);
        // Data is copied only when non-null with a positive length, so length can be non-zero
        // while data is empty; the copy is made before the lock is taken.
        Event e{id, data && length > 0 ? std::string(static_cast<char*>(data), size_t(length)) : std::string(), length,
                GetTickCount()};
        std::lock_guard<std::mutex> g(self->lock_);
        self->events_.push_back(std::move(e));
        // Wakes every waitFor so each re-counts.
        self->cv_.notify_all();
    }
    // Returns a copy, so with and count work on snapshots and may miss events arriving afterwards.
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<Event> with(int id) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.id == id) out.push_back(e);
        return out;
    }
    size_t count(int id) const { return with(id).size(); }
    // Waits until at least n events with this id arrived.
    bool waitFor(int id, size_t n, int timeoutMs) const {
        std::unique_lock<std::mutex> g(lock_);
        // The predicate is re-checked on each notification; false means the timeout passed with
        // fewer than n.
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            size_t c = 0;
            for (auto& e : events_) c += e.id == id;
            return c >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
    }

private:
    // Mutable so the const readers can lock and wait.
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// Polls pred every 10 ms for up to timeoutMs.
inline bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Returns true as soon as pred holds; after the deadline it returns false without a last
    // check.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(10000);
    }
    return true;
}

inline tagCtrlThreadParam MakeParam(unsigned short port, unsigned short webPort, const std::string& user,
                                    const std::string& password) {
    tagCtrlThreadParam p;
    // Zeroing first lets the strncpy calls, bounded one short of each field, always leave a
    // terminator.
    std::memset(&p, 0, sizeof p);
    p.userId = 0x1122334455667788ULL;
    std::strcpy(p.ip, "127.0.0.1");
    p.port = port;
    std::strncpy(p.userName, user.c_str(), sizeof p.userName - 1);
    std::strncpy(p.password, password.c_str(), sizeof p.password - 1);
    p.accessMode = 1;
    p.webPort = webPort;
    return p;
}

// The virtual camera: binary channel with the control role, and its web server, whose
// "SERVERPUSH" connections are handed to the binary channel.
struct VirtualCamera {
    camsim::DeviceServer device;
    // Built on device, which is declared first and so already exists.
    camsim::ControlCamera control{device};
    camsim::WebServer web;

    explicit VirtualCamera(camsim::SwFlagRow row, const std::string& user = "admin", const std::string& pwd = "") {
        control.install();
        control.setCredentials(user, pwd);
        camsim::WebConfig cfg;
        cfg.user = user;
        cfg.password = pwd;
        cfg.swFlag = row;
        web.setConfig(cfg);
        web.setBinaryHandler([this](int fd) {
            // dup gives the device a descriptor of its own; if dup fails the connection is not
            // handed over.
            int mine = dup(fd);
            if (mine >= 0) device.adoptTcp(mine, std::string());
        });
    }
    // The web server is started only if the device started.
    bool start() { return device.start(0, true) && web.Start(); }
    ~VirtualCamera() {
        // The web server stops first, so no connection is handed to a device already stopped.
        web.Stop();
        device.stop();
    }
};
