// The virtual camera's web server through our own clients: every "getSWFlag" row decided as the
// sessions decide it, the information commands with credentials, the credential page, faults,
// and the shared-port preamble handed to the binary handler.
#include "http_support.h"

#include "h264/Security.h"
#include "web/WebServer.h"

#include <gtest/gtest.h>

namespace {

using camsim::SwFlagRow;

// Each row is set on the running camera, then fetched once over HTTP and once over HTTPS. Each
// answer goes through VlDecideProbe with the transport flag, so one table checks both the server's
// bodies and the decision rules.
TEST(CamsimWeb, EverySwFlagRowDecidesAsTheTableSays) {
    struct Row {
        SwFlagRow row;
        VlProbeDecision overHttp;
        VlProbeDecision overHttps;
    } rows[] = {
        {SwFlagRow::NoBody, PROBE_PLAIN, PROBE_NEITHER},
        {SwFlagRow::NoCgiResult, PROBE_PLAIN, PROBE_NEITHER},  // HTTPS keeps no block: no body
        {SwFlagRow::ResultMissing, PROBE_NEITHER, PROBE_NEITHER},
        {SwFlagRow::ResultNonZero, PROBE_PLAIN, PROBE_NEITHER},
        {SwFlagRow::FlagMissing, PROBE_NEITHER, PROBE_NEITHER},
        {SwFlagRow::FlagShort, PROBE_PLAIN, PROBE_PLAIN},
        {SwFlagRow::FlagNotSet, PROBE_PLAIN, PROBE_PLAIN},
        {SwFlagRow::FlagSet, PROBE_ENCRYPT, PROBE_ENCRYPT},
    };
    camsim::WebServer cam;
    ASSERT_TRUE(cam.Start(0, true));
    const std::string path = "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag";
    for (const Row& r : rows) {
        SCOPED_TRACE(camsim::SwFlagRowName(r.row));
        cam.setSwFlag(r.row);
        // The third argument is the client's number of idle waits. It is set large enough that a
        // slow answer still counts as HTTP_SUCCESS.
        HttpResult h = HttpGet(cam.httpPort(), path, 300);
        EXPECT_EQ(h.response, HTTP_SUCCESS);
        EXPECT_EQ(h.hasBody, r.row != SwFlagRow::NoBody);
        // A missing body is passed as nullptr rather than an empty string, which is what keeps
        // NoBody and NoCgiResult apart on the HTTP side.
        EXPECT_EQ(VlDecideProbe(h.hasBody ? h.body.c_str() : nullptr, h.length, false), r.overHttp);

        HttpsResult s = HttpsGet(cam.httpsPort(), path);
        // The HTTPS client ends with HTTP_CLOSED in every row, so only the received content tells
        // the rows apart. Its length comes from the string size, not from a parsed length.
        EXPECT_EQ(s.response, HTTP_CLOSED);
        EXPECT_EQ(VlDecideProbe(s.hasContent ? s.content.c_str() : nullptr, int(s.content.size()), true),
                  r.overHttps);
    }
    // Every probe was recorded with its Host header.
    auto reqs = cam.requests();
    // There are 8 rows with two probes each, which gives 16 recorded requests.
    ASSERT_EQ(reqs.size(), 16u);
    EXPECT_EQ(reqs[0].path, "/cgi-bin/CGIProxy.fcgi");
    EXPECT_EQ(reqs[0].param("cmd"), "getSWFlag");
    EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(cam.httpPort()));
    EXPECT_FALSE(reqs[0].tls);
    // Each iteration sends HTTP before HTTPS, so the first row's TLS probe is the second
    // recording.
    EXPECT_TRUE(reqs[1].tls);
}

