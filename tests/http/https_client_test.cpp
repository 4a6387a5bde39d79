// CHttpsParser against misbehaving loopback peers (resets, silence, alerts, garbage after the
// handshake) and against the virtual camera's TLS server at both ends of the version range.
#include "http_support.h"

#include "web/TlsIdentity.h"
#include "web/WebServer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int kChoices = 4;  // protocol choices the client tries while servers drop its hello

// A raw server that completes a TLS handshake (with the camera's identity), then runs `after`.
std::function<void(int)> TlsScript(std::function<void(SSL*, int)> after) {
    return [after](int fd) {
        const camsim::TlsIdentity& id = camsim::SharedTlsIdentity();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, id.cert);
        SSL_CTX_use_PrivateKey(ctx, id.key);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) after(ssl, fd);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    };
}

std::string ReadTlsHead(SSL* ssl) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
    }
    return head;
}

void TlsSend(SSL* ssl, const std::string& s) { SSL_write(ssl, s.data(), int(s.size())); }

TEST(HttpsConnect, BadAddress) {
    CHttpsParser p;
    EXPECT_EQ(p.createhttpsConnect("camera.local", 443), HTTP_ERROR);
    EXPECT_FALSE(p.IsConnected());
}

TEST(HttpsConnect, NobodyListeningGivesUpAfterThreeTries) {
    unsigned short port;
    {
        RawServer s([](int) {});
        port = s.port();
    }
    CHttpsParser p;
    EXPECT_EQ(p.createhttpsConnect("127.0.0.1", short(port)), HTTP_TIMEOUT);
}

TEST(HttpsConnect, ServerThatResetsDuringTheHandshakeMakesEveryChoiceBeTried) {
    RawServer s([](int fd) {
        char buf[512];
        recv(fd, buf, sizeof buf, 0);  // part of the hello
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // Closing with linger 0 resets; dup2 closes the connection and leaves the server an
        // unconnected socket under the same number to clean up.
        int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        dup2(spare, fd);
        close(spare);
    });
    CHttpsParser p;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.createhttpsConnect("127.0.0.1", short(s.port())), HTTP_ERROR);
    EXPECT_LT(SecondsSince(t0), 10.0);
    EXPECT_EQ(s.accepted(), kChoices);
    EXPECT_FALSE(p.IsConnected());
}

TEST(HttpsConnect, ServerThatNeverSendsItsHelloTimesOut) {
    RawServer s([&](int fd) { HoldOpen(fd, nullptr, 20000); });
    CHttpsParser p;  // the default deadlines
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.createhttpsConnect("127.0.0.1", short(s.port())), HTTP_TIMEOUT);
    double took = SecondsSince(t0);
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 15.0);
    EXPECT_EQ(s.accepted(), 1);
}

