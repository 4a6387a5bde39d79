// The control session against the virtual camera on loopback, over TCP and UDT: login plain,
// encrypted and "neither", the shared-port preamble, reconnection, a camera that never answers,
// prompt stops, events, CGI routing and the information requests.
#include "ctrl_support.h"

#include "h264/Security.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using camsim::ControlFault;
using camsim::SwFlagRow;

// Owns one control session: the CCtrl is built with the addresses of param and rec, so param must
// be filled before start and both must outlive ctrl.
struct Session {
    Recorder rec;
    tagCtrlThreadParam param{};
    std::unique_ptr<CCtrl> ctrl;

    // CreateSock takes 1 for UDT and 0 for TCP; the socket kind and HTTPS flag are set before
    // StartThread launches the worker.
    void start(bool udt, bool https = false) {
        ctrl = std::make_unique<CCtrl>(&param, &Recorder::Call, &rec);
        ctrl->CreateSock(udt ? 1 : 0);
        ctrl->SetHttpsFlg(https);
        ctrl->StartThread();
    }
    // Seconds StopThread took.
    double stop() {
        auto t0 = std::chrono::steady_clock::now();
        ctrl->StopThread();
        return SecondsSince(t0);
    }
    // Ending ctrl first means the worker is gone while rec and param are still alive.
    ~Session() { ctrl.reset(); }
};

// Names the instantiations "Tcp" (false) and "Udt" (true).
std::string Transport(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Udt" : "Tcp"; }

class CtrlLogin : public ::testing::TestWithParam<bool> {
protected:
    // Camera and session get the same credentials; the session is pointed at the camera's binary
    // port and its separate HTTP port.
    void startWith(SwFlagRow row, const std::string& user = "admin", const std::string& pwd = "") {
        cam = std::make_unique<VirtualCamera>(row, user, pwd);
        ASSERT_TRUE(cam->start());
        s.param = MakeParam(cam->device.port(), cam->web.httpPort(), user, pwd);
        s.start(GetParam());
    }
    // Declared before s, so s and its worker are destroyed before the camera's servers stop.
    std::unique_ptr<VirtualCamera> cam;
    Session s;
};

TEST_P(CtrlLogin, PlainLoginKeepAliveAndInformationRequests) {
    // Characters that would break a query string if they went in raw.
    const std::string pwd = "p&ss w=rd%";
    startWith(SwFlagRow::FlagNotSet, "admin", pwd);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    auto init = s.rec.with(NET_MSG_INIT_INFO)[0];
    // Plain answers arrive at 2219 bytes, encrypted ones at 2224; the first four bytes are the
    // result, 0 for accepted.
    EXPECT_EQ(init.length, 2219);
    EXPECT_EQ(ReadLE32(init.data.data()), 0u);  // accepted

    auto logins = cam->control.logins();
    ASSERT_EQ(logins.size(), 1u);
    // 164 bytes for a plain login, 176 when encrypted.
    EXPECT_EQ(logins[0].wireLength, 164);
    EXPECT_FALSE(logins[0].encrypted);
    EXPECT_EQ(logins[0].password, pwd);
    // 0x55667788 is the low 32 bits of the 0x1122334455667788 userId that MakeParam sets.
    EXPECT_EQ(logins[0].userId, 0x55667788u);
    EXPECT_EQ(logins[0].accessMode, 1);
    // Binary and web ports differ: the connection starts with the first message, no preamble.
    auto conns = cam->device.connections();
    ASSERT_FALSE(conns.empty());
    for (auto& c : conns) EXPECT_EQ(c->preamble(), "");
    ASSERT_TRUE(Eventually([&] { return !cam->control.keepAlives().empty(); }, 5000));
    EXPECT_EQ(cam->control.keepAlives()[0].value, 0x55667788u);
    // A plain keep-alive is 4 bytes; the encrypted one is 16.
    EXPECT_EQ(cam->control.keepAlives()[0].wireLength, 4);

    // The product name, the product information with the motion grid, the HTTPS port.
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_HTTPS_PORT, 1, 10000));
    auto name = s.rec.with(NET_MSG_PRODUCT_NAME);
    ASSERT_EQ(name.size(), 1u);
    EXPECT_EQ(name[0].length, 256);
    EXPECT_STREQ(name[0].data.c_str(), "KV-C2 Virtual");
    auto all = s.rec.with(NET_MSG_DEV_ALL_INFO);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].length, 1000);
    EXPECT_NE(all[0].data.find("<modelName>KV-C2</modelName>"), std::string::npos);
    EXPECT_EQ(all[0].data.back(), '\0');
    ASSERT_EQ(s.rec.count(NET_MSG_MOTION_ROWS), 1u);
    EXPECT_STREQ(s.rec.with(NET_MSG_MOTION_ROWS)[0].data.c_str(), "10");
    EXPECT_EQ(s.rec.with(NET_MSG_MOTION_ROWS)[0].length, 20);
    EXPECT_STREQ(s.rec.with(NET_MSG_MOTION_COLS)[0].data.c_str(), "10");
    auto port = s.rec.with(NET_MSG_HTTPS_PORT);
    EXPECT_EQ(port[0].length, 20);
    // The HTTPS port comes as decimal text in a 20-byte field, matching the port the web server
    // reports.
    EXPECT_STREQ(port[0].data.c_str(), std::to_string(cam->web.config().facts.httpsPort).c_str());
    EXPECT_EQ(s.rec.count(NET_MSG_ENCRYPT_READY), 0u);

    // The order of the information events, and the raw credentials never reached the server.
    std::vector<int> order;
    // Picks out ids 13 to 17 only, keeping their arrival order.
    for (auto& e : s.rec.events())
        if (e.id >= 13 && e.id <= 17) order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<int>{13, 15, 16, 17, 14}));
    for (auto& r : cam->web.requests()) {
        EXPECT_FALSE(r.preamble);
        if (r.param("cmd") != "getSWFlag") {
            // pwd holds '&', ' ', '=' and '%', so reading it back whole from the query shows each
            // was escaped; getSWFlag requests are not checked.
            EXPECT_EQ(r.param("pwd"), pwd) << r.target;
        }
    }
}

