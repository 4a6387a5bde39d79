// Login to live view as a page drives it: the reports after "Login", "LoginSuc" and "Open" over
// TCP, UDT and an encrypted session; refusals; names; a login the page may retry.
#include "controller_fixture.h"

#include "script/object.h"
#include "view/PlayView.h"

namespace {

using kctest::ControllerTest;

// One transport case: `name` becomes the test-name suffix, `accessMode` is passed to Login and
// decides the expected network type, and `encrypted` switches the camera's flag row.
struct Variant {
    const char* name;
    int accessMode;
    bool encrypted;
};

// cameraOptions is overridden so that SetUp, which builds the virtual camera from it, already
// starts an encrypted camera for the encrypted variant.
class LoginToLive : public ControllerTest, public ::testing::WithParamInterface<Variant> {
protected:
    camsim::CameraOptions cameraOptions() override {
        camsim::CameraOptions o = ControllerTest::cameraOptions();
        if (GetParam().encrypted) o.web.swFlag = camsim::SwFlagRow::FlagSet;
        return o;
    }
};

TEST_P(LoginToLive, ReportsAfterLoginLoginSucAndOpen) {
    start(1);
    // The port is the camera's binary port in both branches; only the access mode differs between
    // variants.
    login(0, GetParam().accessMode, GetParam().accessMode ? cam->device().port() : -1);
    ASSERT_TRUE(waitJs("count(100) >= 1")) << js("reports.join('\\n')");
    EXPECT_EQ(js("JSON.parse(last(100))[1]"), "0");    // accepted
    EXPECT_EQ(js("JSON.parse(last(100))[69]"), "1");   // the selected instance
    EXPECT_EQ(js("JSON.parse(last(100))[7]"), "Door");
    EXPECT_EQ(controller(0)->m_bEncryptValue(), GetParam().encrypted);

    // LoginSuc must yield a 502 report whose XML carries the camera's model name, which the
    // controller also keeps as its device type name.
    js("plugin.LoginSuc()");
    ASSERT_TRUE(waitJs("count(502) >= 1")) << js("reports.join('\\n')");
    EXPECT_NE(js("last(502)").find("<modelName>KV-C2</modelName>"), std::string::npos);
    EXPECT_EQ(controller(0)->m_sDeviceTypeName(), "KV-C2");

    js("plugin.Open('')");
    // The selected-channel report, then the stored state again.
    const std::string before = js("count(100)");
    // `before` is read after Open returns, so the wait needs both the 500 report and at least one
    // newer 100 report.
    ASSERT_TRUE(waitJs("count(500) >= 1 && count(100) > " + before)) << js("reports.join('\\n')");
    // The first three fields of the 500 report are the code, 0 and the model name.
    EXPECT_EQ(js("JSON.parse(last(500)).slice(0, 3).join(',')"), "500,0,KV-C2");
    auto player = controller(0)->mPlayCtrl();
    // Polls for up to 500 × 20 ms = 10 s until five pictures are decoded.
    for (int i = 0; i < 500 && player->decodedPictures() < 5; ++i) pause(20);
    EXPECT_GE(player->decodedPictures(), 5u);
    // Access mode 0 must give the TCP net type; any other mode here gives UDT.
    EXPECT_EQ(player->mAvNetType(), GetParam().accessMode ? VL_DEVICE_H264_UDT : VL_DEVICE_H264_TCP);
}

// The name lambda makes the cases run as …/tcp, …/udt and …/encrypted.
INSTANTIATE_TEST_SUITE_P(Transports, LoginToLive,
                         ::testing::Values(Variant{"tcp", 0, false}, Variant{"udt", 1, false},
                                           Variant{"encrypted", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Logging in by host name must store the resolved dotted address, and the last Login argument
// becomes the user id (7).
TEST_F(ControllerTest, LoginIsMadeOnceAndAHostNameIsResolved) {
    start(1);
    js("plugin.Login('localhost', " + std::to_string(cam->device().port()) + ", " +
       std::to_string(cam->web().httpPort()) + ", 'admin', '', 0, 7)");
    ASSERT_TRUE(waitJs("count(100) == 1"));
    EXPECT_STREQ(controller(0)->mCtrlParam()->ip, "127.0.0.1");
    EXPECT_EQ(controller(0)->mCtrlParam()->userId, 7u);
    login(0);  // a second Login does nothing
    pause(500);
    // The camera records a single login although Login was called twice.
    EXPECT_EQ(cam->control().logins().size(), 1u);
}

TEST_F(ControllerTest, AnUnresolvableAddressLetsThePageLogInAgain) {
    start(1);
    // An empty address with ports 1 and 2 must leave bInitPlay false; otherwise the following
    // Login would be ignored like a second one.
    js("plugin.Login('', 1, 2, 'admin', '', 0, 0)");
    EXPECT_FALSE(controller(0)->bInitPlay());
    login(0);
    ASSERT_TRUE(waitJs("count(100) == 1"));
}

TEST_F(ControllerTest, RefusedLoginOfAnotherInstanceShowsTheFailureText) {
    start(2);
    // RegMy takes the web port before the binary port, the reverse of Login; the password 'wrong'
    // makes the camera refuse.
    js("plugins[1].RegMy('127.0.0.1', " + std::to_string(cam->web().httpPort()) + ", " +
       std::to_string(cam->device().port()) + ", 'admin', 'wrong', 'cam', 0, 0)");
    auto c = controller(1);
    // A result of -1 means no answer yet, so the loop waits up to 10 s for any answer and then
    // demands a non-zero one.
    for (int i = 0; i < 500 && c->mInitMsg().result == -1; ++i) pause(20);
    EXPECT_NE(c->mInitMsg().result, 0);
    for (int i = 0; i < 200 && c->m_bCnctStateValue(); ++i) pause(20);
    EXPECT_FALSE(c->m_bCnctStateValue());
    EXPECT_FALSE(c->mPlayCtrl()->mCanOpen());
    // The failure text appears on the player's layer asynchronously; the loop gives it up to 4 s.
    for (int i = 0; i < 200 && c->mPlayCtrl()->mlayer()->txtString() != "connect fail"; ++i) pause(20);
    EXPECT_EQ(c->mPlayCtrl()->mlayer()->txtString(), "connect fail");
    EXPECT_EQ(js("count(210)"), "0");  // only accepted logins report their result
}

TEST_F(ControllerTest, RegMyReconnectsTheRoadAndAShorterNameLeavesNoTail) {
    start(1);
    const std::string ports =
        std::to_string(cam->web().httpPort()) + ", " + std::to_string(cam->device().port());
    // After the long name, the shorter "short" must read back exactly, with no leftover characters
    // from the first name.
    js("plugin.RegMy('127.0.0.1', " + ports + ", 'admin', '', 'a long device name', 0, 0)");
    ASSERT_TRUE(waitJs("count(100) == 1"));
    EXPECT_EQ(controller(0)->mDevName(), "a long device name");
    js("plugin.RegMy('127.0.0.1', " + ports + ", 'admin', '', 'short', 0, 0)");
    EXPECT_EQ(controller(0)->mDevName(), "short");
    // Each accepted RegMy logs the road in again, so the camera sees two logins and the page two
    // 100 reports.
    ASSERT_TRUE(waitJs("count(100) == 2"));  // the road logged in again
    EXPECT_EQ(cam->control().logins().size(), 2u);
    // Too long a name or user: the call has no effect at all.
    js("plugin.RegMy('127.0.0.1', " + ports + ", 'admin', '', '" + std::string(300, 'n') + "', 0, 0)");
    // This user name is 20 characters long and already counts as too long.
    js("plugin.RegMy('127.0.0.1', " + ports + ", 'a-user-name-of-20-ch', '', 'x', 0, 0)");
    EXPECT_EQ(controller(0)->mDevName(), "short");
    // UNRegMy drops the road, empties the name and puts the init result back to -1.
    js("plugin.UNRegMy()");
    EXPECT_FALSE(controller(0)->hasRoad());
    EXPECT_EQ(controller(0)->mDevName(), "");
    EXPECT_EQ(controller(0)->mInitMsg().result, -1);
}

TEST_F(ControllerTest, RegMyWithDeviceTypeZeroChoosesTheLegacyRoad) {
    start(1);
    // No camera listens on 81 and 82; the call still stores access mode 2 and the web port and
    // marks the instance initialised.
    js("plugin.RegMy('127.0.0.1', 81, 82, 'admin', '', 'old', 1, 0, 0)");
    EXPECT_EQ(controller(0)->mCtrlParam()->accessMode, 2);
    EXPECT_EQ(controller(0)->mCtrlParam()->webPort, 81);
    EXPECT_TRUE(controller(0)->bInitPlay());
}

TEST(ControllerWithoutWindow, LoginAndRegMyDoNothing) {
    // An instance whose first window never came has no connection parameters yet.
    auto c = kestrova::plugin::Plugins::create();
    NPVariant args[9];
    // All nine arguments are the integer 81 except the address in the first slot; the handlers are
    // called straight from the script method table with 7 and 9 arguments.
    for (auto& a : args) INT32_TO_NPVARIANT(81, a);
    STRINGZ_TO_NPVARIANT("127.0.0.1", args[0]);
    size_t n = 0;
    const kestrova::plugin::script::Method* m = kestrova::plugin::script::methods(&n);
    for (size_t i = 0; i < n; ++i) {
        const std::string name = m[i].name;
        if (name == "Login") {
            // The handler reports success even though it changes nothing.
            EXPECT_TRUE(m[i].handler(*c, args, 7));
        }
        if (name == "RegMy") {
            EXPECT_TRUE(m[i].handler(*c, args, 9));
        }
    }
    EXPECT_FALSE(c->bInitPlay());
    EXPECT_EQ(c->mCtrlParam(), nullptr);
    // With no host owning the instance, the test must shut it itself.
    c->shut();
}

}  // namespace

namespace {

// The first camera is encrypted; the second one made in the test is plain.
class FromEncryptedToPlain : public kctest::ControllerTest {
protected:
    camsim::CameraOptions cameraOptions() override {
        camsim::CameraOptions o = ControllerTest::cameraOptions();
        o.web.swFlag = camsim::SwFlagRow::FlagSet;
        return o;
    }
};

TEST_F(FromEncryptedToPlain, RegMyMovesTheRoadToAPlainCameraWhichLogsIn) {
    loggedIn();
    ASSERT_TRUE(controller(0)->m_bEncryptValue());
    camsim::CameraOptions plain = ControllerTest::cameraOptions();
    camsim::VirtualCamera other(plain);
    ASSERT_TRUE(other.Start());
    js("plugin.RegMy('127.0.0.1', " + std::to_string(other.web().httpPort()) + ", " +
       std::to_string(other.device().port()) + ", 'admin', '', 'other', 0, 0, 1)");  // 9: the web port too
    // The plain camera's state report (2219 bytes) is taken, though the old road was encrypted.
    ASSERT_TRUE(waitJs("count(100) >= 2", 15000)) << js("reports.length");
    EXPECT_EQ(other.control().logins().size(), 1u);
    EXPECT_FALSE(controller(0)->m_bEncryptValue());
    // The host goes down while `other` is still alive; otherwise TearDown would run only after
    // `other` was destroyed at the end of the test.
    host->shutdown();
    host.reset();
}

}  // namespace
