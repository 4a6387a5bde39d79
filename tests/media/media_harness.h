// What the media tests share: real H.264 made by ffmpeg/libx264 at test time, a virtual camera
// with its media role, a probe answer for encrypted cameras, and a sink that records every
// callback of a session with its arrival time.
#pragma once

#include "support/loopback.h"

#include "DeviceServer.h"
#include "MediaRole.h"
#include "h264/Client.h"
#include "runtime/thread.h"
#include "runtime/wire.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Access units of two test-pattern encodings (320x180 and 240x136, 25 fps), every key unit
// beginning with its parameter sets. Made once per test program.
struct H264Fixture {
    // Each element is one access unit as split from the encoder's output.
    std::vector<std::string> small;  // 320x180, 2 s
    std::vector<std::string> other;  // 240x136, 1 s
    static const H264Fixture& get();
};

// Returns an empty string when the file cannot be opened, and reads in 64 KiB chunks until fread
// returns 0.
inline std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string out;
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The encodes run once, on the first call, through a function-local static. The directory is also
// static, so the files outlive the call. If ffmpeg fails, the vectors come back empty, which
// Live::SetUp asserts against.
inline const H264Fixture& H264Fixture::get() {
    static H264Fixture fx = [] {
        H264Fixture f;
        static TempDir dir;
        auto encode = [&](const char* size, int seconds, const std::string& name) {
            // testsrc at 25 fps with -g 25 gives a key frame at least every 25 frames. -bf 0
            // removes B-frames, and repeat-headers=1 repeats the parameter sets before each key
            // frame.
            std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::string(size) +
                              ":rate=25 -t " + std::to_string(seconds) +
                              " -c:v libx264 -preset ultrafast -threads 1 -g 25 -bf 0 -x264-params repeat-headers=1"
                              " -pix_fmt yuv420p -f h264 " + dir.file(name) + " 2>&1";
            RunCommand(cmd);
            return camsim::SplitAccessUnits(ReadFile(dir.file(name)));
        };
        f.small = encode("320x180", 2, "small.h264");
        f.other = encode("240x136", 1, "other.h264");
        return f;
    }();
    return fx;
}

