// Loopback peers for the transport tests: a TCP listener, a port nobody listens on, and a libudt
// server on the far side. Everything binds to 127.0.0.1 on a port the kernel chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "transport/Udp.h"

#include <udt/udt.h>
#include <unistd.h>

#include <chrono>
#include <string>

inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline sockaddr_in LoopbackAddr(unsigned short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A listening TCP socket on 127.0.0.1 at a port the kernel chooses, written to *port.
inline int ListenLoopback(unsigned short* port, int backlog = 16) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = LoopbackAddr(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, backlog);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

class TcpListener {
public:
    explicit TcpListener(int backlog = 16) { fd_ = ListenLoopback(&port_, backlog); }
    ~TcpListener() { close(fd_); }
    unsigned short port() const { return port_; }
    // Blocks until a client is queued; returns its descriptor (the caller closes it).
    int accept() { return ::accept(fd_, nullptr, nullptr); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// A port that was just free: connecting to it is refused at once.
inline unsigned short ClosedTcpPort() {
    TcpListener l;
    return l.port();
}

// A blocking TCP client for the peer side of a test.
inline int TcpConnectBlocking(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = LoopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A libudt stream listener on loopback.
class UdtListener {
public:
    UdtListener() {
        UdtStartupOnce();
        sock_ = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = LoopbackAddr(0);
        UDT::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int len = sizeof sa;
        UDT::getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        UDT::listen(sock_, 8);
    }
    ~UdtListener() { UDT::close(sock_); }
    unsigned short port() const { return port_; }
    UDTSOCKET accept() {
        sockaddr_in peer{};
        int len = sizeof peer;
        return UDT::accept(sock_, reinterpret_cast<sockaddr*>(&peer), &len);
    }

private:
    UDTSOCKET sock_ = UDT::INVALID_SOCK;
    unsigned short port_ = 0;
};

// A UDP port with a socket bound to it that never answers: a UDT connect there gets no reply.
class SilentUdpPort {
public:
    SilentUdpPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = LoopbackAddr(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~SilentUdpPort() { close(fd_); }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};
