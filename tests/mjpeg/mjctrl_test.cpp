// The legacy control session against the virtual camera's legacy family on loopback: the
// credential page, login and verify, start and stop of video, sound and talk, the camera's opaque
// messages, keep-alive, reconnection, and hostile answers.
#include "mjpeg_support.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

using camsim::LegacyCheck;
using camsim::LegacyFault;

namespace {

struct CheckCase {
    const char* name;
    LegacyCheck mode;
    const char* password;  // what the session sends; the camera expects "secret"
    int privilegeEvents;   // NET_MSG_PRIVILEGE raised
    int flag;              // its value
    bool logsIn;           // the binary login follows
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CredentialCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CredentialCheck, Outcome) {
    const CheckCase& c = GetParam();
    LegacyRig rig;
    rig.cam.edit([&](camsim::LegacyConfig& cfg) {
        // The page reports privilege 2; the session keeps it as its user right only when the check
        // flag is 1.
        cfg.checkUser = c.mode;
        cfg.privilege = 2;
    });
    // Overwrites the password the rig set before the session starts.
    std::strcpy(rig.param.password, c.password);
    CtrlSession s(&rig.param);
    if (c.logsIn) {
        ASSERT_TRUE(s.rec.waitFor(NET_MSG_LOGIN, 1, 8000));
    } else {
        ASSERT_TRUE(s.rec.waitFor(NET_MSG_PRIVILEGE, 1, 8000));
        // A refused check ends the worker: no binary connection follows.
        usleep(300 * 1000);
        EXPECT_TRUE(rig.cam.received().empty());
        EXPECT_EQ(rig.cam.openControl(), 0);
    }
    auto priv = s.rec.with(NET_MSG_PRIVILEGE);
    ASSERT_EQ(static_cast<int>(priv.size()), c.privilegeEvents);
    if (c.privilegeEvents) {
        EXPECT_EQ(priv[0].status(), c.flag);
        EXPECT_EQ(priv[0].length, 4);
    }
    // The right value is 2 only for an accepted check; every other outcome leaves 0.
    EXPECT_EQ(s.ctrl->userRightValue(), c.flag == 1 ? 2 : 0);
    auto web = rig.cam.webRequests();
    ASSERT_FALSE(web.empty());
    EXPECT_EQ(web[0].path, "/check_user.cgi");
    // When the check succeeds, the privilege event is the first event of all, before the login
    // event.
    if (c.logsIn && c.privilegeEvents) {
        // The privilege is known before the binary connection is made.
        auto events = s.rec.events();
        EXPECT_EQ(events.front().id, NET_MSG_PRIVILEGE);
    }
}

// A wrong password and a refused check both give one privilege event with flag 0 and no login; a
// page with no body gives no privilege event, yet the binary login still follows.
INSTANTIATE_TEST_SUITE_P(
    Legacy, CredentialCheck,
    ::testing::Values(CheckCase{"accepted", LegacyCheck::Check, "secret", 1, 1, true},
                      CheckCase{"wrong_password", LegacyCheck::Check, "nope", 1, 0, false},
                      CheckCase{"refused", LegacyCheck::Refuse, "secret", 1, 0, false},
                      CheckCase{"no_body", LegacyCheck::NoBody, "secret", 0, 0, true}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(MJCtrlCheck, CredentialsAreEncodedIntoTheQuery) {
    // Both contain &, =, % or a space; unencoded they would split the query, and the password
    // would add a separate pwd=x parameter.
    const std::string user = "ad&min=1", pwd = "p w%&pwd=x";
    LegacyRig rig(user, pwd);
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_PRIVILEGE, 1, 8000));
    EXPECT_EQ(s.rec.with(NET_MSG_PRIVILEGE)[0].status(), 1);
    auto web = rig.cam.webRequests();
    ASSERT_FALSE(web.empty());
    EXPECT_EQ(web[0].user, user);
    EXPECT_EQ(web[0].pwd, pwd);
    // The raw target must not contain the split, while the camera's decoded values above equal the
    // originals.
    EXPECT_EQ(web[0].target.find("&pwd=x"), std::string::npos) << web[0].target;
}

// An empty number reads as 0, a too-large one is held at 2147483647, a negative one is kept, and a
// missing or cut-off "pri" is not found.
TEST(MJCtrlCheck, PrivilegeParsing) {
    struct Row {
        const char* body;
        bool found;
        int value;
    } rows[] = {
        {"var pri=2;", true, 2},
        {"var user=\"a\";\nvar pri=3;\n", true, 3},
        {"var pri=;", true, 0},
        {"var pri=99999999999999;", true, 2147483647},
        {"var pri=-1;", true, -1},
        {"var result=\"Auth Failed\";", false, 0},
        {"var pr", false, 0},
    };
    for (auto& r : rows) {
        // Any value the parser finds must overwrite this starting value.
        int v = -77;
        // No terminator after the body: the search must stay inside it.
        std::string body(r.body);
        // A vector copy has no terminating zero, so reading past the body would show.
        std::vector<char> exact(body.begin(), body.end());
        EXPECT_EQ(CMJCtrl::ParsePrivilege(exact.data(), static_cast<int>(exact.size()), &v), r.found) << r.body;
        if (r.found) {
            EXPECT_EQ(v, r.value) << r.body;
        }
    }
    // A null body is not found, and the null output is left alone.
    EXPECT_FALSE(CMJCtrl::ParsePrivilege(nullptr, 5, nullptr));
}

TEST(MJCtrlLogin, AcceptedIsFollowedByVerify) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    auto login = s.rec.with(NET_MSG_LOGIN);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].status(), MJ_LOGIN_ACCEPTED);
    // An accepted login carries length 0; a refused one carries the camera's result (see the next
    // test).
    EXPECT_EQ(login[0].length, 0);
    auto msgs = rig.cam.received();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].code, OPR_LOGIN_REQ);
    // The login request carries no payload; verify is the next request sent.
    EXPECT_TRUE(msgs[0].payload.empty());
    EXPECT_EQ(msgs[1].code, OPR_VERIFY_REQ);
    auto verify = s.rec.with(NET_MSG_VERIFY);
    ASSERT_EQ(verify.size(), 1u);
    // Verify event layout: a 16-bit result at 0, one byte at 2, then a 32-bit value at 3.
    ASSERT_EQ(verify[0].length, kMJVerifyEventSize);
    EXPECT_EQ(ReadLE16(verify[0].data.data()), 0);
    EXPECT_EQ(static_cast<uint8_t>(verify[0].data[2]), 1);
    EXPECT_EQ(ReadLE32(verify[0].data.data() + 3), 2u);  // the privilege of the credential page
}

