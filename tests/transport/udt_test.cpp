#include "transport/Udp.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct ConnectedUdt {
    UdtListener listener;
    CUDP client;
    UDTSOCKET server = UDT::INVALID_SOCK;
    ConnectedUdt() {
        EXPECT_EQ(client._createsocket(), 1);
        EXPECT_EQ(client._setsocketsomeopt(), 1);
        std::thread acceptor([&] { server = listener.accept(); });
        EXPECT_EQ(client._connect("127.0.0.1", short(listener.port())), 1);
        acceptor.join();
        EXPECT_NE(server, UDT::INVALID_SOCK);
    }
    ~ConnectedUdt() {
        if (server != UDT::INVALID_SOCK) UDT::close(server);
    }
};

TEST(Udt, ConnectsToALibudtServerAndCarriesBytesBothWays) {
    ConnectedUdt link;
    const char msg[] = "hello over udt";
    EXPECT_EQ(link.client._send(msg, sizeof msg, 0), int(sizeof msg));
    char buf[64] = {};
    int got = 0;
    while (got < int(sizeof msg)) {
        int n = UDT::recv(link.server, buf + got, int(sizeof buf) - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_STREQ(buf, msg);

    ASSERT_EQ(UDT::send(link.server, "pong", 4, 0), 4);
    int n = 0;
    for (int i = 0; i < 300 && n == 0; ++i) n = link.client._recv(buf, sizeof buf, 0);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
}

TEST(Udt, IdleReceiveIsNothingYetNotABrokenLink) {
    ConnectedUdt link;
    char buf[64];
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(link.client._recv(buf, sizeof buf, 0), 0);
        EXPECT_GE(SecondsSince(t0), 0.005);
    }
}

TEST(Udt, PeerCloseIsABrokenConnection) {
    ConnectedUdt link;
    UDT::close(link.server);
    link.server = UDT::INVALID_SOCK;
    char buf[64];
    int r = 0;
    auto t0 = Clock::now();
    while (r == 0 && SecondsSince(t0) < 30) r = link.client._recv(buf, sizeof buf, 0);
    EXPECT_EQ(r, -1);
}

TEST(Udt, WaitingForBytesReturnsWhenTheyComeAndLeavesThemToReceive) {
    ConnectedUdt link;
    auto t0 = Clock::now();
    EXPECT_EQ(link.client._waitRecv(30), 0);
    EXPECT_GE(SecondsSince(t0), 0.025);
    std::thread writer([&] {
        usleep(50 * 1000);
        ASSERT_EQ(UDT::send(link.server, "xyz", 3, 0), 3);
    });
    t0 = Clock::now();
    EXPECT_EQ(link.client._waitRecv(10000), 1);
    EXPECT_LT(SecondsSince(t0), 5.0);
    writer.join();
    char buf[16];
    ASSERT_EQ(link.client._recv(buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    UDT::close(link.server);
    link.server = UDT::INVALID_SOCK;
    int r = 0;
    for (t0 = Clock::now(); r == 0 && SecondsSince(t0) < 30;)
        if (link.client._waitRecv(100) == 1) r = link.client._recv(buf, sizeof buf, 0);
    EXPECT_EQ(r, -1);
}

TEST(Udt, UnansweredConnectFailsWithMinusTwo) {
    SilentUdpPort silent;
    CUDP c;
    c._createsocket();
    c._setsocketsomeopt();
    auto t0 = Clock::now();
    EXPECT_EQ(c._connect("127.0.0.1", short(silent.port())), -2);
    EXPECT_LT(SecondsSince(t0), 60.0);
}

TEST(Udt, UnresolvableHostIsMinusOne) {
    CUDP c;
    c._createsocket();
    EXPECT_EQ(c._connect("no such host!", 80), -1);
}

TEST(Udt, ConnectQuitFromAnotherThreadAbortsPromptly) {
    SilentUdpPort silent;
    CUDP c;
    c._createsocket();
    c._setsocketsomeopt();
    std::atomic<int> result{1000};
    std::atomic<int64_t> endedNs{0};
    std::thread worker([&] {
        result = c._connect("127.0.0.1", short(silent.port()));
        endedNs = Clock::now().time_since_epoch().count();
    });
    usleep(300 * 1000);
    auto quitAt = Clock::now();
    c._connectQuit();
    worker.join();
    EXPECT_EQ(result.load(), -4);
    double afterQuit = std::chrono::duration<double>(Clock::time_point(Clock::duration(endedNs.load())) - quitAt).count();
    EXPECT_LT(afterQuit, 1.0);
    // The object is usable again after an aborted connect.
    UdtListener l;
    c._createsocket();
    c._setsocketsomeopt();
    UDTSOCKET accepted = UDT::INVALID_SOCK;
    std::thread acceptor([&] { accepted = l.accept(); });
    EXPECT_EQ(c._connect("127.0.0.1", short(l.port())), 1);
    acceptor.join();
    UDT::close(accepted);
}

TEST(Udt, CloseIsIdempotent) {
    CUDP c;
    EXPECT_EQ(c._closesocket(), 1);
    c._createsocket();
    EXPECT_EQ(c._closesocket(), 1);
    EXPECT_EQ(c._closesocket(), 1);
    EXPECT_EQ(c.socketId(), -1);
}

}  // namespace
