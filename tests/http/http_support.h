// Loopback peers for the HTTP and HTTPS client tests: a scripted raw server, and one exchange
// through each client.
#pragma once

#include "support/loopback.h"

#include "http/HttpParser.h"
#include "http/HttpsParser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A server on 127.0.0.1 that runs `script` on its own thread for every connection it accepts.
// Destruction stops accepting, wakes scripts blocked on their descriptor and joins them.
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> script) : script_(std::move(script)) {
        fd_ = ListenLoopback(&port_);
        acceptor_ = std::thread([this] { run(); });
    }
    ~RawServer() {
        stop_ = true;
        acceptor_.join();
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        for (int fd : fds_) close(fd);
        close(fd_);
    }
    unsigned short port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    bool stopping() const { return stop_.load(); }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_++;
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { script_(fd); });
        }
    }

    std::function<void(int)> script_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> threads_;  // touched by the acceptor only until it has ended
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
};

// Reads a request header through its blank line (or until the peer stops).
inline std::string ReadHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head;
}

inline bool SendText(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// Waits until the peer closes or the server stops; at most about `ms`.
inline void HoldOpen(int fd, const RawServer* server, int ms = 10000) {
    char buf[256];
    for (int waited = 0; waited < ms && !(server && server->stopping()); waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
    }
}

struct HttpResult {
    int connect = 0, request = 0, response = 0;
    bool hasBody = false;
    std::string body;
    int length = 0;
    bool stillConnected = false;
};

// One GET through CHttpParser, the way the sessions make it.
inline HttpResult HttpGet(unsigned short port, const std::string& path, int idleWaits = 50) {
    HttpResult r;
    CHttpParser p;
    p.mallocSendData(500);
    std::string host = "127.0.0.1:" + std::to_string(port);
    p.setRequest(path.c_str(), "GET", host.c_str(), nullptr, nullptr);
    p.createHttpSocket();
    r.connect = p.httpConnect("127.0.0.1", short(port));
    if (r.connect != HTTP_SUCCESS) return r;
    r.request = p.httpRequest();
    if (p.IsConnected()) r.response = p.httpResponse(idleWaits);
    r.hasBody = p.GetContentData() != nullptr;
    r.length = p.GetContentLength();
    if (r.hasBody) r.body.assign(p.GetContentData(), size_t(p.GetContentLength()));
    r.stillConnected = p.IsConnected();
    return r;
}

struct HttpsResult {
    int connect = 0, request = 0, response = 0;
    bool hasContent = false;
    std::string content;
    std::string version;
};

inline HttpsResult HttpsGet(unsigned short port, const std::string& path, int budget = 300) {
    HttpsResult r;
    CHttpsParser p;
    std::string host = "127.0.0.1:" + std::to_string(port);
    p.setHttpsRequest(path.c_str(), "GET", host.c_str(), nullptr, nullptr);
    r.connect = p.createhttpsConnect("127.0.0.1", short(port));
    if (r.connect != HTTP_SUCCESS) return r;
    r.version = p.GetProtocolVersion();
    r.request = p.httpsRequest();
    if (r.request != HTTP_SUCCESS) return r;
    r.response = p.httpsResponse(budget);
    r.hasContent = p.httpsGetContentData() != nullptr;
    if (r.hasContent) r.content.assign(p.httpsGetContentData(), size_t(p.httpsGetContentLength()));
    return r;
}