// Returns the text between the first "open" and the first "close" after it, or "" when either is
// missing, so an absent element and an empty one read the same. For example, Between("<a>10</a>",
// "<a>", "</a>") finds "<a>" at 0, moves a to 3, finds "</a>" at 5 and returns substr(3, 2), which
// is "10".
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    size_t a = text.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The user name and password contain "&", " ", "=", "/" and "?". They can only reach the camera
// intact through UrlEncode.
TEST(CamsimWeb, InformationCommandsCheckTheCredentials) {
    camsim::WebConfig cfg;
    cfg.user = "op&1";
    cfg.password = "p ss=w/rd?";
    camsim::WebServer cam(cfg);
    ASSERT_TRUE(cam.Start(0, true));
    // Only usr and pwd are encoded. Command names are plain words and go in as they are.
    auto path = [](const char* cmd, const std::string& user, const std::string& pwd) {
        return "/cgi-bin/CGIProxy.fcgi?usr=" + UrlEncode(user) + "&pwd=" + UrlEncode(pwd) + "&cmd=" + cmd;
    };
    HttpResult dev = HttpGet(cam.httpPort(), path("getDevInfo", cfg.user, cfg.password));
    EXPECT_EQ(Between(dev.body, "<productName>", "</productName>"), cfg.facts.productName);
    HttpResult all = HttpGet(cam.httpPort(), path("getProductAllInfo", cfg.user, cfg.password));
    EXPECT_EQ(Between(all.body, "<motionAreaRows>", "</motionAreaRows>"), "10");
    EXPECT_EQ(Between(all.body, "<motionAreaCols>", "</motionAreaCols>"), "10");
    EXPECT_EQ(Between(all.body, "<modelName>", "</modelName>"), cfg.facts.modelName);
    HttpResult port = HttpGet(cam.httpPort(), path("getPortInfo", cfg.user, cfg.password));
    // The port reply is compared with the running server's own accessors rather than with fixed
    // numbers.
    EXPECT_EQ(Between(port.body, "<httpsPort>", "</httpsPort>"), std::to_string(cam.httpsPort()));
    EXPECT_EQ(Between(port.body, "<webPort>", "</webPort>"), std::to_string(cam.httpPort()));

    HttpResult wrong = HttpGet(cam.httpPort(), path("getDevInfo", cfg.user, "nope"));
    EXPECT_EQ(Between(wrong.body, "<result>", "</result>"), "-2");
    EXPECT_EQ(Between(wrong.body, "<productName>", "</productName>"), "");
    // With no credentials at all the result is still -2. The unknown command below also carries no
    // credentials yet gets -1, so the unknown command is reported ahead of the credential failure.
    HttpResult none = HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getPortInfo");
    EXPECT_EQ(Between(none.body, "<result>", "</result>"), "-2");
    HttpResult unknown = HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?cmd=fly");
    EXPECT_EQ(Between(unknown.body, "<result>", "</result>"), "-1");

    // Unencoded, the "&" in the user name would have split the query: the camera sees "op".
    HttpResult raw = HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?usr=op&1&pwd=x&cmd=getDevInfo");
    EXPECT_EQ(Between(raw.body, "<result>", "</result>"), "-2");

    auto reqs = cam.requests();
    ASSERT_GE(reqs.size(), 1u);
    // The first recording is the getDevInfo request, and its params equal the raw strings. The
    // server therefore decodes what UrlEncode produced.
    EXPECT_EQ(reqs[0].param("usr"), cfg.user);
    EXPECT_EQ(reqs[0].param("pwd"), cfg.password);
    EXPECT_EQ(reqs[0].header("Connection"), "Close");
    // The last recording is the raw request, because the TLS request below is sent after this
    // snapshot was taken.
    EXPECT_EQ(reqs.back().param("usr"), "op");

    HttpsResult tls = HttpsGet(cam.httpsPort(), path("getDevInfo", cfg.user, cfg.password));
    EXPECT_EQ(Between(tls.content, "<productName>", "</productName>"), cfg.facts.productName);
}

