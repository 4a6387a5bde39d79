// A logged-in control session receiving the camera's messages: every state message and event
// with its id and size, CGI answers routed by the command named after the block, snapshots, the
// camera's faults; and uploads arriving byte for byte.
#include "ctrl_support.h"

#include <kestrova/vllog.h>
#include "support/loopback.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <tuple>

namespace {

using camsim::ControlFault;
using camsim::SwFlagRow;

// The parameters are (UDT, encrypted). Each test starts from a logged-in session with the recorder
// cleared.
class LoggedIn : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool udt() const { return std::get<0>(GetParam()); }
    bool encrypted() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        // Encrypted sessions use a camera whose flag row is set.
        cam = std::make_unique<VirtualCamera>(encrypted() ? SwFlagRow::FlagSet : SwFlagRow::FlagNotSet);
        ASSERT_TRUE(cam->start());
        param = MakeParam(cam->device.port(), cam->web.httpPort(), "admin", "");
        // Recorder::Call gets every event with rec as its user pointer; the tests wait on and
        // inspect rec.
        ctrl = std::make_unique<CCtrl>(&param, &Recorder::Call, &rec);
        ctrl->CreateSock(udt() ? 1 : 0);
        ctrl->StartThread();
        // NET_MSG_INIT_INFO marks a finished login, and the test allows it up to 15 seconds.
        ASSERT_TRUE(rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
        // Let the requests that follow a login finish before the test's own traffic.
        if (encrypted()) {
            // An encrypted session ends its follow-up requests with the product-info answer. A
            // plain one ends when the web server sees getPortInfo, followed here by a 600 ms
            // pause.
            ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_PRODUCT_ALL_INFO, 1, 10000));
        } else {
            ASSERT_TRUE(Eventually(
                [&] {
                    for (auto& r : cam->web.requests())
                        if (r.param("cmd") == "getPortInfo") return true;
                    return false;
                },
                10000));
            usleep(600 * 1000);
        }
        // Clearing here leaves only the test's own events in rec.
        rec.clear();
    }
    // The session is stopped while the camera is still running.
    void TearDown() override { ctrl.reset(); }

    // Encrypted payloads are padded to a multiple of 16: 5 becomes 16, 342 becomes 352, 545
    // becomes 560. Plain sizes stay as they are.
    int wireSize(int plain) const { return encrypted() ? (plain + 15) / 16 * 16 : plain; }
    void sendCgi(const std::string& text) {
        // Message 19 carries the text's length in the first argument and its address, as an
        // integer, in the second.
        ctrl->SendSockMsg(19, int64_t(text.size()), int64_t(reinterpret_cast<intptr_t>(text.c_str())));
    }

    std::unique_ptr<VirtualCamera> cam;
    tagCtrlThreadParam param{};
    Recorder rec;
    std::unique_ptr<CCtrl> ctrl;
};

// For example, (true, false) is named UdtPlain.
std::string Name(const ::testing::TestParamInfo<std::tuple<bool, bool>>& i) {
    return std::string(std::get<0>(i.param) ? "Udt" : "Tcp") + (std::get<1>(i.param) ? "Encrypted" : "Plain");
}

TEST_P(LoggedIn, EveryStateMessageArrivesWithItsIdAndSizeAndTheOneByteVariants) {
    for (int cmd : camsim::ControlSizedCommands()) {
        int plain = camsim::ControlPlainSize(cmd);
        // Each command is sent at its expected size and at one byte less and more. Sizes of zero
        // or less are skipped.
        for (int size : {plain, plain - 1, plain + 1}) {
            if (size <= 0) continue;
            rec.clear();
            ASSERT_TRUE(cam->control.sendEvent(cmd, size));
            ASSERT_TRUE(rec.waitFor(cmd, 1, 5000)) << cmd << " size " << size;
            auto e = rec.with(cmd)[0];
            // The delivered length is the wire size, so encrypted events report the padded length.
            EXPECT_EQ(e.length, wireSize(size)) << cmd;
            // Decrypted: the bytes the camera meant, padding zero.
            std::string want = camsim::ControlCamera::EventPayload(cmd, size);
            // The zero padding is part of the delivered bytes, so the expected payload is extended
            // to match.
            want.resize(size_t(wireSize(size)), '\0');
            EXPECT_EQ(e.data, want) << cmd;
        }
    }
}

