#include "TCP.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
// 302 waits of 10 ms: about 3 s for a peer that does not answer.
constexpr int kConnectWaits = 302;
}  // namespace

CTCP::~CTCP() { _closesocket(); }

int CTCP::_createsocket() {
    _closesocket();
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    quitConnect = false;
    return fd;
}

int CTCP::_setsocketsomeopt() {
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return 1;
}

int CTCP::waitFor(short events, int ms) const {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

int CTCP::_connect(const char* host, short port) {
    unsigned int addr = 0;
    if (!ResolveHostIPv4(host, &addr)) return VL_TRANSPORT_ERROR;
    if (fd < 0) return VL_TRANSPORT_ERROR;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = addr;
    timeoutMs = 10;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return VL_TRANSPORT_OK;
    if (errno != EINPROGRESS && errno != EINTR) {
        _closesocket();
        return VL_TRANSPORT_ERROR;
    }
    if (quitConnect) return VL_TRANSPORT_STOPPED;
    for (int i = 0; i < kConnectWaits; ++i) {
        int ready = waitFor(POLLOUT, timeoutMs);
        if (ready > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return VL_TRANSPORT_OK;
            break;  // refused or failed: give up at once
        }
        if (ready < 0) break;
        if (quitConnect) return VL_TRANSPORT_STOPPED;
    }
    _closesocket();
    return VL_TRANSPORT_ERROR;
}

int CTCP::_connectQuit() {
    quitConnect = true;
    return 0;
}

int CTCP::_send(const char* data, int len, int flags) {
    if (fd < 0) return VL_TRANSPORT_ERROR;
    if (len <= 0) return VL_TRANSPORT_IDLE;
    int ready = waitFor(POLLOUT, timeoutMs);
    if (ready < 0) return VL_TRANSPORT_ERROR;
    if (ready == 0) return VL_TRANSPORT_IDLE;
    ssize_t n = send(fd, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? VL_TRANSPORT_IDLE : VL_TRANSPORT_ERROR;
    // Sending right after receiving makes the kernel hold back its acknowledgements, waiting to
    // ride on our next request (up to 40 ms). A camera whose sends wait for those (Nagle) would
    // then hold its next frame back as long: acknowledge what arrives at once instead.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    return static_cast<int>(n);
}

int CTCP::_recv(char* buf, int size, int /*flags*/) {
    if (fd < 0) return VL_TRANSPORT_ERROR;
    if (size <= 0) return VL_TRANSPORT_IDLE;
    int ready = waitFor(POLLIN, timeoutMs);
    if (ready < 0) return VL_TRANSPORT_ERROR;
    if (ready == 0) return VL_TRANSPORT_IDLE;
    ssize_t n = recv(fd, buf, static_cast<size_t>(size), 0);
    if (n == 0) return VL_TRANSPORT_CLOSED;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? VL_TRANSPORT_IDLE : VL_TRANSPORT_ERROR;
    return static_cast<int>(n);
}

int CTCP::_waitRecv(int ms) {
    if (fd < 0) return VL_TRANSPORT_ERROR;
    int ready = waitFor(POLLIN, ms);
    return ready != 0 ? 1 : 0;
}

int CTCP::_closesocket() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    return 1;
}