// Privilege 2 is published as "var pri=2;" only in Check mode with the right password. A wrong
// password or Refuse still gives a body, but one without it.
TEST(CamsimWeb, CredentialPage) {
    camsim::WebConfig cfg;
    cfg.user = "admin";
    cfg.password = "secret";
    cfg.privilege = 2;
    camsim::WebServer cam(cfg);
    ASSERT_TRUE(cam.Start());
    struct Case {
        camsim::CheckUserMode mode;
        const char* pwd;
        bool body;
        std::string pri;  // "" when there is no "var pri="
    } cases[] = {
        {camsim::CheckUserMode::Check, "secret", true, "2"},
        {camsim::CheckUserMode::Check, "wrong", true, ""},
        {camsim::CheckUserMode::Refuse, "secret", true, ""},
        {camsim::CheckUserMode::NoBody, "secret", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.mode)) + c.pwd);
        cam.setCheckUser(c.mode);
        // The passwords in this table are plain words, so they go in the query without encoding.
        HttpResult r = HttpGet(cam.httpPort(), std::string("/check_user.cgi?user=admin&pwd=") + c.pwd, 300);
        EXPECT_EQ(r.response, HTTP_SUCCESS);
        EXPECT_EQ(r.hasBody, c.body);
        EXPECT_EQ(Between(r.body, "var pri=", ";"), c.pri);
    }
}

// Cases that must time out use only 6 idle waits to keep the test short. Cases that must answer
// get 300, which covers the 100 ms slowMs delay.
TEST(CamsimWeb, Faults) {
    struct Case {
        camsim::WebFault fault;
        int idleWaits;
        int code;
        bool body;
    } cases[] = {
        {camsim::WebFault::NeverAnswer, 6, HTTP_TIMEOUT, false},
        {camsim::WebFault::SlowAnswer, 300, HTTP_SUCCESS, true},
        {camsim::WebFault::LengthTooLong, 6, HTTP_TIMEOUT, true},
        {camsim::WebFault::LengthTooShort, 300, HTTP_SUCCESS, true},
    };
    camsim::WebConfig cfg;
    cfg.swFlag = SwFlagRow::FlagSet;
    cfg.slowMs = 100;
    camsim::WebServer cam(cfg);
    ASSERT_TRUE(cam.Start());
    // This is the reference body the server sends for FlagSet. A case that times out with a body
    // still has to match it in full.
    const std::string full = camsim::SwFlagBody(SwFlagRow::FlagSet);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        cam.setFault(c.fault);
        HttpResult r = HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag", c.idleWaits);
        EXPECT_EQ(r.response, c.code);
        EXPECT_EQ(r.hasBody, c.body);
        // For LengthTooShort the client keeps only the announced half. A 101-byte body, for
        // example, yields its first 50 bytes.
        std::string want = c.fault == camsim::WebFault::LengthTooShort ? full.substr(0, full.size() / 2) : full;
        // The body is compared only where one is expected, since NeverAnswer leaves none.
        if (c.body) {
            EXPECT_EQ(r.body, want);
        }
    }

    // Closed at once: no answer, whatever the client sees of the close.
    cam.setFault(camsim::WebFault::CloseAtOnce);
    HttpResult r = HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag", 50);
    // A close at once may surface at connect, at send or at read, so failure at any of these
    // stages passes.
    EXPECT_TRUE(r.connect != HTTP_SUCCESS || r.request != HTTP_SUCCESS || r.response == HTTP_CLOSED ||
                r.response == HTTP_ERROR);
    EXPECT_FALSE(r.hasBody);
}

