#pragma once

#include "SockBase.h"
#include "UdtStartup.h"

#include <atomic>

// UDT (reliable streams over UDP) in blocking stream mode with a 10 ms receive time-out.
class CUDP : public CSockBase {
public:
    CUDP() = default;
    ~CUDP() override;

    int _createsocket() override;
    int _setsocketsomeopt() override;
    int _connect(const char* host, short port) override;
    int _connectQuit() override;
    int _send(const char* data, int len, int flags) override;
    int _recv(char* buf, int size, int flags) override;
    int _closesocket() override;
    int _waitRecv(int ms) override;

    int socketId() const { return udtSocket; }

private:
    int udtSocket = -1;  // -1 means none
    std::atomic<bool> quitConnect{false};
};