// Answers the capability probe with "encryption on" (or whatever body it is given).
class ProbeServer {
public:
    explicit ProbeServer(std::string body = "<CGI_Result><result>0</result><flag>10</flag></CGI_Result>")
        : body_(std::move(body)) {
        fd_ = ListenLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    // The run loop polls with a 10 ms timeout, so it sees stop_ soon after it is set and the join
    // does not hang.
    ~ProbeServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    unsigned short port() const { return port_; }
    int requests() const { return requests_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            // The request is read until the blank line ending its headers, the peer closes, or 200
            // polls of 10 ms pass. Its content is never checked; only the count is kept.
            for (int i = 0; i < 200 && req.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 10) <= 0) continue;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            ++requests_;
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE. Shutting down
            // the write side before close ends the body for a reader that ignores Content-Length.
            send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            usleep(20 * 1000);
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A port nobody listens on: the probe over HTTP then finds no body and the session stays plain.
inline unsigned short UnusedPort() {
    // Binding port 0 makes the kernel assign a free loopback port. The socket is closed before
    // returning, so the port is free but unreserved.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Connection parameters of a camera that is not there: both ports unused on loopback.
inline tagCtrlThreadParam NobodyListens() {
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    p.port = UnusedPort();
    // Two separate calls give the command port and the web port their own unused ports.
    p.webPort = UnusedPort();
    return p;
}

struct Event {
    int id, status, arg;
    int64_t at;
};

struct Frame {
    int type;
    std::string bytes;
    uint64_t stamp;
    uint32_t keyFrame, frameRate, bitRate;
    uint64_t keyFlag;
    int channel;
    int64_t at;
    // Number of frames the client still had queued when this one was delivered; 0 when the sink
    // has no client.
    size_t queuedAtDelivery;
};

class Sink {
public:
    static void onMsg(int id, void* data, void* user, int arg) {
        auto* s = static_cast<Sink*>(user);
        // The message data is always read as an int and stored as the status.
        int status = *static_cast<int*>(data);
        std::lock_guard<std::mutex> g(s->lock_);
        s->events_.push_back({id, status, arg, GetTickCount()});
        s->cv_.notify_all();
    }
    static void onFrame(int type, FRAME_HEAD* f, void* user, int channel) {
        auto* s = static_cast<Sink*>(user);
        // The hook and the queue query run before lock_ is taken, so neither runs while the sink
        // is locked.
        if (s->beforeFrame) s->beforeFrame(*f);
        size_t queued = s->client ? s->client->queuedFrames() : 0;
        std::lock_guard<std::mutex> g(s->lock_);
        s->frames_.push_back({type, std::string(reinterpret_cast<char*>(f->frame), f->length), f->stamp, f->keyFrame,
                              f->frameRate, f->bitRate, f->keyFlag, channel, GetTickCount(), queued});
        s->cv_.notify_all();
    }

    // Both accessors return copies under the lock, so callers can iterate while callbacks keep
    // appending.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    std::vector<Frame> videos() {
        std::vector<Frame> v;
        for (auto& f : frames())
            if (f.type == FRAME_TYPE_VIDEO) v.push_back(f);
        return v;
    }
    size_t count(int id, int status = -1) {
        size_t n = 0;
        // A negative status matches every status of that id; the bool comparison adds 0 or 1.
        for (auto& e : events()) n += e.id == id && (status < 0 || e.status == status);
        return n;
    }
    bool has(int id, int status = -1) { return count(id, status) > 0; }
    bool waitFor(const std::function<bool()>& pred, int ms) {
        std::unique_lock<std::mutex> g(lock_);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            // The predicate runs unlocked because predicates call events() or frames(), which take
            // lock_ themselves. After the deadline, it gets one last check.
            g.unlock();
            bool ok = pred();
            g.lock();
            if (ok) return true;
            if (std::chrono::steady_clock::now() >= end) {
                g.unlock();
                return pred();
            }
            // Woken by every callback, and every 20 ms for conditions no callback announces.
            cv_.wait_until(g, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
    }
    bool waitEvent(int id, int status, int ms) {
        return waitFor([&] { return has(id, status); }, ms);
    }
    bool waitVideos(size_t n, int ms) {
        return waitFor([&] { return videos().size() >= n; }, ms);
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
        frames_.clear();
    }

    // Set by Session before its thread starts, so onFrame can ask for the queue depth.
    CClient* client = nullptr;
    std::function<void(const FRAME_HEAD&)> beforeFrame;

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<Frame> frames_;
};

// A camera on loopback with the media role, and the connection record a session reads.
struct Camera {
    // Shared with the role factory, so the tests read and configure the same state the camera's
    // connections use.
    std::shared_ptr<camsim::MediaState> state = std::make_shared<camsim::MediaState>();
    camsim::DeviceServer server;
    tagCtrlThreadParam param{};

    explicit Camera(bool withUdt = true) {
        server.setRoleFactory(camsim::MediaRoleFactory(state));
        server.start(0, withUdt);
        std::strcpy(param.ip, "127.0.0.1");
        param.port = server.port();
        std::strcpy(param.userName, "admin");
        std::strcpy(param.password, "secret");
        param.userId = 0x1122334455667788ull;
        param.accessMode = 1;
        // The web port points at a port nobody listens on, so sessions stay plain unless a test
        // sets a ProbeServer's port.
        param.webPort = UnusedPort();
    }
    void configure(const std::function<void(camsim::MediaConfig&)>& edit) {
        // Read-modify-write: the edit applies to a copy, which then replaces the whole config.
        auto c = state->config();
        edit(c);
        state->setConfig(c);
    }
};

constexpr int kPlaybackQueueConfig = 50 * 65536 + 500;

// A started session over TCP (udt false) or UDT, closed and freed at the end of the scope.
struct Session {
    std::unique_ptr<CClient> client;
    Session(Camera& cam, Sink& sink, const char* url, int queueConfig, int channelConfig, bool udt = false,
            bool https = false) {
        client = std::make_unique<CClient>(url, &cam.param, queueConfig, &Sink::onMsg, &Sink::onFrame, &sink,
                                           channelConfig);
        // The sink learns its client before StartThread, so the first frame callback can already
        // query it.
        sink.client = client.get();
        client->SetHttpsFlg(https);
        client->CreateSock(udt ? 1 : 0);
        client->StartThread();
    }
    ~Session() {
        // The client's thread is closed before unique_ptr frees the client. A Session must
        // therefore end before the Sink and Camera it was given.
        if (client) client->CloseThread();
    }
};
