#include "Search.h"

#include <kestrova/vllog.h>
#include "runtime/wire.h"
#include "transport/Worker.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHeadSize = sizeof(MSG_HDR);
constexpr int kMaxBuffered = 999;
// Past this many senders in one search the oldest bytes are forgotten; a LAN has far fewer cameras.
constexpr size_t kMaxSenders = 256;
constexpr int kRepeatMs = 5000;

bool acceptedLength(uint32_t n) { return n == 106 || n == 98 || n == 65; }

// A real header has operation 0 or 1 and nine zero bytes; anything else that happens to start
// with the magic is garbage to step over.
bool plausibleHeader(const char* h) {
    uint16_t op = ReadLE16(h + 4);
    if (op > 1) return false;
    for (int i = 6; i < 15; ++i)
        if (h[i] != 0) return false;
    return true;
}

}  // namespace

CDevSearch::CDevSearch() { setTarget("255.255.255.255", kSearchPort); }

CDevSearch::~CDevSearch() { StopSearch(); }

bool CDevSearch::setTarget(const char* dottedIp, unsigned short port) {
    // A mistyped address must not turn into a broadcast on the LAN.
    in_addr addr{};
    if (!dottedIp || inet_pton(AF_INET, dottedIp, &addr) != 1) return false;
    target = sockaddr_in{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr = addr;
    return true;
}

void CDevSearch::StartSearch(VlSearchCallback cb, void* user, int durationMs, bool rep) {
    if (thread.handle() && thread.threadState()) return;  // one search per object
    callback = cb;
    userData = user;
    duration = durationMs;
    repeat = rep;
    StartWorkerThread(thread, &CDevSearch::threadMain, this, nullptr);
}

void CDevSearch::StopSearch() {
    // Wait also for a search that has ended by itself: until its thread has marked itself
    // ended, it may still be writing into this object.
    if (!thread.handle()) return;
    thread.postThreadMessage(1001, 0, 0);
    thread.waitForSingleObject(5000);
    thread.terminateThread(0);
    thread.closeHandle();
}

void CDevSearch::BuildRequest(unsigned char out[kRequestSize]) {
    std::memset(out, 0, kRequestSize);
    std::memcpy(out, "MO_I", 4);
    WriteLE16(out + 4, 0);
    WriteLE32(out + 15, 4);
    WriteLE32(out + 19, 4);
    out[26] = 1;
}

void* CDevSearch::threadMain(void* arg) {
    auto* self = static_cast<CDevSearch*>(arg);
    self->run();
    self->thread.ReleseThread();
    return nullptr;
}

bool CDevSearch::openSocket() {
    closeSocket();
    pending.clear();
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        closeSocket();
        return false;
    }
    return true;
}

void CDevSearch::closeSocket() {
    if (sock >= 0) close(sock);
    sock = -1;
}

int CDevSearch::deliver(const char* body, int len) {
    if (!callback) return 0;
    // The body is handed over with one zero byte after it, so that a name at its end is
    // terminated whatever the camera sent.
    char copy[128];
    std::memcpy(copy, body, static_cast<size_t>(len));
    copy[len] = 0;
    std::lock_guard<std::mutex> g(callbackLock);
    return callback(1, copy, len, userData);
}

int CDevSearch::ParseDatagram(const sockaddr_in& from, const char* data, int len) {
    if (!data || len <= 0) return 0;
    auto key = std::make_pair(static_cast<uint32_t>(from.sin_addr.s_addr), static_cast<uint16_t>(from.sin_port));
    if (pending.size() >= kMaxSenders && !pending.count(key)) pending.erase(pending.begin());
    std::string& buf = pending[key];
    if (buf.size() + static_cast<size_t>(len) > static_cast<size_t>(kMaxBuffered)) {
        // What cannot be framed within the bound is stale: start again from this datagram.
        buf.clear();
        if (len > kMaxBuffered) return 0;
    }
    buf.append(data, static_cast<size_t>(len));
    size_t at = 0;
    int rc = 0;
    while (buf.size() - at >= static_cast<size_t>(kHeadSize) + 1) {
        const char* h = buf.data() + at;
        if (std::memcmp(h, "MO_I", 4) != 0 || !plausibleHeader(h)) {
            ++at;
            continue;
        }
        uint32_t bodyLen = ReadLE32(h + 15);
        if (bodyLen > static_cast<uint32_t>(kMaxBuffered - kHeadSize)) {
            ++at;  // no real datagram is that long: resynchronise
            continue;
        }
        if (buf.size() - at < kHeadSize + bodyLen) break;
        uint16_t op = ReadLE16(h + 4);
        if (op == 1 && acceptedLength(bodyLen) && deliver(h + kHeadSize, static_cast<int>(bodyLen)) == -4) {
            rc = -4;
            at += kHeadSize + bodyLen;
            break;
        }
        at += kHeadSize + bodyLen;
    }
    buf.erase(0, at);
    return rc;
}

void CDevSearch::run() {
    unsigned char request[kRequestSize];
    BuildRequest(request);
    auto progress = [this](int remaining) {
        if (callback) callback(100, nullptr, remaining, userData);
    };
    if (!openSocket()) {
        vl_log("Create Broadcast sock error!\n");
        progress(0);
        return;
    }
    auto send = [&] {
        sendto(sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    };
    // Once now, or in repeat mode every 5 s from the start (the first about 5 s in). A search of
    // no duration asks nobody.
    auto begin = [&] {
        if (!repeat && duration > 0) send();
    };
    begin();
    int64_t start = GetTickCount(), lastSend = start;
    char datagram[1500];
    for (;;) {
        int64_t elapsed = std::llabs(GetTickCount() - start);
        if (elapsed >= duration) break;
        MSG m;
        while (thread.peekMessage(&m))
            if (m.id == 1001) {
                closeSocket();
                return;
            }
        progress(static_cast<int>(duration - elapsed));
        if (repeat && GetTickCount() - lastSend > kRepeatMs) {
            send();
            lastSend = GetTickCount();
        }
        bool broken = false;
        for (int i = 0; i < 100; ++i) {
            pollfd p{sock, POLLIN, 0};
            int ready = poll(&p, 1, 10);
            if (ready == 0) break;
            if (ready < 0) {
                if (errno == EINTR) continue;
                broken = true;
                break;
            }
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sock, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                broken = true;
                break;
            }
            // An empty datagram is somebody's noise, not a reason to start over.
            if (n == 0) continue;
            vl_log("Recv Data: %d!\n", static_cast<int>(n));
            if (ParseDatagram(from, datagram, static_cast<int>(n)) == -4) {
                closeSocket();
                return;
            }
        }
        if (broken) {
            if (!openSocket()) {
                vl_log("Create Broadcast sock error!\n");
                progress(0);
                return;
            }
            begin();
            start = lastSend = GetTickCount();
            continue;
        }
        usleep(10 * 1000);
    }
    closeSocket();
    progress(0);
}
