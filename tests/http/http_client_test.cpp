// CHttpParser against scripted loopback servers: request text, connect results, every kind of
// Content-Length, bodies and headers split over receives, silent peers and quitting.
#include "http_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace {

// Header lines that every built request carries after the request line and any Host line; the
// expected texts below add the blank line after them.
const std::string kTail = "Accept:*/*\r\nConnection: Close\r\n";

TEST(HttpRequestText, GetWithAndWithoutHost) {
    CHttpParser p;
    p.mallocSendData(500);
    // With a host the request gets a Host line; with nullptr, as in the second call, the request
    // line is followed directly by kTail.
    char* req = p.setRequest("/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag", "GET", "10.0.0.5:88", nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    std::string want = "GET /cgi-bin/CGIProxy.fcgi?cmd=getSWFlag HTTP/1.1\r\nHost: 10.0.0.5:88\r\n" + kTail + "\r\n";
    // Checking the length-bounded text and then the C string shows that GetSendDataLength counts
    // every byte, and that a zero follows the last CRLF with none before it.
    EXPECT_EQ(std::string(req, size_t(p.GetSendDataLength())), want);
    EXPECT_EQ(std::string(req), want);  // terminated

    req = p.setRequest("/check_user.cgi?user=a&pwd=b", "GET", nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(req, size_t(p.GetSendDataLength())),
              "GET /check_user.cgi?user=a&pwd=b HTTP/1.1\r\n" + kTail + "\r\n");
}

TEST(HttpRequestText, PutBuildsNothing) {
    CHttpParser p;
    // Of the methods tried, only GET and POST build a request; PUT gives nullptr, records
    // HTTP_BAD_METHOD and leaves the send length at zero.
    EXPECT_EQ(p.setRequest("/x", "PUT", "h", nullptr, nullptr), nullptr);
    EXPECT_EQ(p.GetLastError(), HTTP_BAD_METHOD);
    EXPECT_EQ(p.GetSendDataLength(), 0);
}

// The multipart body expected around an uploaded file: opening boundary, disposition and type
// lines, the raw file bytes, then the closing boundary with its trailing dashes.
std::string MultipartBody(const std::string& file) {
    return "-----------------------------7db18137110688\r\nContent-Disposition: form-data;\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n-----------------------------7db18137110688--\r\n";
}

std::string PostText(const std::string& file) {
    // Content-Length counts only the multipart body, not the headers before it, so it is taken
    // from body.size().
    std::string body = MultipartBody(file);
    return "POST /upload.cgi HTTP/1.1\r\nHost: h:1\r\n" + kTail +
           "Content-Type: multipart/form-data; boundary=---------------------------7db18137110688\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpRequestText, PostCarriesTheFileAndItsExactLength) {
    std::string path = testing::TempDir() + "/kestrova_upload.bin";
    std::string file;
    // char(i * 7) wraps, so a zero byte appears whenever i is a multiple of 256 (i = 0, 256, ...).
    // The file therefore has to be copied by length, not as a C string.
    for (int i = 0; i < 3000; ++i) file += char(i * 7);  // binary, with zero bytes
    // The temporary stream is flushed and closed at the end of this statement, before setRequest
    // reads the file.
    std::ofstream(path, std::ios::binary) << file;

    CHttpParser p;
    // There is no mallocSendData call here, so the parser must size its own buffer for the
    // 3000-byte file.
    char* req = p.setRequest("/upload.cgi", "POST", "h:1", path.c_str(), nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(std::string(req, size_t(p.GetSendDataLength())), PostText(file));
    std::remove(path.c_str());

    // A file that cannot be opened: code 6, the request still goes with an empty file part.
    CHttpParser q;
    req = q.setRequest("/upload.cgi", "POST", "h:1", "/nonexistent/kestrova", nullptr);
    ASSERT_NE(req, nullptr);
    // HTTP_NO_FILE is reported together with a non-null request, so callers must check
    // GetLastError as well as the pointer.
    EXPECT_EQ(q.GetLastError(), HTTP_NO_FILE);
    EXPECT_EQ(std::string(req, size_t(q.GetSendDataLength())), PostText(""));
}

TEST(HttpRequestText, LongPathAndHostDoNotOverrunTheCallersBuffer) {
    CHttpParser p;
    // Only 500 bytes are reserved, yet the request exceeds 25000 bytes. The test expects the whole
    // text and GetSendData to return the same pointer, so the parser's buffer has to grow.
    p.mallocSendData(500);
    std::string path = "/cgi-bin/CGIProxy.fcgi?cmd=" + std::string(20000, 'a');
    std::string host(5000, 'h');
    char* req = p.setRequest(path.c_str(), "GET", host.c_str(), nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    std::string want = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + kTail + "\r\n";
    EXPECT_EQ(std::string(req, size_t(p.GetSendDataLength())), want);
    EXPECT_EQ(p.GetSendData(), req);
}

TEST(UrlEncode, FormEncodingAndCutting) {
    struct Case {
        const char* in;
        // room is the full output size passed to UrlEncode, including the terminating zero.
        size_t room;
        const char* out;
        // whole is the expected return value: true only when the entire input was encoded within
        // room.
        bool whole;
    } cases[] = {
        {"admin", 64, "admin", true},
        {"p&ss w=rd/?", 64, "p%26ss+w%3Drd%2F%3F", true},
        {"Zz9*-._~", 64, "Zz9*-._%7E", true},
        {"\xc3\xa9", 64, "%C3%A9", true},
        {"ab&", 5, "ab", false},    // the escape needs 3 bytes plus the zero
        {"ab&", 6, "ab%26", true},
        {"abc", 1, "", false},
        {"", 1, "", true},
    };
    // In the table, letters, digits and '*', '-', '.', '_' stay as they are, a space becomes '+',
    // and other bytes become %XX in upper-case hex, one escape per byte of a multibyte character.
    // With room 5, "ab" uses 2 bytes, and "%26" plus the zero would need 4 more, so encoding stops
    // at "ab".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        // Pre-filling with 'X' lets the out[c.room] check catch any write past the room. It also
        // makes EXPECT_STREQ fail if no terminator is written.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(UrlEncode(c.in, out, c.room), c.whole);
        EXPECT_STREQ(out, c.out);
        if (c.room < sizeof out) {
            EXPECT_EQ(out[c.room], 'X');  // nothing written past the room given
        }
    }
    // The std::string overload gives the same encoding with no size limit.
    EXPECT_EQ(UrlEncode(std::string("a b&c")), "a+b%26c");
}

TEST(HttpConnect, Results) {
    CHttpParser p;
    p.createHttpSocket();
    // Only dotted IPv4 text is accepted; a host name and a five-part address both give HTTP_ERROR.
    EXPECT_EQ(p.httpConnect("localhost", 80), HTTP_ERROR);  // a name, not a dotted address
    EXPECT_EQ(p.httpConnect("127.0.0.1.5", 80), HTTP_ERROR);

    // A port nobody listens on: refused, the socket is closed.
    unsigned short closedPort;
    {
        // The server is destroyed at the closing brace, so nothing listens on its port by the time
        // of the connects below.
        RawServer s([](int) {});
        closedPort = s.port();
    }
    // A refused connect is reported as HTTP_TIMEOUT and the parser closes its socket. A second try
    // without createHttpSocket therefore gives HTTP_ERROR.
    EXPECT_EQ(p.httpConnect("127.0.0.1", short(closedPort)), HTTP_TIMEOUT);
    EXPECT_FALSE(p.IsConnected());
    EXPECT_EQ(p.httpConnect("127.0.0.1", short(closedPort)), HTTP_ERROR);  // no socket left

    RawServer s([](int fd) { HoldOpen(fd, nullptr, 500); });
    CHttpParser q;
    q.createHttpSocket();
    EXPECT_EQ(q.httpConnect("127.0.0.1", short(s.port())), HTTP_SUCCESS);
    EXPECT_TRUE(q.IsConnected());
}

// One response as the server sends it, then either a close or a stall.
struct LengthCase {
    const char* name;
    std::string response;
    bool closeAfter;
    // code is the expected httpResponse result. A body of nullopt means GetContentData is expected
    // to return null.
    int code;
    std::optional<std::string> body;
};

TEST(HttpResponse, ContentLengthVariants) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // A valid Content-Length ends the read after that many bytes ("hel" of "hello"), with
    // HTTP_SUCCESS. Without a length, Connection: close reads to the peer's close. The header
    // name's case and the blanks around the colon and value don't matter. 4294967301 is 2^32 + 5,
    // so a 32-bit truncation would wrongly match the 5-byte body; the case expects HTTP_ERROR
    // instead.
    const LengthCase cases[] = {
        {"plain", ok + "Content-Length: 5\r\n\r\nhello", false, HTTP_SUCCESS, "hello"},
        {"no space", ok + "Content-Length:5\r\n\r\nhello", false, HTTP_SUCCESS, "hello"},
        {"lower case", ok + "content-length: 5\r\n\r\nhello", false, HTTP_SUCCESS, "hello"},
        {"tabs and spaces", ok + "CONTENT-LENGTH : \t  5 \t\r\n\r\nhello", false, HTTP_SUCCESS, "hello"},
        {"among others", ok + "Server: x\r\nContent-Type: text/xml\r\nContent-Length: 5\r\nX: y\r\n\r\nhello", false,
         HTTP_SUCCESS, "hello"},
        {"zero", ok + "Content-Length: 0\r\n\r\n", false, HTTP_SUCCESS, std::nullopt},
        {"none, read to the end", ok + "Connection: close\r\n\r\nhello world", true, HTTP_CLOSED, "hello world"},
        {"none, empty to the end", ok + "Connection: close\r\n\r\n", true, HTTP_CLOSED, ""},
        {"larger than the body, then a stall", ok + "Content-Length: 50\r\n\r\nhello", false, HTTP_TIMEOUT, "hello"},
        {"larger than the body, then a close", ok + "Content-Length: 50\r\n\r\nhello", true, HTTP_CLOSED, "hello"},
        {"smaller than what arrives", ok + "Content-Length: 3\r\n\r\nhello", false, HTTP_SUCCESS, "hel"},
        {"negative", ok + "Content-Length: -5\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"huge", ok + "Content-Length: 99999999999999999999999\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"wraps in 32 bits", ok + "Content-Length: 4294967301\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"over the body limit", ok + "Content-Length: 67108865\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"garbage", ok + "Content-Length: 5abc\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"empty value", ok + "Content-Length:\r\n\r\nhello", false, HTTP_ERROR, std::nullopt},
        {"two that disagree", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false, HTTP_ERROR,
         std::nullopt},
        {"neither length nor connection", ok + "Content-Type: text/xml\r\n\r\nhello", false, HTTP_ERROR,
         std::nullopt},
        {"closed before a header", "", true, HTTP_CLOSED, std::nullopt},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer s([&](int fd) {
            // The script takes the whole request head before answering, so the response always
            // follows the request.
            ReadHead(fd);
            SendText(fd, c.response);
            if (c.closeAfter)
                shutdown(fd, SHUT_WR);
            else
                HoldOpen(fd, nullptr, 3000);
        });
        // The small idleWaits budget of 10 makes the stall cases end in HTTP_TIMEOUT while the
        // server still holds the connection for 3 s.
        HttpResult r = HttpGet(s.port(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag", 10);
        EXPECT_EQ(r.connect, HTTP_SUCCESS);
        EXPECT_EQ(r.request, HTTP_SUCCESS);
        EXPECT_EQ(r.response, c.code);
        EXPECT_EQ(r.hasBody, c.body.has_value());
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
            EXPECT_EQ(r.length, int(c.body->size()));
        }
        // Only a time-out leaves the socket open.
        EXPECT_EQ(r.stillConnected, c.code == HTTP_TIMEOUT);
    }
}

TEST(HttpResponse, BodyAndHeaderSplitOverReceives) {
    std::string body;
    for (int i = 0; i < 3000; ++i) body += char('a' + i % 26);
    RawServer s([&](int fd) {
        ReadHead(fd);
        // The header name is cut inside "Content-Length", and the first send ends 50 ms before the
        // rest. The body then comes as 10 bytes plus six pieces 20 ms apart: five of 500 and a
        // last one of 490.
        SendText(fd, "HTTP/1.1 200 OK\r\nContent-Le");
        SleepMs(50);
        SendText(fd, "ngth: 3000\r\n\r\n" + body.substr(0, 10));
        for (size_t at = 10; at < body.size(); at += 500) {
            SleepMs(20);
            SendText(fd, body.substr(at, 500));
        }
        HoldOpen(fd, nullptr, 3000);
    });
    // An idleWaits of 100 has to outlast the pauses between the server's sends.
    HttpResult r = HttpGet(s.port(), "/x", 100);
    EXPECT_EQ(r.response, HTTP_SUCCESS);
    EXPECT_EQ(r.body, body);
}

TEST(HttpResponse, LongBodyReadToTheEnd) {
    std::string body;
    // A 200000-byte body with no Content-Length is read until the server's shutdown, and
    // GetContentLength reports all of it.
    for (int i = 0; i < 200000; ++i) body += char('0' + i % 10);
    RawServer s([&](int fd) {
        ReadHead(fd);
        SendText(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
        shutdown(fd, SHUT_WR);
    });
    HttpResult r = HttpGet(s.port(), "/x", 100);
    EXPECT_EQ(r.response, HTTP_CLOSED);
    EXPECT_EQ(r.length, int(body.size()));
    EXPECT_EQ(r.body, body);
}

TEST(HttpResponse, HeaderLongerThanOneChunk) {
    struct Case {
        size_t pad;
        int code;
    } cases[] = {{3000, HTTP_SUCCESS}, {15000, HTTP_SUCCESS}, {20000, HTTP_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad);
        std::string pad;
        while (pad.size() < c.pad) pad += "X-Pad: " + std::string(90, 'p') + "\r\n";
        RawServer s([&](int fd) {
            ReadHead(fd);
            SendText(fd, "HTTP/1.1 200 OK\r\n" + pad + "Content-Length: 5\r\n\r\nhello");
            HoldOpen(fd, nullptr, 3000);
        });
        HttpResult r = HttpGet(s.port(), "/x", 50);
        EXPECT_EQ(r.response, c.code);
        if (c.code == HTTP_SUCCESS) {
            EXPECT_EQ(r.body, "hello");
        }
    }
}

TEST(HttpResponse, PeerThatNeverAnswersTimesOut) {
    RawServer s([&](int fd) { HoldOpen(fd, nullptr, 10000); });
    auto t0 = std::chrono::steady_clock::now();
    // The server stays silent for 10 s. An idleWaits of 6 must give up in under 5 s, with the
    // socket still open and no body.
    HttpResult r = HttpGet(s.port(), "/x", 6);
    EXPECT_EQ(r.response, HTTP_TIMEOUT);
    EXPECT_TRUE(r.stillConnected);
    EXPECT_FALSE(r.hasBody);
    EXPECT_LT(SecondsSince(t0), 5.0);
}

TEST(HttpResponse, QuitFromAnotherThread) {
    RawServer s([&](int fd) { HoldOpen(fd, nullptr, 20000); });
    CHttpParser p;
    p.setRequest("/x", "GET", "h", nullptr, nullptr);
    p.createHttpSocket();
    ASSERT_EQ(p.httpConnect("127.0.0.1", short(s.port())), HTTP_SUCCESS);
    ASSERT_EQ(p.httpRequest(), HTTP_SUCCESS);
    // setUserQuit from another thread has to interrupt an httpResponse with a budget of 1000000.
    // The quitter is joined before p is reused below.
    std::thread quitter([&] {
        SleepMs(100);
        p.setUserQuit();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.httpResponse(1000000), HTTP_ABANDONED);
    EXPECT_LT(SecondsSince(t0), 5.0);
    EXPECT_FALSE(p.IsConnected());
    EXPECT_EQ(p.GetLastError(), HTTP_ABANDONED);
    quitter.join();

    // A quit set before a step makes it give up at once; createHttpSocket clears it.
    p.createHttpSocket();
    ASSERT_EQ(p.httpConnect("127.0.0.1", short(s.port())), HTTP_SUCCESS);
    // The quit is set between connect and request, so httpRequest gives up at once and closes the
    // socket.
    p.setUserQuit();
    EXPECT_EQ(p.httpRequest(), HTTP_ABANDONED);
    EXPECT_FALSE(p.IsConnected());
}

TEST(HttpResponse, WithoutASocket) {
    // With no createHttpSocket, request and response both fail with HTTP_ERROR and no content is
    // set.
    CHttpParser p;
    EXPECT_FALSE(p.IsConnected());
    EXPECT_EQ(p.httpResponse(3), HTTP_ERROR);
    EXPECT_EQ(p.httpRequest(), HTTP_ERROR);
    EXPECT_EQ(p.GetContentData(), nullptr);
}

}  // namespace

namespace {

// Descriptor 0 is a valid socket: a parser that gets it must use it, and a parser without a
// socket must never close it.
TEST(HttpSocket, DescriptorZeroIsARealSocket) {
    // The copy keeps the original descriptor 0 alive so dup2 can restore it at the end.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    {
        CHttpParser idle;
        // A parser that never made a socket is closed and then destroyed; fcntl then shows that
        // neither step closed descriptor 0.
        idle.closeHttpSocket();
    }
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // still open

    // The server is started before close(0), so its listening socket cannot take number 0.
    RawServer s([](int fd) {
        ReadHead(fd);
        SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        HoldOpen(fd, nullptr, 2000);
    });
    // Freeing the lowest number makes the socket created next get descriptor 0.
    close(0);
    {
        CHttpParser p;
        p.setRequest("/x", "GET", "h", nullptr, nullptr);
        p.createHttpSocket();
        // IsConnected must count descriptor 0 as a socket, so a check for a number above zero
        // would fail here.
        EXPECT_TRUE(p.IsConnected());
        EXPECT_EQ(p.httpConnect("127.0.0.1", short(s.port())), HTTP_SUCCESS);
        EXPECT_EQ(p.httpRequest(), HTTP_SUCCESS);
        EXPECT_EQ(p.httpResponse(100), HTTP_SUCCESS);
        EXPECT_STREQ(p.GetContentData(), "ok");
        // After a success bounded by Content-Length the socket is closed; only time-outs leave it
        // open.
        EXPECT_FALSE(p.IsConnected());
    }
    // Puts the original descriptor 0 back and drops the copy.
    dup2(saved, 0);
    close(saved);
}

}  // namespace