TEST_P(LoggedIn, CgiAnswersAreRoutedByTheCommandNamedAfterTheBlock) {
    const std::string block = "<CGI_Result>\n<result>0</result>\n</CGI_Result>";
    // The text after the block names the command. The three known names map to their own ids; any
    // other name, or none, maps to NET_MSG_CGI_RESULT.
    struct Row {
        const char* trailing;
        int id;
    } rows[] = {{"getDevInfo", NET_MSG_CGI_DEV_INFO},
                {"getProductAllInfo", NET_MSG_CGI_PRODUCT_ALL_INFO},
                {"getPortInfo", NET_MSG_CGI_PORT_INFO},
                {"setPTZSpeed", NET_MSG_CGI_RESULT},
                {"", NET_MSG_CGI_RESULT}};
    for (const Row& r : rows) {
        rec.clear();
        // The text before the opening tag is dropped, so the delivered data and length are the
        // block alone.
        ASSERT_TRUE(cam->control.sendCgiResult("junk before" + block, r.trailing));
        ASSERT_TRUE(rec.waitFor(r.id, 1, 5000)) << r.trailing;
        // The pause gives a second, unwanted event time to arrive before the count is checked.
        usleep(100 * 1000);
        auto events = rec.events();
        ASSERT_EQ(events.size(), 1u) << r.trailing;  // 20/21/22 in place of 115, not beside it
        EXPECT_EQ(events[0].length, int(block.size()));
        EXPECT_EQ(events[0].data, block);
    }
    // Restart commands: 24 after the 115, in encrypted sessions only.
    for (const char* name : {"setIpInfo", "rebootSystem", "restoreToFactorySetting", "removePath", "fwUpgrade"}) {
        rec.clear();
        ASSERT_TRUE(cam->control.sendCgiResult(block, name));
        ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000));
        usleep(100 * 1000);
        auto events = rec.events();
        ASSERT_EQ(events.size(), encrypted() ? 2u : 1u) << name;
        if (encrypted()) {
            EXPECT_EQ(events[1].id, NET_MSG_DEVICE_RESTART);
            EXPECT_EQ(events[1].data, block);
        }
    }
    // Without both markers the payload goes on as it came.
    rec.clear();
    // Here the closing tag comes before the opening one.
    ASSERT_TRUE(cam->control.sendPayload(CTRL_CGI_RESULT, "</CGI_Result><CGI_Result>getPortInfo"));
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000));
    EXPECT_EQ(rec.with(NET_MSG_CGI_RESULT)[0].data.substr(0, 36), "</CGI_Result><CGI_Result>getPortInfo");
    // 603 is trimmed the same way.
    rec.clear();
    ASSERT_TRUE(cam->control.sendPayload(603, "x" + block + "tail"));
    ASSERT_TRUE(rec.waitFor(603, 1, 5000));
    EXPECT_EQ(rec.with(603)[0].data, block);
}

TEST_P(LoggedIn, CgiRequestsGoOverTheChannelAndBadLengthsAreRefused) {
    sendCgi("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=getDevInfo");
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_DEV_INFO, 1, 5000));
    // The virtual camera answers getDevInfo with its own product name.
    EXPECT_NE(rec.with(NET_MSG_CGI_DEV_INFO)[0].data.find("<productName>KV-C2 Virtual</productName>"),
              std::string::npos);
    auto cgi = cam->control.cgiRequests();
    ASSERT_FALSE(cgi.empty());
    EXPECT_EQ(cgi.back().command, "getDevInfo");
    // The camera records whether the request came encrypted, and that must match the session.
    EXPECT_EQ(cgi.back().encrypted, encrypted());

    size_t before = cam->control.cgiRequests().size();
    std::string big(70 * 1024, 'a');
    // The next four messages are a length of -1, a 70 KiB text, a null address and the unknown
    // code 777. None of them reaches the camera, so the count grows by one, for the getPortInfo
    // request after them.
    ctrl->SendSockMsg(19, -1, int64_t(reinterpret_cast<intptr_t>("x")));
    ctrl->SendSockMsg(19, int64_t(big.size()), int64_t(reinterpret_cast<intptr_t>(big.c_str())));
    ctrl->SendSockMsg(19, 10, 0);
    ctrl->SendSockMsg(777, 1, 2);
    sendCgi("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=getPortInfo");
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_PORT_INFO, 1, 5000));
    EXPECT_EQ(cam->control.cgiRequests().size(), before + 1);
}