TEST_P(CtrlLogin, EncryptedLoginAndProductInfoOverTheChannel) {
    startWith(SwFlagRow::FlagSet);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    ASSERT_EQ(s.rec.count(NET_MSG_ENCRYPT_READY), 1u);
    auto ready = s.rec.with(NET_MSG_ENCRYPT_READY)[0];
    EXPECT_EQ(ready.length, 1);
    // One byte, value 1.
    EXPECT_EQ(ready.data[0], 1);
    auto init = s.rec.with(NET_MSG_INIT_INFO)[0];
    EXPECT_EQ(init.length, 2224);
    EXPECT_EQ(ReadLE32(init.data.data()), 0u);  // decrypted

    auto logins = cam->control.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].wireLength, 176);
    EXPECT_TRUE(logins[0].encrypted);
    EXPECT_EQ(logins[0].user, "admin");
    ASSERT_TRUE(Eventually([&] { return !cam->control.keepAlives().empty(); }, 5000));
    EXPECT_EQ(cam->control.keepAlives()[0].wireLength, 16);
    EXPECT_EQ(cam->control.keepAlives()[0].value, 0x55667788u);

    // In place of HTTP: one CGI request over the channel, answered as 21.
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CGI_PRODUCT_ALL_INFO, 1, 10000));
    auto cgi = cam->control.cgiRequests();
    ASSERT_EQ(cgi.size(), 1u);
    EXPECT_TRUE(cgi[0].encrypted);
    EXPECT_EQ(cgi[0].decoded, "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=getProductAllInfo");
    // The wire form holds no '/', so the path is not carried readable.
    EXPECT_EQ(cgi[0].wire.find('/'), std::string::npos);
    EXPECT_EQ(s.rec.count(NET_MSG_PRODUCT_NAME) + s.rec.count(NET_MSG_DEV_ALL_INFO), 0u);
    // With the flag set, only the getSWFlag probe used HTTP; product data came over the channel
    // instead.
    for (auto& r : cam->web.requests()) EXPECT_EQ(r.param("cmd"), "getSWFlag");
}

