// The channel over real sockets: whole messages out with retries, messages in through RecvData.
#include "support/loopback.h"
#include "support/vlra_test_channel.h"
#include "transport/TCP.h"
#include "transport/Udp.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A channel connected over TCP to a peer descriptor the test drives.
struct TcpChannel {
    TcpListener listener;
    VlraTestChannel ch;
    int peer = -1;
    explicit TcpChannel(int clientSndBuf = 0) {
        ch.CreateSock(0);
        CSockBase* s = ch.socket();
        s->_createsocket();
        s->_setsocketsomeopt();
        if (clientSndBuf) {
            int fd = static_cast<CTCP*>(s)->descriptor();
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &clientSndBuf, sizeof clientSndBuf);
        }
        EXPECT_EQ(s->_connect("127.0.0.1", short(listener.port())), 1);
        peer = listener.accept();
        if (clientSndBuf) setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &clientSndBuf, sizeof clientSndBuf);
    }
    ~TcpChannel() {
        if (peer >= 0) close(peer);
    }
    void peerSend(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Calls RecvData until it reports something other than "nothing for now" or time runs out.
    int recvUntil(size_t messages, double seconds = 20) {
        char chunk[CDataBase::kChunkSize];
        auto t0 = Clock::now();
        for (;;) {
            int counter = 0;
            int rc = ch.RecvData(chunk, counter);
            if (rc != 0 || ch.messages.size() >= messages || SecondsSince(t0) > seconds) return rc;
        }
    }
};

TEST(Channel, CreateSockMakesOneSocketOfAKnownKind) {
    VlraTestChannel ch;
    ch.CreateSock(7);
    EXPECT_EQ(ch.socket(), nullptr);
    ch.CreateSock(0);
    CSockBase* first = ch.socket();
    EXPECT_NE(dynamic_cast<CTCP*>(first), nullptr);
    ch.CreateSock(1);
    EXPECT_EQ(ch.socket(), first);
    ch.ReleaseSock();
    ch.CreateSock(1);
    EXPECT_NE(dynamic_cast<CUDP*>(ch.socket()), nullptr);
}

TEST(Channel, WithoutASocketSendingFailsAndEmptySendsSucceed) {
    VlraTestChannel ch;
    EXPECT_EQ(ch.SendCmdData("abc", 3, 100), -1);
    EXPECT_EQ(ch.SendCmdData("abc", 0, 100), 1);
    EXPECT_EQ(ch.SendCmdData(nullptr, -5, 100), 1);
    char chunk[CDataBase::kChunkSize];
    int counter = 0;
    EXPECT_EQ(ch.RecvData(chunk, counter), -1);
}

TEST(Channel, MessagesFromThePeerArriveInOrderThroughRecvData) {
    TcpChannel link;
    std::string stream;
    for (int i = 0; i < 50; ++i) stream += VlraBytes(200 + i, std::string(size_t(i * 97), char('A' + i % 26)));
    std::thread writer([&] { link.peerSend(stream); });
    EXPECT_EQ(link.recvUntil(50), 0);
    writer.join();
    ASSERT_EQ(link.ch.messages.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(link.ch.messages[size_t(i)].payload.size(), size_t(i * 97));
}

TEST(Channel, RecvDataReportsPeerCloseQuitAndUntrustworthyStreams) {
    {
        TcpChannel link;
        close(link.peer);
        link.peer = -1;
        EXPECT_EQ(link.recvUntil(1), -3);
    }
    {
        TcpChannel link;
        link.peerSend(VlraBytes(1, "pending"));
        usleep(50 * 1000);
        link.ch.setQuit();
        char chunk[CDataBase::kChunkSize];
        int counter = 0;
        EXPECT_EQ(link.ch.RecvData(chunk, counter), -4);
        EXPECT_TRUE(link.ch.messages.empty());
    }
    {
        TcpChannel link;
        link.peerSend(VlraHeader(3, -12) + "more bytes");
        EXPECT_EQ(link.recvUntil(1), -1);
        EXPECT_TRUE(link.ch.messages.empty());
    }
}

TEST(Channel, RecvDataReturnsAfterAThousandChunksEvenWhenDataKeepsComing) {
    TcpChannel link;
    std::string bytes(3u << 20, '\0');  // no header anywhere: every chunk is resynchronised away
    std::thread writer([&] {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(link.peer, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
    });
    // Wait until far more than a thousand chunks are queued.
    usleep(300 * 1000);
    char chunk[CDataBase::kChunkSize];
    int counter = 0;
    EXPECT_EQ(link.ch.RecvData(chunk, counter), 0);
    EXPECT_EQ(counter, CDataBase::kMaxChunks + 1);
    close(link.peer);
    link.peer = -1;
    writer.join();
}

TEST(Channel, SendGivesUpWhenThePeerStopsReadingOverTcp) {
    TcpChannel link(4096);
    std::string big(64u << 20, 'q');
    auto t0 = Clock::now();
    EXPECT_EQ(link.ch.SendCmdData(big.data(), int(big.size()), 100), -2);
    // 101 waits of 10 ms once the buffers are full.
    EXPECT_GE(SecondsSince(t0), 0.9);
    // With no retries it gives up after the first empty wait.
    EXPECT_EQ(link.ch.SendCmdData(big.data(), 1000, 0), -2);
}

TEST(Channel, SendGivesUpWhenThePeerStopsReadingOverUdt) {
    UdtListener listener;
    VlraTestChannel ch;
    ch.CreateSock(1);
    CSockBase* s = ch.socket();
    s->_createsocket();
    s->_setsocketsomeopt();
    UDTSOCKET server = UDT::INVALID_SOCK;
    std::thread acceptor([&] { server = listener.accept(); });
    ASSERT_EQ(s->_connect("127.0.0.1", short(listener.port())), 1);
    acceptor.join();
    std::string big(64u << 20, 'u');
    EXPECT_EQ(ch.SendCmdData(big.data(), int(big.size()), 100), -2);
    UDT::close(server);
}

TEST(Channel, MessagesSentFromSeveralThreadsStayWhole) {
    TcpChannel link;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            std::string m = VlraBytes(t, std::string(size_t(1500 + t * 333), char('a' + t)));
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(link.ch.SendCmdData(m.data(), int(m.size()), 100), 1);
        });
    // The peer frames what it reads with a channel of its own.
    VlraTestChannel reader;
    std::vector<char> buf(65536);
    while (reader.messages.size() < size_t(kThreads * kEach)) {
        ssize_t n = read(link.peer, buf.data(), buf.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(reader.ParseData(buf.data(), int(n)), 0);
    }
    for (auto& t : senders) t.join();
    for (const FramedMessage& m : reader.messages) {
        ASSERT_GE(m.command, 0);
        ASSERT_LT(m.command, kThreads);
        ASSERT_EQ(m.payload, std::string(size_t(1500 + m.command * 333), char('a' + m.command)));
    }
}

}  // namespace