TEST(MJCtrlLogin, RefusedSendsNoVerify) {
    LegacyRig rig;
    // The camera answers the login with result 3, which comes back as the event length.
    rig.cam.edit([](camsim::LegacyConfig& c) { c.loginResult = 3; });
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_LOGIN, 1, 8000));
    auto login = s.rec.with(NET_MSG_LOGIN);
    EXPECT_EQ(login[0].status(), MJ_LOGIN_REFUSED);
    EXPECT_EQ(login[0].length, 3);
    usleep(200 * 1000);
    EXPECT_TRUE(rig.cam.received(false, OPR_VERIFY_REQ).empty());
    EXPECT_TRUE(s.rec.with(NET_MSG_VERIFY).empty());
}

TEST(MJCtrlLogin, VerifyCutsCopiesNotTheSharedRecord) {
    // 18 and 15 characters, both longer than the 11 characters each verify field keeps.
    const std::string user = "administrator_long", pwd = "password-of-15c";
    LegacyRig rig(user, pwd);
    tagCtrlThreadParam before = rig.param;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    auto v = rig.cam.received(false, OPR_VERIFY_REQ);
    ASSERT_EQ(v.size(), 1u);
    // Each field holds 11 characters and a terminator; the user name field starts at 0 and the
    // password field at kMJVerifyField.
    ASSERT_EQ(v[0].payload.size(), static_cast<size_t>(kMJVerifyPayload));
    EXPECT_EQ(std::string(v[0].payload.data()), user.substr(0, 11));
    EXPECT_EQ(std::string(v[0].payload.data() + kMJVerifyField), pwd.substr(0, 11));
    EXPECT_EQ(v[0].payload[11], 0);
    EXPECT_EQ(v[0].payload[12], 0);
    // The camera compares the cut credentials: accepted.
    EXPECT_EQ(ReadLE16(s.rec.with(NET_MSG_VERIFY)[0].data.data()), 0);
    // The cut is made on copies: the shared parameter record is byte-identical to what it was
    // before the session.
    EXPECT_EQ(std::memcmp(&before, &rig.param, sizeof before), 0);
    EXPECT_EQ(std::string(rig.param.userName), user);
}