TEST(HttpsConnect, QuitDuringTheHandshake) {
    RawServer s([&](int fd) { HoldOpen(fd, nullptr, 20000); });
    CHttpsParser p;
    std::thread quitter([&] {
        SleepMs(150);
        p.setUserQuit();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.createhttpsConnect("127.0.0.1", short(s.port())), HTTP_ABANDONED);
    EXPECT_LT(SecondsSince(t0), 3.0);
    quitter.join();
}

TEST(HttpsConnect, AlertsEndTheConnectUnlessTheyRefuseTheVersion) {
    struct Case {
        const char* name;
        unsigned char alert;
        int code;
        int connections;
    } cases[] = {
        {"handshake failure", 40, HTTP_TIMEOUT, 1},
        {"protocol version", 70, HTTP_ERROR, kChoices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s([&](int fd) {
            char buf[2048];
            recv(fd, buf, sizeof buf, 0);
            const unsigned char alert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, c.alert};
            send(fd, alert, sizeof alert, MSG_NOSIGNAL);
            HoldOpen(fd, nullptr, 2000);
        });
        CHttpsParser p;
        EXPECT_EQ(p.createhttpsConnect("127.0.0.1", short(s.port())), c.code);
        EXPECT_EQ(s.accepted(), c.connections);
    }
}

// A CGI answer served over TLS, and whether the client keeps its block.
struct AnswerCase {
    const char* name;
    std::string answer;
    bool content;
};

// The answer ended as a close by the peer; the block is kept exactly when the case says so.
void ExpectEndedAsClose(const HttpsResult& r, const AnswerCase& c, const std::string& block) {
    EXPECT_EQ(r.connect, HTTP_SUCCESS);
    EXPECT_EQ(r.response, HTTP_CLOSED);
    EXPECT_EQ(r.hasContent, c.content);
    if (c.content) {
        EXPECT_EQ(r.content, block);
    }
}

TEST(HttpsResponse, KeepsOnlyTheBlockOfAnOkAnswer) {
    const std::string block = "<CGI_Result>\n<result>0</result>\n</CGI_Result>";
    const AnswerCase cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + block + "\ntrailer", true},
        {"not 200 OK", "HTTP/1.1 500 Internal Error\r\n\r\n" + block, false},
        {"no closing tag", "HTTP/1.1 200 OK\r\n\r\n<CGI_Result>\n<result>0</result>\n", false},
        {"block past 4 KB", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, ' ') + block, false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s(TlsScript([&](SSL* ssl, int) {
            ReadTlsHead(ssl);
            TlsSend(ssl, c.answer);
            SSL_shutdown(ssl);
        }));
        HttpsResult r = HttpsGet(s.port(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
        ExpectEndedAsClose(r, c, block);
    }
}

TEST(HttpsResponse, CloseWithoutCloseNotifyStillEndsTheAnswer) {
    const std::string block = "<CGI_Result><result>0</result></CGI_Result>";
    RawServer s(TlsScript([&](SSL* ssl, int fd) {
        ReadTlsHead(ssl);
        TlsSend(ssl, "HTTP/1.1 200 OK\r\n\r\n" + block);
        shutdown(fd, SHUT_WR);  // a bare FIN, as many small servers do
        HoldOpen(fd, nullptr, 2000);
    }));
    HttpsResult r = HttpsGet(s.port(), "/x");
    EXPECT_EQ(r.response, HTTP_CLOSED);
    EXPECT_EQ(r.content, block);
}

// Servers that reset the connection right after writing (linger 0, or unread bytes left behind):
// the reset ends the answer like a close, and what arrived before it is kept.
TEST(HttpsResponse, ResetAfterTheAnswerKeepsWhatArrived) {
    const std::string block = "<CGI_Result><result>0</result></CGI_Result>";
    const AnswerCase cases[] = {
        {"whole answer", "HTTP/1.1 200 OK\r\n\r\n" + block, true},
        {"answer in two records", "HTTP/1.1 200 OK\r\n\r\n" + std::string(600, ' ') + block, true},
        {"cut inside the block", "HTTP/1.1 200 OK\r\n\r\n<CGI_Result><result>0", false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s(TlsScript([&](SSL* ssl, int fd) {
            ReadTlsHead(ssl);
            size_t half = c.answer.size() / 2;
            TlsSend(ssl, c.answer.substr(0, half));
            TlsSend(ssl, c.answer.substr(half));
            // A reset throws away what is still unsent: wait until the client's side holds it all.
            for (int unsent = 1, waited = 0; unsent > 0 && waited < 10000; waited += 5) {
                if (ioctl(fd, SIOCOUTQ, &unsent) != 0) break;
                if (unsent > 0) SleepMs(5);
            }
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            // dup2 closes (and so resets) the connection, leaving an unconnected socket under the
            // same number for the server to clean up.
            int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            dup2(spare, fd);
            close(spare);
        }));
        auto t0 = std::chrono::steady_clock::now();
        HttpsResult r = HttpsGet(s.port(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
        ExpectEndedAsClose(r, c, block);
        EXPECT_LT(SecondsSince(t0), 10.0);
    }
}

TEST(HttpsResponse, SilenceAndGarbageAfterTheHandshakeAreBounded) {
    struct Case {
        const char* name;
        bool garbage;
    } cases[] = {{"silent", false}, {"garbage", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s(TlsScript([&](SSL* ssl, int fd) {
            ReadTlsHead(ssl);
            if (c.garbage) SendText(fd, std::string(300, '\x17'));  // not a valid record
            HoldOpen(fd, nullptr, 20000);
        }));
        auto t0 = std::chrono::steady_clock::now();
        HttpsResult r = HttpsGet(s.port(), "/x", 50);
        EXPECT_EQ(r.response, HTTP_TIMEOUT);
        EXPECT_FALSE(r.hasContent);
        EXPECT_LT(SecondsSince(t0), 10.0);
    }
}

TEST(HttpsResponse, QuitWhileReading) {
    RawServer s(TlsScript([&](SSL* ssl, int fd) {
        ReadTlsHead(ssl);
        HoldOpen(fd, nullptr, 20000);
    }));
    CHttpsParser p;
    p.setHttpsRequest("/x", "GET", "h", nullptr, nullptr);
    ASSERT_EQ(p.createhttpsConnect("127.0.0.1", short(s.port())), HTTP_SUCCESS);
    ASSERT_EQ(p.httpsRequest(), HTTP_SUCCESS);
    std::thread quitter([&] {
        SleepMs(100);
        p.setUserQuit();
    });
    EXPECT_EQ(p.httpsResponse(1000000), HTTP_ABANDONED);
    quitter.join();
}

TEST(HttpsRequest, NeedsAConnectionAndARequest) {
    CHttpsParser p;
    EXPECT_EQ(p.httpsRequest(), HTTP_ERROR);
    EXPECT_EQ(p.setHttpsRequest("/x", "DELETE", "h", nullptr, nullptr), nullptr);
    EXPECT_EQ(p.httpsGetLastError(), HTTP_BAD_METHOD);
    char* req = p.setHttpsRequest("/x", "GET", "h:1", nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(std::string(req, size_t(p.httpsGetSendDataLength())),
              "GET /x HTTP/1.1\r\nHost: h:1\r\nAccept:*/*\r\nConnection: Close\r\n\r\n");
}

// The camera's TLS server restricted to one end of the range: a current server (TLS 1.2 and 1.3
// only) and an old camera (TLS 1.0 only). The first hello suits both.
TEST(HttpsVersions, CurrentAndOldServersBothConnectAtTheFirstTry) {
    struct Case {
        const char* name;
        camsim::TlsSettings tls;
        std::vector<std::string> versions;
    } cases[] = {
        {"TLS 1.2 and up", {TLS1_2_VERSION, 0}, {"TLSv1.2", "TLSv1.3"}},
        {"TLS 1.2 only", {TLS1_2_VERSION, TLS1_2_VERSION}, {"TLSv1.2"}},
        {"TLS 1.0 only", {TLS1_VERSION, TLS1_VERSION}, {"TLSv1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::WebConfig cfg;
        cfg.swFlag = camsim::SwFlagRow::FlagSet;
        camsim::WebServer cam(cfg);
        ASSERT_TRUE(cam.Start(0, true, 0, c.tls));
        HttpsResult r = HttpsGet(cam.httpsPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
        EXPECT_EQ(r.connect, HTTP_SUCCESS);
        EXPECT_NE(std::find(c.versions.begin(), c.versions.end(), r.version), c.versions.end()) << r.version;
        EXPECT_EQ(r.response, HTTP_CLOSED);
        EXPECT_EQ(r.content, "<CGI_Result>\n    <result>0</result>\n    <flag>10</flag>\n</CGI_Result>");
        EXPECT_EQ(cam.connections(), 1);
    }
}

TEST(HttpsParsers, SeveralAtOnce) {
    camsim::WebServer cam;
    ASSERT_TRUE(cam.Start(0, true));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                HttpsResult r = HttpsGet(cam.httpsPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag");
                if (r.response == HTTP_CLOSED && r.hasContent) good++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 18);
}

}  // namespace