TEST_P(LoggedIn, SnapshotArrivesAsTheCameraTookIt) {
    // 10000 bytes come from a generator seeded with 7, so every run sends the same data.
    std::string jpeg(10000, '\0');
    std::mt19937 rng(7);
    for (auto& c : jpeg) c = char(rng());
    ASSERT_TRUE(cam->control.sendSnapshot(jpeg));
    ASSERT_TRUE(rec.waitFor(NET_MSG_SNAPSHOT, 1, 5000));
    auto e = rec.with(NET_MSG_SNAPSHOT)[0];
    EXPECT_EQ(e.length, 10000);
    EXPECT_TRUE(e.data == jpeg);
}

TEST_P(LoggedIn, KeepAlivesEveryThreeSecondsEvenFromASilentCamera) {
    cam->control.setFault(ControlFault::Silent);
    // Counts the keep-alives already logged, then requires at least one more within 10 seconds.
    auto start = cam->control.keepAlives().size();
    ASSERT_TRUE(Eventually([&] { return cam->control.keepAlives().size() >= start + 1; }, 10000));
    auto ka = cam->control.keepAlives();
    ASSERT_GE(ka.size(), 2u);
    // The gap between the last two must be at least 2.5 s and under 10 s.
    int64_t gap = ka[ka.size() - 1].atMs - ka[ka.size() - 2].atMs;
    EXPECT_GE(gap, 2500);
    EXPECT_LT(gap, 10000);
    // The keep-alive carries 4 bytes, which is 16 on the wire when encrypted.
    EXPECT_EQ(ka.back().wireLength, wireSize(4));
    EXPECT_EQ(ka.back().value, 0x55667788u);
}

TEST_P(LoggedIn, GarbageBetweenMessagesIsSkipped) {
    cam->control.setFault(ControlFault::Garbage);
    // 200 is sent last, so once it arrives, 102 and 109 were sent before it; each must be
    // delivered exactly once.
    for (int cmd : {102, 109, 200}) ASSERT_TRUE(cam->control.sendEvent(cmd));
    ASSERT_TRUE(rec.waitFor(200, 1, 5000));
    EXPECT_EQ(rec.count(102), 1u);
    EXPECT_EQ(rec.count(109), 1u);
    // 342 bytes of payload, or 352 when encrypted.
    EXPECT_EQ(rec.with(200)[0].length, wireSize(342));
}

TEST_P(LoggedIn, ACloseAfterSomeMessagesLeadsToANewLogin) {
    // The camera closes the connection after two messages. The session must log in again without
    // reporting a failed connection, so the camera counts two logins.
    cam->control.setFault(ControlFault::CloseAfter, 2);
    ASSERT_TRUE(cam->control.sendEvent(102));
    ASSERT_TRUE(cam->control.sendEvent(103));
    ASSERT_TRUE(rec.waitFor(103, 1, 5000));
    cam->control.setFault(ControlFault::None);
    ASSERT_TRUE(rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    EXPECT_EQ(cam->control.logins().size(), 2u);
    EXPECT_EQ(rec.count(NET_MSG_CONNECT_FAILED), 0u);
}

TEST_P(LoggedIn, AMessageStalledHalfWayIsNotDeliveredAndDoesNotHoldTheSession) {
    cam->control.setFault(ControlFault::StallMidMessage);
    ASSERT_TRUE(cam->control.sendEvent(106));
    // Half the message is sent and then held back; after 500 ms nothing has been delivered.
    usleep(500 * 1000);
    EXPECT_EQ(rec.count(106), 0u);
    cam->control.setFault(ControlFault::None);
    // VL_MSG_RECONNECT makes the session start over and log in again. A complete 106 then arrives
    // with 545 bytes.
    ctrl->SendSockMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
    ASSERT_TRUE(cam->control.sendEvent(106));
    ASSERT_TRUE(rec.waitFor(106, 1, 5000));
    EXPECT_EQ(rec.with(106)[0].length, wireSize(545));
}

// All four combinations of transport and encryption.
INSTANTIATE_TEST_SUITE_P(Sessions, LoggedIn, ::testing::Combine(::testing::Bool(), ::testing::Bool()), Name);

// Uploads over both transports; encryption does not change the pieces.
class Upload : public LoggedIn {
protected:
    std::string makeFile(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        // Seeding with the size makes each file's bytes repeatable.
        std::mt19937 rng{unsigned(size)};
        for (auto& c : bytes) c = char(rng());
        dir.write(name, bytes);
        return bytes;
    }
    void upload(const std::string& path, const char* cmd) {
        // Message 23 passes the file path. The CGI command that follows is what starts the upload,
        // once the camera acknowledges it.
        ctrl->SendSockMsg(23, int64_t(reinterpret_cast<intptr_t>(path.c_str())), 0);
        sendCgi(std::string("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=") + cmd);
    }
    TempDir dir;
};

TEST_P(Upload, FilesArriveByteForByte) {
    struct Case {
        const char* name;
        size_t size;
        const char* cmd;
        int kind;
    } cases[] = {{"fw_2048.bin", 2048, "fwUpgrade", 1},
                 {"fw_2049.bin", 2049, "fwUpgrade", 1},
                 {"config_5m.bin", 5 * 1024 * 1024 + 77, "importConfig", 0}};
    for (const Case& c : cases) {
        std::string bytes = makeFile(c.name, c.size);
        rec.clear();
        upload(dir.file(c.name), c.cmd);
        ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000)) << c.name;
        ASSERT_TRUE(Eventually(
            [&] {
                auto u = cam->control.uploads();
                // Waits up to 60 seconds until every piece the camera expects has arrived.
                return u.count(c.name) && u[c.name].piecesReceived == u[c.name].pieceCount;
            },
            60000))
            << c.name;
        auto u = cam->control.uploads()[c.name];
        EXPECT_TRUE(u.errors.empty()) << (u.errors.empty() ? "" : u.errors[0]);
        EXPECT_TRUE(u.complete());
        EXPECT_EQ(u.fileSize, int32_t(c.size));
        EXPECT_EQ(u.kind, c.kind);
        EXPECT_EQ(u.pieceCount, int((c.size + 1023) / 1024));
        EXPECT_TRUE(u.data == bytes) << c.name;
    }
    EXPECT_EQ(cam->control.uploads()["fw_2048.bin"].pieceCount, 2);
    EXPECT_EQ(cam->control.uploads()["fw_2049.bin"].pieceCount, 3);
}

