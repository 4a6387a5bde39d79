/*
 * Answers discovery datagrams on a UDP socket from its own thread. start binds the socket and
 * launches run, which polls every 10 ms and accepts only datagrams of at least 23 bytes that start
 * with "MO_I" and carry 0 at offset 4. For each one, run logs the arrival time and replies to the
 * sender in the form chosen by setAnswer. body_ sits under lock_, so setIdentity and setBodyBytes
 * can change it while the thread answers.
 */
#include "SearchResponder.h"

#include "runtime/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace camsim {

bool SearchResponder::start(const char* ip, unsigned short port) {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return false;
    int one = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(sock_);
        sock_ = -1;
        return false;
    }
    socklen_t len = sizeof sa;
    // With port 0 the system picks a free port, and getsockname reads it back so port() reports
    // the real one.
    getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    thread_ = std::thread(&SearchResponder::run, this);
    return true;
}

void SearchResponder::stop() {
    // run checks stopping_ at least every 10 ms through its poll timeout, so the join returns soon
    // after.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
}

void SearchResponder::setIdentity(const std::string& id, const std::string& name, int bodyLength) {
    std::lock_guard<std::mutex> g(lock_);
    // The body is replaced rather than resized, so bytes set earlier are zeroed; id fills at most
    // 13 bytes from offset 0 and name at most 21 bytes from offset 13.
    body_.assign(size_t(bodyLength), '\0');
    std::memcpy(&body_[0], id.data(), std::min(id.size(), size_t(13)));
    if (bodyLength > 34) std::memcpy(&body_[13], name.data(), std::min(name.size(), size_t(21)));
}

void SearchResponder::setBodyBytes(size_t offset, const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    if (offset >= body_.size()) return;
    // Bytes that would run past the end are dropped, and the body keeps its length: with a
    // 106-byte body, 10 bytes at offset 100 write only 6.
    body_.replace(offset, std::min(bytes.size(), body_.size() - offset), bytes.substr(0, body_.size() - offset));
}

std::string SearchResponder::body() const {
    std::lock_guard<std::mutex> g(lock_);
    return body_;
}

std::vector<int64_t> SearchResponder::requestTimes() const {
    std::lock_guard<std::mutex> g(lock_);
    return requestTimes_;
}

std::string SearchResponder::answerDatagram(int bodyLength) const {
    // The 23-byte header puts the value 1 at offset 4 through WriteLE16 and the body length at
    // offset 15 through WriteLE32; the body is then padded with zeros or cut to bodyLength.
    std::string d(23, '\0');
    std::memcpy(&d[0], "MO_I", 4);
    WriteLE16(&d[4], 1);
    WriteLE32(&d[15], uint32_t(bodyLength));
    std::string b = body();
    b.resize(size_t(bodyLength), '\0');
    return d + b;
}

void SearchResponder::run() {
    char buf[2048];
    while (!stopping_) {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 23 || std::memcmp(buf, "MO_I", 4) != 0 || ReadLE16(buf + 4) != 0) continue;
        {
            std::lock_guard<std::mutex> g(lock_);
            requestTimes_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
        }
        ++requests_;
        auto reply = [&](const std::string& d) {
            sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        };
        std::string a = answerDatagram(int(body().size()));
        switch (answer_.load()) {
            case SearchAnswer::Normal: reply(a); break;
            case SearchAnswer::Garbage: reply("xxMO_Ijunk" + a); break;
            case SearchAnswer::Split:
                // The first part is the 23-byte header and the first 7 body bytes; the second part
                // is the rest.
                reply(a.substr(0, 30));
                reply(a.substr(30));
                break;
            case SearchAnswer::Twice: reply(a + a); break;
            case SearchAnswer::EmptyFirst:
                reply(std::string());
                reply(a);
                break;
            // The header announces 80, and the body is padded or cut to 80 bytes whatever length
            // body_ has.
            case SearchAnswer::WrongLength: reply(answerDatagram(80)); break;
        }
    }
}

}  // namespace camsim