struct StartCase {
    const char* name;
    // Pointers to members let one test body drive video, audio and talk alike.
    int (CMJCtrl::*start)();
    int (CMJCtrl::*stop)();
    int startCode, stopCode, eventId, okStatus, errStatus;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartStop : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartStop, RoundTrip) {
    const StartCase& c = GetParam();
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    camsim::LegacyConfig cfg = rig.cam.config();
    // The value expected in the start event's length: the media id for video, the audio value for
    // sound, the talk value for talk.
    uint32_t value = c.eventId == NET_MSG_LIVE ? cfg.mediaId : c.eventId == NET_MSG_AUDIO ? cfg.audioValue : cfg.talkValue;

    EXPECT_EQ(((*s.ctrl).*c.start)(), 1);
    ASSERT_TRUE(s.rec.waitFor(c.eventId, 1, 3000));
    auto e = s.rec.with(c.eventId);
    EXPECT_EQ(e[0].status(), c.okStatus);
    EXPECT_EQ(static_cast<uint32_t>(e[0].length), value);
    auto req = rig.cam.received(false, c.startCode);
    ASSERT_EQ(req.size(), 1u);
    // Each start request carries a single byte of 1; each stop request is empty.
    EXPECT_EQ(req[0].payload, std::string(1, '\1'));

    EXPECT_EQ(((*s.ctrl).*c.stop)(), 1);
    ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.received(false, c.stopCode).empty(); }, 3000));
    EXPECT_TRUE(rig.cam.received(false, c.stopCode)[0].payload.empty());

    // The camera's error: the error status, with the camera's result as the length.
    rig.cam.edit([](camsim::LegacyConfig& k) { k.videoResult = k.audioResult = k.talkResult = 4; });
    ((*s.ctrl).*c.start)();
    ASSERT_TRUE(s.rec.waitFor(c.eventId, 2, 3000));
    e = s.rec.with(c.eventId);
    EXPECT_EQ(e[1].status(), c.errStatus);
    EXPECT_EQ(e[1].length, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Legacy, StartStop,
    ::testing::Values(StartCase{"video", &CMJCtrl::VideoStartReq, &CMJCtrl::VideoEnd, OPR_VIDEO_START_REQ, OPR_VIDEO_END,
                                NET_MSG_LIVE, MJ_VIDEO_STARTED, MJ_VIDEO_ERROR},
                      StartCase{"audio", &CMJCtrl::AudioStartReq, &CMJCtrl::AudioEnd, OPR_AUDIO_START_REQ, OPR_AUDIO_END,
                                NET_MSG_AUDIO, MJ_AUDIO_STARTED, MJ_AUDIO_ERROR},
                      StartCase{"talk", &CMJCtrl::TalkStartReq, &CMJCtrl::TalkEnd, OPR_TALK_START_REQ, OPR_TALK_END,
                                NET_MSG_TALK, MJ_TALK_STARTED, MJ_TALK_ERROR}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(MJCtrlRequests, OtherOperationsCarryTheirPayloads) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    s.ctrl->DecoderControlReq(0x1a);
    s.ctrl->VideoFrameIntervalReq(40);
    s.ctrl->CameraParamsFetchReq();
    s.ctrl->CameraParamsSetReq(1, 200);
    s.ctrl->KeepAliveReq();
    struct {
        int code;
        std::string payload;
    } want[] = {{OPR_DECODER_CONTROL_REQ, "\x1a"},
                {OPR_VIDEO_FRAME_INTERVAL, Le32(40)},
                {OPR_CAMERA_PARAMS_FETCH_REQ, ""},
                {OPR_CAMERA_PARAMS_SET_REQ, std::string("\x01\xc8", 2)},
                {OPR_KEEP_ALIVE, ""}};
    for (auto& w : want) {
        ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.received(false, w.code).empty(); }, 3000)) << w.code;
        EXPECT_EQ(rig.cam.received(false, w.code)[0].payload, w.payload) << w.code;
    }
}

