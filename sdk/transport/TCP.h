#pragma once

#include "SockBase.h"

#include <atomic>

// Plain TCP over a non-blocking IPv4 socket.
class CTCP : public CSockBase {
public:
    CTCP() = default;
    ~CTCP() override;

    int _createsocket() override;
    int _setsocketsomeopt() override;
    int _connect(const char* host, short port) override;
    int _connectQuit() override;
    int _send(const char* data, int len, int flags) override;
    int _recv(char* buf, int size, int flags) override;
    int _closesocket() override;
    int _waitRecv(int ms) override;

    int descriptor() const { return fd; }

private:
    // Waits up to ms for the events; 1 ready, 0 expired, -1 failed.
    int waitFor(short events, int ms) const;

    int fd = -1;  // -1 means none: 0 is a valid descriptor
    int timeoutMs = 10;
    std::atomic<bool> quitConnect{false};
};
