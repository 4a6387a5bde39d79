#include "transport/TCP.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct ConnectedTcp {
    TcpListener listener;
    CTCP client;
    int server = -1;
    ConnectedTcp() {
        EXPECT_GE(client._createsocket(), 0);
        EXPECT_EQ(client._setsocketsomeopt(), 1);
        EXPECT_EQ(client._connect("127.0.0.1", short(listener.port())), 1);
        server = listener.accept();
        EXPECT_GE(server, 0);
    }
    ~ConnectedTcp() {
        if (server >= 0) close(server);
    }
};

// A listener whose accept queue is full: further connects get no answer at all.
struct FullBacklog {
    TcpListener listener{0};
    int filler = TcpConnectBlocking(listener.port());
    ~FullBacklog() {
        if (filler >= 0) close(filler);
    }
};

TEST(Tcp, ConnectsByAddressAndByName) {
    TcpListener l;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        CTCP c;
        ASSERT_GE(c._createsocket(), 0);
        c._setsocketsomeopt();
        EXPECT_EQ(c._connect(host, short(l.port())), 1) << host;
        int s = l.accept();
        EXPECT_GE(s, 0);
        close(s);
    }
}

TEST(Tcp, RefusedConnectFailsAtOnceAndClosesTheSocket) {
    CTCP c;
    c._createsocket();
    c._setsocketsomeopt();
    auto t0 = Clock::now();
    EXPECT_EQ(c._connect("127.0.0.1", short(ClosedTcpPort())), -1);
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_EQ(c.descriptor(), -1);
}

TEST(Tcp, HostTextThatIsNoHostIsRefusedWithoutAnAttempt) {
    for (const char* host : {"", "no such host!", "1.2.3.4; rm", "%s%s%s"}) {
        CTCP c;
        c._createsocket();
        c._setsocketsomeopt();
        EXPECT_EQ(c._connect(host, 80), -1) << host;
    }
}

TEST(Tcp, UnansweredConnectGivesUpAfterAboutThreeSeconds) {
    FullBacklog peer;
    ASSERT_GE(peer.filler, 0);
    CTCP c;
    c._createsocket();
    c._setsocketsomeopt();
    auto t0 = Clock::now();
    EXPECT_EQ(c._connect("127.0.0.1", short(peer.listener.port())), -1);
    double took = SecondsSince(t0);
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 60.0);
    EXPECT_EQ(c.descriptor(), -1);
}

TEST(Tcp, ConnectQuitFromAnotherThreadAbortsWithinOneWait) {
    FullBacklog peer;
    ASSERT_GE(peer.filler, 0);
    CTCP c;
    c._createsocket();
    c._setsocketsomeopt();
    std::atomic<int> result{1000};
    std::atomic<int64_t> endedNs{0};
    std::thread worker([&] {
        result = c._connect("127.0.0.1", short(peer.listener.port()));
        endedNs = Clock::now().time_since_epoch().count();
    });
    usleep(300 * 1000);
    auto quitAt = Clock::now();
    EXPECT_EQ(c._connectQuit(), 0);
    worker.join();
    EXPECT_EQ(result.load(), -4);
    double afterQuit = std::chrono::duration<double>(Clock::time_point(Clock::duration(endedNs.load())) - quitAt).count();
    EXPECT_LT(afterQuit, 1.0);
}

TEST(Tcp, IdleReceiveReturnsNothingAfterItsWaitAndPeerCloseIsMinusThree) {
    ConnectedTcp link;
    char buf[64];
    auto t0 = Clock::now();
    EXPECT_EQ(link.client._recv(buf, sizeof buf, 0), 0);
    EXPECT_GE(SecondsSince(t0), 0.005);

    ASSERT_EQ(write(link.server, "abc", 3), 3);
    int n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) n = link.client._recv(buf, sizeof buf, 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    close(link.server);
    link.server = -1;
    int r = 0;
    for (int i = 0; i < 100 && r == 0; ++i) r = link.client._recv(buf, sizeof buf, 0);
    EXPECT_EQ(r, -3);
}

TEST(Tcp, WaitingForBytesReturnsWhenTheyComeAndLeavesThemToReceive) {
    ConnectedTcp link;
    // Nothing comes: the whole wait passes.
    auto t0 = Clock::now();
    EXPECT_EQ(link.client._waitRecv(30), 0);
    EXPECT_GE(SecondsSince(t0), 0.025);
    // Bytes arriving during a long wait end it; they are still there for _recv.
    std::thread writer([&] {
        usleep(50 * 1000);
        ASSERT_EQ(write(link.server, "xyz", 3), 3);
    });
    t0 = Clock::now();
    EXPECT_EQ(link.client._waitRecv(10000), 1);
    EXPECT_LT(SecondsSince(t0), 5.0);
    writer.join();
    char buf[16];
    ASSERT_EQ(link.client._recv(buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    // The peer's close is something to say too: _recv tells what.
    close(link.server);
    link.server = -1;
    EXPECT_EQ(link.client._waitRecv(10000), 1);
    EXPECT_EQ(link.client._recv(buf, sizeof buf, 0), -3);
}

TEST(Tcp, SendToAPeerThatHasGoneIsAnErrorNotASignal) {
    ConnectedTcp link;
    close(link.server);
    link.server = -1;
    std::string block(65536, 'x');
    int r = 1;
    for (int i = 0; i < 200 && r >= 0; ++i) r = link.client._send(block.data(), int(block.size()), 0);
    EXPECT_EQ(r, -1);
}

TEST(Tcp, CloseIsIdempotentAndTheObjectCanBeReused) {
    TcpListener l;
    CTCP c;
    EXPECT_EQ(c._closesocket(), 1);
    for (int round = 0; round < 3; ++round) {
        ASSERT_GE(c._createsocket(), 0);
        c._setsocketsomeopt();
        EXPECT_EQ(c._connect("127.0.0.1", short(l.port())), 1);
        int s = l.accept();
        close(s);
        EXPECT_EQ(c._closesocket(), 1);
        EXPECT_EQ(c._closesocket(), 1);
        EXPECT_EQ(c.descriptor(), -1);
    }
}

}  // namespace