TEST_P(Upload, PathWithoutSlashIsTheNameAndImportConfigWinsOverFwUpgrade) {
    std::string bytes = makeFile("plain_name.cfg", 1500);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A bare file name is resolved against the working directory, so the test moves into the
    // temporary one.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The command is fwUpgrade (so acknowledged), the text also names importConfig: kind 0.
    ctrl->SendSockMsg(23, int64_t(reinterpret_cast<intptr_t>("plain_name.cfg")), 0);
    sendCgi("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=fwUpgrade&note=importConfig");
    bool done = Eventually([&] { return cam->control.uploads()["plain_name.cfg"].complete(); }, 10000);
    // The old directory is restored before done is checked, so a failure does not leave the
    // process in the temporary one.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(done);
    auto u = cam->control.uploads()["plain_name.cfg"];
    EXPECT_EQ(u.kind, 0);
    // 1500 bytes make two pieces.
    EXPECT_EQ(u.pieceCount, 2);
    EXPECT_TRUE(u.data == bytes);
}

TEST_P(Upload, EmptyFileSendsOnlyAKeepAlive) {
    makeFile("empty.bin", 0);
    size_t ka = cam->control.keepAlives().size();
    upload(dir.file("empty.bin"), "fwUpgrade");
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000));
    ASSERT_TRUE(Eventually([&] { return cam->control.keepAlives().size() > ka; }, 5000));
    usleep(200 * 1000);
    // A zero-byte file yields no pieces; the keep-alive awaited above is all the camera gets.
    EXPECT_EQ(cam->control.piecesReceived(), 0);
}

TEST_P(Upload, RefusedAcknowledgementStartsNothingAndKeepsThePath) {
    std::string bytes = makeFile("fw.bin", 3000);
    // With -1 the camera refuses the acknowledgement.
    cam->control.setUploadResult(-1);
    upload(dir.file("fw.bin"), "fwUpgrade");
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000));
    usleep(300 * 1000);
    EXPECT_EQ(cam->control.piecesReceived(), 0);
    // The path and kind stayed: an accepted second attempt uploads the file.
    cam->control.setUploadResult(0);
    sendCgi("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=fwUpgrade");
    ASSERT_TRUE(Eventually([&] { return cam->control.uploads()["fw.bin"].complete(); }, 10000));
    EXPECT_TRUE(cam->control.uploads()["fw.bin"].data == bytes);
    // Done: the path is cleared, so another acknowledgement sends nothing more.
    int pieces = cam->control.piecesReceived();
    sendCgi("/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=fwUpgrade");
    // Three CGI results so far: the refused one, the accepted one and this one.
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 3, 5000));
    usleep(300 * 1000);
    EXPECT_EQ(cam->control.piecesReceived(), pieces);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Upload, ::testing::Combine(::testing::Bool(), ::testing::Bool()), Name);