TEST(MJCtrlRequests, WithoutConnectionNothingIsSent) {
    // Nothing listens on this port, so no request can be written.
    tagCtrlThreadParam p = LegacyParam(ClosedTcpPort(), "admin", "secret");
    CMJCtrl ctrl(&p, &CtrlRecorder::Call, nullptr);
    // -1 before any socket exists, and still -1 after CreateSock(0).
    EXPECT_EQ(ctrl.VideoStartReq(), -1);
    ctrl.CreateSock(0);
    EXPECT_EQ(ctrl.TalkEnd(), -1);
    EXPECT_EQ(ctrl.DecoderControlReq(3), -1);
}

TEST(MJCtrlMessages, OpaqueMessagesPassedWithTheirFixedLengths) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    // Three distinct fill patterns so each event can be matched to its message byte by byte.
    std::string p17(21, '\0'), p18(30, '\0'), p25(23, '\0');
    for (size_t i = 0; i < p18.size(); ++i) {
        if (i < p17.size()) p17[i] = static_cast<char>(0x40 + i);
        p18[i] = static_cast<char>(0x80 + i);
        if (i < p25.size()) p25[i] = static_cast<char>(i);
    }
    rig.cam.sendControl(17, p17);
    rig.cam.sendControl(18, p18);  // longer than its fixed length: the first 22 bytes go on
    rig.cam.sendControl(25, p25);
    // Codes 17, 18 and 25 are delivered as NET_MSG_CONNECT_FAILED events with fixed lengths 21, 22
    // and 23.
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 3, 3000));
    auto e = s.rec.with(NET_MSG_CONNECT_FAILED);
    EXPECT_EQ(e[0].length, 21);
    EXPECT_EQ(e[0].data, p17);
    EXPECT_EQ(e[1].length, 22);
    EXPECT_EQ(e[1].data, p18.substr(0, 22));
    EXPECT_EQ(e[2].length, 23);
    EXPECT_EQ(e[2].data, p25);
}