TEST_P(CtrlLogin, NeitherStaysUnloggedUntilAReconnectionFindsAnAnswer) {
    startWith(SwFlagRow::ResultMissing);
    ASSERT_TRUE(cam->web.waitForRequests(1, 10000));
    // Gives the worker time to log in if it wrongly would; after 1.5 s there is still no login and
    // no second connection.
    usleep(1500 * 1000);
    EXPECT_TRUE(cam->control.logins().empty());
    EXPECT_EQ(cam->device.connectionCount(), 1);
    EXPECT_FALSE(s.ctrl->isReadyToLogin());
    // Requests before the login are dropped.
    s.ctrl->SendSockMsg(14, 0, 0);

    // The camera now answers, but nothing happens until the reconnect request forces a second
    // connection.
    cam->web.setSwFlag(SwFlagRow::FlagNotSet);
    s.ctrl->SendSockMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    EXPECT_EQ(cam->control.logins().size(), 1u);
    EXPECT_EQ(cam->device.connectionCount(), 2);
    // The 14 sent before the login never reached the camera.
    EXPECT_TRUE(cam->control.headOnly14().empty());
    EXPECT_EQ(s.rec.count(NET_MSG_CONNECT_FAILED), 0u);
}

TEST_P(CtrlLogin, LossAndReconnectRequestLogInAgainWithFreshKeys) {
    startWith(SwFlagRow::FlagSet);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    // The camera drops the connection; the session logs in again on its own (second answer), then
    // the explicit reconnect gives a third.
    cam->control.closeCurrent();
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 2, 15000));
    s.ctrl->SendSockMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 3, 15000));

    auto logins = cam->control.logins();
    ASSERT_EQ(logins.size(), 3u);
    std::set<int> conns;
    for (auto& l : logins) {
        EXPECT_TRUE(l.encrypted);
        conns.insert(l.connection);
    }
    EXPECT_EQ(conns.size(), 3u);
    // A new key pair for every connection: three different client keys.
    std::set<std::string> keys;
    for (auto& r : cam->device.received())
        if (r.command == CTRL_KEY_EXCHANGE) keys.insert(r.payload);
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(s.rec.count(NET_MSG_ENCRYPT_READY), 3u);
    // A broken connection is not reported: only the new logins arrive.
    EXPECT_EQ(s.rec.count(NET_MSG_CONNECT_FAILED), 0u);
}

TEST_P(CtrlLogin, RefusedLoginIsPassedOnAndFreshLoginOnRequest) {
    cam = std::make_unique<VirtualCamera>(SwFlagRow::FlagNotSet, "admin", "right");
    ASSERT_TRUE(cam->start());
    s.param = MakeParam(cam->device.port(), cam->web.httpPort(), "admin", "wrong");
    s.start(GetParam());
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    // Read as signed: -2 for the refused password.
    EXPECT_EQ(int32_t(ReadLE32(s.rec.with(NET_MSG_INIT_INFO)[0].data.data())), -2);
    // Code 12 sends a fresh login on the same connection.
    s.ctrl->SendSockMsg(12, 0, 0);
    // The re-login reuses the connection of the first login.
    ASSERT_TRUE(Eventually([&] { return cam->control.logins().size() == 2; }, 5000));
    EXPECT_EQ(cam->control.logins()[1].connection, cam->control.logins()[0].connection);
    s.ctrl->SendSockMsg(14, 0, 0);
    // After a refused login, 14 still reaches the camera, unlike before any login.
    ASSERT_TRUE(Eventually([&] { return cam->control.headOnly14().size() == 1; }, 5000));
}

// Bool yields false then true: TCP first, then UDT.
INSTANTIATE_TEST_SUITE_P(Transports, CtrlLogin, ::testing::Bool(), Transport);

