// The camera's discovery service: answers "MO_I" requests with the camera's description.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camsim {

enum class SearchAnswer {
    Normal,      // one answer datagram
    Garbage,     // junk bytes before the answer, in the same datagram
    Split,       // the answer cut into two datagrams
    Twice,       // two answers in one datagram
    EmptyFirst,  // an empty datagram, then the answer
    WrongLength, // a body of 80 bytes, which no client accepts
};

class SearchResponder {
public:
    SearchResponder() = default;
    ~SearchResponder() { stop(); }
    SearchResponder(const SearchResponder&) = delete;
    SearchResponder& operator=(const SearchResponder&) = delete;

    // Binds ip:port (port 0: a free one) and answers until stop(). False when it cannot bind.
    bool start(const char* ip = "127.0.0.1", unsigned short port = 0);
    void stop();
    unsigned short port() const { return port_; }

    // The body sent: 106, 98 or 65 bytes; the camera's id and name are written at its start.
    void setIdentity(const std::string& id, const std::string& name, int bodyLength = 106);
    // Any other bytes of the body (address at 34, code page at 50, value at 52, port at 62, ...).
    void setBodyBytes(size_t offset, const std::string& bytes);
    void setAnswer(SearchAnswer a) { answer_ = a; }
    int requestsSeen() const { return requests_.load(); }
    // When each request arrived, in steady-clock milliseconds.
    std::vector<int64_t> requestTimes() const;
    std::string body() const;

private:
    void run();
    std::string answerDatagram(int bodyLength) const;

    int sock_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<SearchAnswer> answer_{SearchAnswer::Normal};
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    std::string body_ = std::string(106, '\0');
    std::vector<int64_t> requestTimes_;  // guarded by lock_
    std::thread thread_;
};

}  // namespace camsim