TEST(MJCtrlMessages, ShortAnswersAreRefused) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    // Each answer here is shorter than its code needs and is dropped with no event.
    rig.cam.sendControl(17, std::string(20, 'a'));
    rig.cam.sendControl(18, std::string(2, 'b'));
    rig.cam.sendControl(25, std::string());
    rig.cam.sendControl(OPR_VIDEO_START_RESP, Le16(0));       // success without the stream value
    rig.cam.sendControl(OPR_AUDIO_START_RESP, std::string(1, '\0'));
    rig.cam.sendControl(OPR_VERIFY_RESP, Le16(0));
    rig.cam.sendControl(OPR_LOGIN_RESP, std::string());
    // A whole message after them still arrives: the stream is intact.
    rig.cam.sendControl(25, std::string(23, 'z'));
    // Only the final whole message arrives; the short ones are dropped, yet the framing stays
    // intact.
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 1, 3000));
    usleep(100 * 1000);
    auto e = s.rec.with(NET_MSG_CONNECT_FAILED);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].data, std::string(23, 'z'));
    EXPECT_TRUE(s.rec.with(NET_MSG_LIVE).empty());
    EXPECT_TRUE(s.rec.with(NET_MSG_AUDIO).empty());
    // One verify and one login event, both from the original login; the short answers added none.
    EXPECT_EQ(s.rec.with(NET_MSG_VERIFY).size(), 1u);
    EXPECT_EQ(s.rec.with(NET_MSG_LOGIN).size(), 1u);
}

TEST(MJCtrlMessages, StartAnswerWithoutValueFromCamera) {
    LegacyRig rig;
    // The camera answers a start request with success but no stream value.
    rig.cam.edit([](camsim::LegacyConfig& c) { c.controlFault = LegacyFault::ShortAnswers; });
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    s.ctrl->VideoStartReq();
    ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.received(false, OPR_VIDEO_START_REQ).empty(); }, 3000));
    usleep(200 * 1000);
    // Without the value no NET_MSG_LIVE event is raised.
    EXPECT_TRUE(s.rec.with(NET_MSG_LIVE).empty());
}

TEST(MJCtrlMessages, GarbageBetweenMessagesIsSkipped) {
    LegacyRig rig;
    // The camera writes noise between messages; the session must skip it and still see the video
    // start answer.
    rig.cam.edit([](camsim::LegacyConfig& c) { c.controlFault = LegacyFault::Garbage; });
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    s.ctrl->VideoStartReq();
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_LIVE, 1, 3000));
    EXPECT_EQ(s.rec.with(NET_MSG_LIVE)[0].status(), MJ_VIDEO_STARTED);
}

TEST(MJCtrlMessages, HugeLengthFieldStartsOver) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    std::string head = camsim::LegacyCamera::Message(false, 17, std::string());
    // Offset 15 holds the message length field; the value is one no message can have.
    WriteLE32(&head[15], 0xFFFFFFF0u);
    rig.cam.sendControlRaw(head + std::string(64, 'x'));
    // A length no message can have: the connection is dropped and the session logs in again.
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_VERIFY, 2, 8000));
    // The 64 filler bytes are never delivered as a message 17.
    EXPECT_TRUE(s.rec.with(NET_MSG_CONNECT_FAILED).empty());
}

TEST(MJCtrlParse, DirectMessages) {
    CtrlRecorder rec;
    // No parameter record and no socket: messages are fed straight to ParseData.
    CMJCtrl ctrl(nullptr, &CtrlRecorder::Call, &rec);
    auto feed = [&](int code, const std::string& payload) {
        std::string m = camsim::LegacyCamera::Message(false, code, payload);
        ASSERT_EQ(ctrl.ParseData(m.data(), static_cast<int>(m.size())), 0);
    };
    // One byte is too short for a login answer: no event.
    feed(OPR_LOGIN_RESP, std::string(1, '\0'));  // short
    feed(17, std::string(21, 'q'));
    // A zero result with a 32-bit value gives MJ_TALK_STARTED with the value as the length; a
    // non-zero result gives MJ_TALK_ERROR with that result as the length.
    feed(OPR_TALK_START_RESP, Le16(0) + Le32(0xdeadbeef));
    feed(OPR_TALK_START_RESP, Le16(9));
    feed(99, std::string(50, 'u'));  // unknown: ignored
    auto e = rec.events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].id, NET_MSG_CONNECT_FAILED);
    EXPECT_EQ(e[0].length, 21);
    EXPECT_EQ(e[1].id, NET_MSG_TALK);
    EXPECT_EQ(e[1].status(), MJ_TALK_STARTED);
    EXPECT_EQ(static_cast<uint32_t>(e[1].length), 0xdeadbeefu);
    EXPECT_EQ(e[2].status(), MJ_TALK_ERROR);
    EXPECT_EQ(e[2].length, 9);
}