// Filled by CaptureLog while it is installed as the log sink. Every access takes gLogLock.
std::vector<std::string> gLog;
std::mutex gLogLock;
void CaptureLog(const char* line, void*) {
    std::lock_guard<std::mutex> g(gLogLock);
    gLog.push_back(line);
}

// Instantiated below for plain TCP only.
class TcpSession : public LoggedIn {};

TEST_P(TcpSession, FilesTooLargeForThePieceFieldsAreRefusedWithALogLine) {
    TempDir dir;
    std::string path = dir.file("huge.bin");
    {
        std::ofstream f(path, std::ios::binary);
    }
    // The file is grown to 32 MiB without writing its contents. The test expects no piece to be
    // sent and a log line naming the file.
    ASSERT_EQ(truncate(path.c_str(), 32LL * 1024 * 1024), 0);
    vl_set_log_sink(&CaptureLog, nullptr);
    ctrl->SendSockMsg(23, int64_t(reinterpret_cast<intptr_t>(path.c_str())), 0);
    std::string cmd = "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=fwUpgrade";
    ctrl->SendSockMsg(19, int64_t(cmd.size()), int64_t(reinterpret_cast<intptr_t>(cmd.c_str())));
    ASSERT_TRUE(rec.waitFor(NET_MSG_CGI_RESULT, 1, 5000));
    usleep(500 * 1000);
    // The sink is removed before gLog is read.
    vl_set_log_sink(nullptr, nullptr);
    EXPECT_EQ(cam->control.piecesReceived(), 0);
    bool logged = false;
    {
        std::lock_guard<std::mutex> g(gLogLock);
        for (auto& l : gLog) logged |= l.find("huge.bin") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // The session is still fine.
    ASSERT_TRUE(cam->control.sendEvent(102));
    ASSERT_TRUE(rec.waitFor(102, 1, 5000));
}

TEST_P(TcpSession, ABrokenConnectionEndsTheUploadAndTheSessionLogsInAgain) {
    TempDir dir;
    // 8 MiB would take 8192 pieces. The camera closes the connection during the upload, so fewer
    // arrive.
    std::string bytes(8 * 1024 * 1024, 'u');
    dir.write("big.bin", bytes);
    cam->control.setFault(ControlFault::CloseOnUpload);
    vl_set_log_sink(&CaptureLog, nullptr);
    std::string path = dir.file("big.bin");
    ctrl->SendSockMsg(23, int64_t(reinterpret_cast<intptr_t>(path.c_str())), 0);
    std::string cmd = "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=fwUpgrade";
    ctrl->SendSockMsg(19, int64_t(cmd.size()), int64_t(reinterpret_cast<intptr_t>(cmd.c_str())));
    // A new login within 30 seconds shows the session recovered after the upload stopped.
    bool relogged = rec.waitFor(NET_MSG_INIT_INFO, 1, 30000);
    vl_set_log_sink(nullptr, nullptr);
    ASSERT_TRUE(relogged);
    EXPECT_LT(cam->control.piecesReceived(), 8192);
    bool logged = false;
    {
        std::lock_guard<std::mutex> g(gLogLock);
        for (auto& l : gLog) logged |= l.find("upload of big.bin stopped") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_P(TcpSession, ACameraThatRefusesConnectionsIsRetriedWithoutEvents) {
    // The fixture's session is dropped and the camera set to refuse connections before a new
    // session starts.
    ctrl.reset();
    rec.clear();
    cam->device.setRefuseConnections(true);
    size_t probes = cam->web.requests().size();
    ctrl = std::make_unique<CCtrl>(&param, &Recorder::Call, &rec);
    ctrl->CreateSock(0);
    ctrl->StartThread();
    // Each new connection probes the web server again.
    ASSERT_TRUE(cam->web.waitForRequests(probes + 3, 15000));
    EXPECT_TRUE(rec.events().empty());
    cam->device.setRefuseConnections(false);
    // Once connections are accepted again, the session logs in.
    ASSERT_TRUE(rec.waitFor(NET_MSG_INIT_INFO, 1, 15000));
}

INSTANTIATE_TEST_SUITE_P(Tcp, TcpSession, ::testing::Values(std::make_tuple(false, false)), Name);

}  // namespace