TEST(CtrlPreamble, SharedPortSendsThePreambleBeforeEveryConnection) {
    VirtualCamera cam(SwFlagRow::FlagNotSet);
    ASSERT_TRUE(cam.start());
    Session s;
    // Binary and web ports are equal, so the session takes the shared-port path through the web
    // server, which hands the socket to the device.
    s.param = MakeParam(cam.web.httpPort(), cam.web.httpPort(), "admin", "");
    s.start(false);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    s.ctrl->SendSockMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 2, 15000));
    int preambles = 0;
    for (auto& r : cam.web.requests()) {
        if (!r.preamble) continue;
        ++preambles;
        EXPECT_EQ(r.header("HOST"), "127.0.0.1:" + std::to_string(cam.web.httpPort()));
    }
    EXPECT_EQ(preambles, 2);
    EXPECT_EQ(cam.control.logins().size(), 2u);
    // Both connections came through the web port.
    EXPECT_EQ(cam.device.connectionCount(), 2);
}

TEST(CtrlNeverAnswers, TcpReportsStatusOneAboutEveryThreeSeconds) {
    camsim::NeverAcceptPort port;
    ASSERT_TRUE(port.ok());
    Session s;
    // The binary port accepts nothing and the web port is closed.
    s.param = MakeParam(port.port(), ClosedTcpPort(), "admin", "");
    s.start(false);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 2, 20000));
    double took = s.stop();
    // Stopping while still connecting must take under 2 s.
    EXPECT_LT(took, 2.0);
    auto fails = s.rec.with(NET_MSG_CONNECT_FAILED);
    ASSERT_GE(fails.size(), 2u);
    for (auto& f : fails) {
        EXPECT_EQ(f.length, 4);
        EXPECT_EQ(int32_t(ReadLE32(f.data.data())), 1);
    }
    int64_t gap = fails[1].atMs - fails[0].atMs;
    // Consecutive failures are at least 2.5 s apart.
    EXPECT_GE(gap, 2500);
    EXPECT_LT(gap, 30000);
}

TEST(CtrlNeverAnswers, UdtReportsStatusTwo) {
    SilentUdpPort port;
    Session s;
    s.param = MakeParam(port.port(), ClosedTcpPort(), "admin", "");
    s.start(true);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 1, 20000));
    EXPECT_LT(s.stop(), 2.0);
    // UDT reports 2 where TCP reports 1.
    EXPECT_EQ(int32_t(ReadLE32(s.rec.with(NET_MSG_CONNECT_FAILED)[0].data.data())), 2);
}

TEST(CtrlHttpsProbe, UnsentProbeIsReportedAndRetried) {
    VirtualCamera cam(SwFlagRow::FlagNotSet);  // HTTP only: nothing speaks TLS on the web port
    ASSERT_TRUE(cam.start());
    Session s;
    s.param = MakeParam(cam.device.port(), ClosedTcpPort(), "admin", "");
    s.start(false, true);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 2, 20000));
    EXPECT_LT(s.stop(), 2.0);
    // Every failure reports 12; the binary connection was still opened at least twice, but never
    // logged in.
    for (auto& f : s.rec.with(NET_MSG_CONNECT_FAILED)) EXPECT_EQ(int32_t(ReadLE32(f.data.data())), 12);
    EXPECT_TRUE(cam.control.logins().empty());
    EXPECT_GE(cam.device.connectionCount(), 2);
}

TEST(CtrlHttpsProbe, ProbeOverTlsTurnsEncryptionOn) {
    VirtualCamera cam(SwFlagRow::FlagSet);
    // Serves the web side over TLS, so the HTTPS probe gets its answer and the flag turns
    // encryption on.
    ASSERT_TRUE(cam.web.Start(0, true));
    ASSERT_TRUE(cam.device.start(0, false));
    Session s;
    s.param = MakeParam(cam.device.port(), cam.web.httpsPort(), "admin", "");
    s.start(false, true);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    EXPECT_EQ(s.rec.count(NET_MSG_ENCRYPT_READY), 1u);
    EXPECT_EQ(s.rec.with(NET_MSG_INIT_INFO)[0].length, 2224);
    auto reqs = cam.web.requests();
    ASSERT_FALSE(reqs.empty());
    // The first request is the probe, over TLS.
    EXPECT_TRUE(reqs[0].tls);
    EXPECT_EQ(reqs[0].param("cmd"), "getSWFlag");
}