// The keep-alive is a second empty OPR_LOGIN_REQ on the same connection, 9.5 to 13 s after the
// first.
TEST(MJCtrlSession, KeepAliveIsTheBareLoginEveryTenSeconds) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    ASSERT_TRUE(rig.cam.waitFor([&] { return rig.cam.received(false, OPR_LOGIN_REQ).size() >= 2; }, 14000));
    auto zeros = rig.cam.received(false, OPR_LOGIN_REQ);
    EXPECT_EQ(zeros[0].connection, zeros[1].connection);
    EXPECT_TRUE(zeros[1].payload.empty());
    int64_t gap = zeros[1].atMs - zeros[0].atMs;
    EXPECT_GE(gap, 9500);
    EXPECT_LE(gap, 13000);
    // The keep-alive raises no second NET_MSG_LOGIN event.
    EXPECT_EQ(s.rec.with(NET_MSG_LOGIN).size(), 1u);
}

TEST(MJCtrlSession, KeepAliveTimeIsKeptAcrossAReconnection) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    // The camera drops the control connection a few seconds after the login.
    usleep(4000 * 1000);
    rig.cam.dropBinaryConnections();
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_VERIFY, 2, 8000));
    // Login, login on the new connection, then the first keep-alive.
    ASSERT_TRUE(rig.cam.waitFor([&] { return rig.cam.received(false, OPR_LOGIN_REQ).size() >= 3; }, 14000));
    auto zeros = rig.cam.received(false, OPR_LOGIN_REQ);
    EXPECT_NE(zeros[0].connection, zeros[1].connection);
    EXPECT_EQ(zeros[1].connection, zeros[2].connection);
    // Due 10 s after the session began, not 10 s after the second login (about 14 s).
    int64_t fromFirst = zeros[2].atMs - zeros[0].atMs;
    EXPECT_GE(fromFirst, 9500);
    EXPECT_LE(fromFirst, 12500);
    // The keep-alive follows the second login by about 6 s, well under the 9 s of a restarted
    // timer.
    EXPECT_LT(zeros[2].atMs - zeros[1].atMs, 9000);
}

TEST(MJCtrlSession, LostConnectionStartsOverWithTheCheck) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    EXPECT_EQ(rig.cam.webRequests().size(), 1u);
    rig.cam.dropBinaryConnections();
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_VERIFY, 2, 8000));
    // A reconnection repeats the credential page, so a second web request and a second privilege
    // event appear.
    EXPECT_EQ(rig.cam.webRequests().size(), 2u);
    EXPECT_EQ(s.rec.with(NET_MSG_PRIVILEGE).size(), 2u);
    // A reconnection is not reported as a failure.
    EXPECT_TRUE(s.rec.with(NET_MSG_CONNECT_FAILED).empty());
}

TEST(MJCtrlSession, ReconnectRequest) {
    LegacyRig rig;
    CtrlSession s(&rig.param);
    ASSERT_TRUE(s.loggedIn());
    // Code 12 is not handled here: no new login happens.
    s.ctrl->SendSockMsg(12, 0, 0);  // not a code of this session: ignored
    usleep(200 * 1000);
    EXPECT_EQ(s.rec.with(NET_MSG_VERIFY).size(), 1u);
    // A reconnect request repeats the whole start: credential page, login and verify.
    s.ctrl->SendSockMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_VERIFY, 2, 8000));
    EXPECT_EQ(rig.cam.webRequests().size(), 2u);
}

