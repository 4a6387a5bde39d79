#include "Udp.h"

#include <netinet/in.h>
#include <udt/udt.h>
#include <unistd.h>

#include <vector>

namespace {
constexpr int kWaitMs = 10;
// Same budget as the TCP connect: about 3 s of 10 ms waits.
constexpr int kConnectWaits = 302;
}  // namespace

CUDP::~CUDP() { _closesocket(); }

int CUDP::_createsocket() {
    UdtStartupOnce();
    _closesocket();
    udtSocket = UDT::socket(AF_INET, SOCK_STREAM, 0);
    quitConnect = false;
    return 1;
}

int CUDP::_setsocketsomeopt() {
    if (udtSocket < 0) return 1;
    int timeout = kWaitMs;
    UDT::setsockopt(udtSocket, 0, UDT_RCVTIMEO, &timeout, sizeof timeout);
    // A peer that stops reading must not hold a sender forever: sends wait 10 ms as over TCP.
    UDT::setsockopt(udtSocket, 0, UDT_SNDTIMEO, &timeout, sizeof timeout);
    linger lg{1, 0};
    UDT::setsockopt(udtSocket, 0, UDT_LINGER, &lg, sizeof lg);
    return 1;
}

int CUDP::_connect(const char* host, short port) {
    unsigned int addr = 0;
    if (!ResolveHostIPv4(host, &addr)) return VL_TRANSPORT_ERROR;
    if (udtSocket < 0) return VL_TRANSPORT_GAVE_UP;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = addr;

    // libudt cannot cut a blocking connect short, so connect without blocking and poll the
    // socket's state against our own quit flag.
    bool block = false;
    UDT::setsockopt(udtSocket, 0, UDT_RCVSYN, &block, sizeof block);
    if (UDT::connect(udtSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == UDT::ERROR) return VL_TRANSPORT_GAVE_UP;
    for (int i = 0; i < kConnectWaits; ++i) {
        if (quitConnect) return VL_TRANSPORT_STOPPED;
        UDTSTATUS st = UDT::getsockstate(udtSocket);
        if (st == CONNECTED) {
            block = true;
            UDT::setsockopt(udtSocket, 0, UDT_RCVSYN, &block, sizeof block);
            return VL_TRANSPORT_OK;
        }
        if (st != CONNECTING && st != OPENED && st != INIT) return VL_TRANSPORT_GAVE_UP;
        usleep(kWaitMs * 1000);
    }
    return quitConnect ? VL_TRANSPORT_STOPPED : VL_TRANSPORT_GAVE_UP;
}

int CUDP::_connectQuit() {
    quitConnect = true;
    return 0;
}

int CUDP::_send(const char* data, int len, int flags) {
    if (udtSocket < 0) return VL_TRANSPORT_ERROR;
    int n = UDT::send(udtSocket, data, len, flags);
    if (n == UDT::ERROR) {
        int code = UDT::getlasterror().getErrorCode();
        return (code == UDT::ERRORINFO::ETIMEOUT || code == UDT::ERRORINFO::EASYNCSND) ? VL_TRANSPORT_IDLE : VL_TRANSPORT_ERROR;
    }
    return n;
}

int CUDP::_recv(char* buf, int size, int flags) {
    if (udtSocket < 0) return VL_TRANSPORT_ERROR;
    int n = UDT::recv(udtSocket, buf, size, flags);
    if (n == UDT::ERROR) {
        // An idle receive ends with a time-out: nothing yet, not a broken link.
        int code = UDT::getlasterror().getErrorCode();
        return (code == UDT::ERRORINFO::ETIMEOUT || code == UDT::ERRORINFO::EASYNCRCV) ? VL_TRANSPORT_IDLE : VL_TRANSPORT_ERROR;
    }
    return n;
}

int CUDP::_waitRecv(int ms) {
    if (udtSocket < 0) return VL_TRANSPORT_ERROR;
    std::vector<UDTSOCKET> fds{udtSocket}, readable, broken;
    // libudt wakes the wait as packets arrive; a broken socket counts as "something to say".
    int n = UDT::selectEx(fds, &readable, nullptr, &broken, ms);
    return n != 0 ? 1 : 0;
}

int CUDP::_closesocket() {
    if (udtSocket >= 0) {
        UDT::close(udtSocket);
        udtSocket = -1;
    }
    return 1;
}