TEST(CamsimWeb, PreambleHandsTheConnectionToTheBinaryHandler) {
    camsim::WebServer cam;
    ASSERT_TRUE(cam.Start());
    // The counter is atomic so the test thread can read what the handler wrote.
    std::atomic<int> handled{0};
    cam.setBinaryHandler([&](int fd) {
        char buf[4];
        // The handler waits for exactly 4 bytes and echoes them back. MSG_NOSIGNAL keeps a closed
        // peer from raising SIGPIPE.
        if (recv(fd, buf, 4, MSG_WAITALL) == 4) send(fd, buf, 4, MSG_NOSIGNAL);
        handled++;
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cam.httpPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The first binary bytes arrive together with the preamble: none may be swallowed.
    std::string preamble = "SERVERPUSH / HTTP/1.1\r\nHOST:127.0.0.1:" + std::to_string(cam.httpPort()) +
                           "\r\nAccept:*/*\r\nConnection: Close\r\n\r\n";
    // The preamble and "VLRA" go out in one write. Getting the echo back shows the server left
    // those bytes on the descriptor for the handler while it parsed the headers.
    ASSERT_TRUE(SendText(fd, preamble + "VLRA"));
    char echo[4] = {};
    EXPECT_EQ(recv(fd, echo, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(echo, 4), "VLRA");
    char c;
    // recv returning 0 is the orderly close that follows the handler's return.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the server once the handler returned
    close(fd);
    EXPECT_EQ(handled.load(), 1);
    auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The preamble connection is still recorded as a request, with its headers, even though it
    // never gets an HTTP answer.
    EXPECT_TRUE(reqs[0].preamble);
    EXPECT_EQ(reqs[0].header("HOST"), "127.0.0.1:" + std::to_string(cam.httpPort()));

    // Ordinary requests still work on the same port.
    EXPECT_EQ(HttpGet(cam.httpPort(), "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag").response, HTTP_SUCCESS);
}

// This handler loops until recv returns 0 or fails, so it can only return once its connection is
// closed.
TEST(CamsimWeb, StopEndsABlockedHandlerAndHeldConnections) {
    auto cam = std::make_unique<camsim::WebServer>();
    ASSERT_TRUE(cam->Start());
    std::atomic<bool> returned{false};
    cam->setBinaryHandler([&](int fd) {
        char buf[16];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        returned = true;
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cam->httpPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SendText(fd, "SERVERPUSH / HTTP/1.1\r\n\r\n");
    // This wait ensures the preamble connection is recorded, so the handler is running before the
    // held request starts.
    ASSERT_TRUE(cam->waitForRequests(1, 5000));
    cam->setFault(camsim::WebFault::NeverAnswer);
    // With NeverAnswer set and 100000 idle waits, this request only ends when the server drops it.
    std::thread held([&] { HttpGet(cam->httpPort(), "/x", 100000); });
    // Both connections are now open and blocked on the server side.
    ASSERT_TRUE(cam->waitForRequests(2, 5000));
    auto t0 = std::chrono::steady_clock::now();
    cam->Stop();
    EXPECT_LT(SecondsSince(t0), 5.0);
    // returned being true right after Stop shows the handler's blocked recv was ended before Stop
    // came back.
    EXPECT_TRUE(returned.load());
    // The join returns only if Stop also ended the held HTTP connection.
    held.join();
    close(fd);
}

}  // namespace

namespace {

TEST(CamsimWeb, MultipartPostArrivesWhole) {
    std::string path = testing::TempDir() + "/kestrova_fw.bin";
    std::string file(100000, '\0');
    // Each byte is i*31 wrapped to a char, so i=9 gives 279, which stores 23. Because 31 is odd, a
    // NUL byte appears at every multiple of 256, so a copy that stops at the first NUL would be
    // caught.
    for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 31);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    camsim::WebServer cam;
    ASSERT_TRUE(cam.Start());
    CHttpParser p;
    p.mallocSendData(500);  // smaller than the request: it must grow, not overrun
    // The fourth argument names the file whose bytes form the upload's content.
    ASSERT_NE(p.setRequest("/upload.cgi", "POST", "127.0.0.1", path.c_str(), nullptr), nullptr);
    p.createHttpSocket();
    ASSERT_EQ(p.httpConnect("127.0.0.1", short(cam.httpPort())), HTTP_SUCCESS);
    EXPECT_EQ(p.httpRequest(), HTTP_SUCCESS);
    EXPECT_EQ(p.httpResponse(300), HTTP_SUCCESS);
    // The temporary file is removed as soon as the upload has been answered.
    std::remove(path.c_str());
    auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Content-Type"),
              "multipart/form-data; boundary=---------------------------7db18137110688");
    // The announced length is what came: the file plus the two boundary parts.
    EXPECT_EQ(reqs[0].bodyLength, file.size() + 120 + 49);
    // The header's value must equal the number of body bytes the server actually counted.
    EXPECT_EQ(std::to_string(reqs[0].bodyLength), reqs[0].header("Content-Length"));
}

}  // namespace