TEST(MJCtrlSession, ConnectFailuresAreReportedAndPaced) {
    tagCtrlThreadParam p = LegacyParam(ClosedTcpPort(), "admin", "secret");
    CtrlSession s(&p);
    ASSERT_TRUE(s.rec.waitFor(NET_MSG_CONNECT_FAILED, 2, 5000));
    usleep(500 * 1000);
    auto e = s.rec.with(NET_MSG_CONNECT_FAILED);
    // Each failure reports status 1 with length 4.
    for (auto& x : e) {
        EXPECT_EQ(x.status(), 1);
        EXPECT_EQ(x.length, 4);
    }
    // Refused at once on loopback: without a pause this would be thousands.
    EXPECT_LT(e.size(), 60u);
    // The credential page could not be had: skipped without a report.
    EXPECT_TRUE(s.rec.with(NET_MSG_PRIVILEGE).empty());
}

TEST(MJCtrlSession, CloseIsPromptInEveryState) {
    // Closing is timed in three states: the credential check held open by the camera, connect
    // attempts failing, and logged in.
    struct {
        const char* name;
        LegacyCheck check;
        bool closedPort;
    } states[] = {{"held_check", LegacyCheck::Hold, false}, {"connect_failing", LegacyCheck::Check, true},
                  {"logged_in", LegacyCheck::Check, false}};
    for (auto& st : states) {
        LegacyRig rig;
        rig.cam.edit([&](camsim::LegacyConfig& c) { c.checkUser = st.check; });
        if (st.closedPort) rig.param.port = ClosedTcpPort();
        auto s = std::make_unique<CtrlSession>(&rig.param);
        if (st.check == LegacyCheck::Hold) {
            ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.webRequests().empty(); }, 3000));
        } else if (st.closedPort) {
            ASSERT_TRUE(s->rec.waitFor(NET_MSG_CONNECT_FAILED, 1, 5000));
        } else {
            ASSERT_TRUE(s->loggedIn());
        }
        auto t0 = std::chrono::steady_clock::now();
        // Destroying the session must stop its worker within 1 s in each state.
        s.reset();
        EXPECT_LT(SecondsSince(t0), 1.0) << st.name;
    }
}

TEST(MJCtrlSession, SilentCameraKeepsTheSessionWaiting) {
    LegacyRig rig;
    // The camera accepts the connection but never answers, so no login event comes while the
    // connection stays open.
    rig.cam.edit([](camsim::LegacyConfig& c) { c.controlFault = LegacyFault::Silent; });
    auto s = std::make_unique<CtrlSession>(&rig.param);
    ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.received(false, OPR_LOGIN_REQ).empty(); }, 5000));
    usleep(300 * 1000);
    EXPECT_TRUE(s->rec.with(NET_MSG_LOGIN).empty());
    EXPECT_EQ(rig.cam.openControl(), 1);
    // Requests still go out on the open connection; nothing answers them.
    EXPECT_EQ(s->ctrl->VideoStartReq(), 1);
    ASSERT_TRUE(rig.cam.waitFor([&] { return !rig.cam.received(false, OPR_VIDEO_START_REQ).empty(); }, 3000));
    auto t0 = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(SecondsSince(t0), 1.0);
}

TEST(MJCtrlSession, RefusedBinaryConnectionRetries) {
    LegacyRig rig;
    // The camera refuses the binary connection; each retry starts again from the credential page,
    // so a second web request shows the retry.
    rig.cam.edit([](camsim::LegacyConfig& c) { c.controlFault = LegacyFault::Refuse; });
    CtrlSession s(&rig.param);
    ASSERT_TRUE(rig.cam.waitFor([&] { return rig.cam.webRequests().size() >= 2; }, 8000));
    EXPECT_TRUE(s.rec.with(NET_MSG_LOGIN).empty());
    rig.cam.edit([](camsim::LegacyConfig& c) { c.controlFault = LegacyFault::None; });
    // Once the camera accepts again, the retrying session logs in.
    ASSERT_TRUE(s.loggedIn());
}

}  // namespace