TEST(CtrlStopFromCallback, AsksTheWorkerToEndWithoutWaitingForItself) {
    VirtualCamera cam(SwFlagRow::FlagNotSet);
    ASSERT_TRUE(cam.start());
    struct Owner {
        CCtrl* ctrl = nullptr;
        // Atomic because the worker thread increments it while the test thread polls it.
        std::atomic<int> stops{0};
    } owner;
    auto call = [](int id, void*, void* user, int) {
        auto* o = static_cast<Owner*>(user);
        if (id == NET_MSG_INIT_INFO) {
            // Called on the worker's own thread: StopThread must return here rather than wait for
            // the thread that is calling it.
            o->ctrl->StopThread();
            ++o->stops;
        }
    };
    tagCtrlThreadParam param = MakeParam(cam.device.port(), ClosedTcpPort(), "admin", "");
    auto ctrl = std::make_unique<CCtrl>(&param, call, &owner);
    // Set before StartThread, so the callback never sees a null pointer.
    owner.ctrl = ctrl.get();
    ctrl->CreateSock(0);
    ctrl->StartThread();
    ASSERT_TRUE(Eventually([&] { return owner.stops.load() == 1; }, 15000));
    auto t0 = std::chrono::steady_clock::now();
    // Destroying the CCtrl after the self-stop must still finish within 2 s.
    ctrl.reset();
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_EQ(cam.control.logins().size(), 1u);
}

// Stopping must be prompt whatever the worker is doing.
struct StopCase {
    const char* name;
    bool neverAccept;
    camsim::KeyMode keyMode;
    SwFlagRow row;
    bool waitLogin;
};

class CtrlStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(CtrlStop, EndsTheWorkerPromptly) {
    const StopCase& c = GetParam();
    VirtualCamera cam(c.row);
    ASSERT_TRUE(cam.start());
    cam.device.setKeyMode(c.keyMode);
    camsim::NeverAcceptPort never;
    Session s;
    s.param = MakeParam(c.neverAccept ? never.port() : cam.device.port(), cam.web.httpPort(), "admin", "");
    s.start(false);
    // Waits until the worker is in the case's state: logged in, key exchange sent, or half a
    // second of connecting.
    if (c.waitLogin) {
        ASSERT_TRUE(s.rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    } else if (!c.neverAccept) {
        ASSERT_TRUE(cam.device.waitFor(
            [](const std::vector<camsim::Received>& r) {
                for (auto& m : r)
                    if (m.command == CTRL_KEY_EXCHANGE) return true;
                return false;
            },
            10000));
    } else {
        usleep(500 * 1000);
    }
    // A further 200 ms so the worker is settled in that state before stopping.
    usleep(200 * 1000);
    EXPECT_LT(s.stop(), 1.5);
    // Only the logged-in case has a login.
    EXPECT_TRUE(cam.control.logins().size() == (c.waitLogin ? 1u : 0u));
}

// Connecting never gets accepted; WaitingForKey has a camera silent after the key exchange;
// LoggedIn completes the login.
INSTANTIATE_TEST_SUITE_P(States, CtrlStop,
                         ::testing::Values(StopCase{"Connecting", true, camsim::KeyMode::Answer, SwFlagRow::FlagNotSet, false},
                                           StopCase{"WaitingForKey", false, camsim::KeyMode::Silent, SwFlagRow::FlagSet, false},
                                           StopCase{"LoggedIn", false, camsim::KeyMode::Answer, SwFlagRow::FlagSet, true}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
