// The supervision thread: the idle pass's thresholds, and a stalled stream cleared, reconnected
// once and shown as "connecting" with growing dots, on the live page and in playback.
#include "controller_fixture.h"

#include "view/PlayView.h"

namespace {

using kctest::ControllerTest;
using kestrova::plugin::IdleStep;
using kestrova::plugin::idleStep;
using kestrova::plugin::PAGE_LIVE;
using kestrova::plugin::PAGE_NONE;
using kestrova::plugin::PAGE_PLAYBACK;

TEST(IdlePass, ThresholdsOfALiveStall) {
    bool healthy = false;
    // Frames flowing: the text is cleared once and the stream marked healthy.
    IdleStep s = idleStep(PAGE_LIVE, true, 0, &healthy, 2);
    EXPECT_TRUE(healthy);
    EXPECT_EQ(s.text.value_or("?"), "");
    EXPECT_FALSE(idleStep(PAGE_LIVE, true, 150, &healthy, 2).text.has_value());
    // No session, or no page: nothing at all.
    for (auto [page, session] : {std::pair{PAGE_LIVE, false}, std::pair{PAGE_NONE, true}}) {
        IdleStep n = idleStep(page, session, 400, &healthy, 2);
        EXPECT_FALSE(n.clearPicture || n.reconnect || n.text || n.stalled);
    }
    EXPECT_TRUE(idleStep(PAGE_LIVE, true, 200, &healthy, 2).clearPicture);
    EXPECT_FALSE(idleStep(PAGE_LIVE, true, 201, &healthy, 2).clearPicture);
    IdleStep r = idleStep(PAGE_LIVE, true, 400, &healthy, 2);
    EXPECT_TRUE(r.reconnect);
    EXPECT_FALSE(healthy);
    EXPECT_EQ(r.text.value_or(""), "connecting");
    EXPECT_TRUE(r.stalled);
    struct Dot {
        int n;
        const char* text;
        bool reset;
    } dots[] = {{440, "connecting.", false}, {480, "connecting..", false}, {520, "connecting...", true}};
    for (const Dot& d : dots) {
        IdleStep x = idleStep(PAGE_LIVE, true, d.n, &healthy, 2);
        EXPECT_EQ(x.text.value_or(""), d.text);
        EXPECT_EQ(x.resetCounter, d.reset);
        EXPECT_FALSE(x.reconnect);
    }
    // The dots repeat from 360 without a second request until frames flow again.
    IdleStep again = idleStep(PAGE_LIVE, true, 400, &healthy, 2);
    EXPECT_FALSE(again.reconnect);
    EXPECT_TRUE(idleStep(PAGE_LIVE, true, 370, &healthy, 2).stalled);  // the status line waits
    idleStep(PAGE_LIVE, true, 0, &healthy, 2);
    EXPECT_TRUE(idleStep(PAGE_LIVE, true, 400, &healthy, 2).reconnect);
    // The texts by language.
    bool h = true;
    EXPECT_EQ(idleStep(PAGE_LIVE, true, 400, &h, 0).text.value_or(""), "正在连接");
    h = true;
    EXPECT_EQ(idleStep(PAGE_LIVE, true, 400, &h, 1).text.value_or(""), "正在連接");
}

TEST(IdlePass, APlaybackStallIsReportedOnce) {
    bool healthy = true;
    int reports = 0;
    for (int n = 0; n <= 600; ++n) {
        IdleStep s = idleStep(PAGE_PLAYBACK, true, n, &healthy, 2);
        reports += s.reportStall;
        EXPECT_FALSE(s.reconnect);
        EXPECT_FALSE(s.stalled);
    }
    EXPECT_EQ(reports, 1);
}

class Stall : public ControllerTest {
protected:
    camsim::CameraOptions cameraOptions() override {
        camsim::CameraOptions o = ControllerTest::cameraOptions();
        o.media.fault = camsim::MediaFault::Stall;
        o.media.faultFrame = 25;
        return o;
    }
};

TEST_F(Stall, LiveStreamIsClearedThenReconnectedOnceWithTheConnectingText) {
    loggedIn();
    js("plugin.LoginSuc(); plugin.Open('')");
    auto player = controller(0)->mPlayCtrl();
    auto view = player->mlayer();
    auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // The first second of frames, then silence on an open connection.
    for (int i = 0; i < 500 && player->decodedPictures() == 0; ++i) pause(20);
    ASSERT_GT(player->decodedPictures(), 0u);
    for (int i = 0; i < 200 && view->isClear(); ++i) pause(20);
    ASSERT_FALSE(view->isClear());
    // The camera stops after its 25th frame: wait until no picture has come for half a second.
    uint64_t pictures = player->decodedPictures();
    for (int i = 0; i < 100; ++i) {
        pause(500);
        const uint64_t now = player->decodedPictures();
        if (now == pictures && now >= 20) break;
        pictures = now;
    }
    // From now on a new connection streams normally, once the camera takes connections again.
    cam->media().setFault(camsim::MediaFault::None, 0);
    const size_t loginsBefore = cam->control().logins().size();
    started = std::chrono::steady_clock::now() - std::chrono::milliseconds(500);

    double clearedAt = -1, connectingAt = -1;
    while (seconds() < 9.0 && clearedAt < 0) {
        pause(50);
        if (view->isClear()) clearedAt = seconds();
    }
    // Refused reconnections keep the stream down long enough to show the dots.
    cam->device().setRefuseConnections(true);
    bool dotsSeen = false;
    while (seconds() < 20 && !dotsSeen) {
        pause(50);
        const std::string text = view->txtString();
        if (connectingAt < 0 && text.rfind("connecting", 0) == 0) connectingAt = seconds();
        dotsSeen = text == "connecting.." || text == "connecting...";
    }
    EXPECT_GT(clearedAt, 4.0);
    EXPECT_LT(clearedAt, 7.0);
    EXPECT_GT(connectingAt, 9.0);
    EXPECT_LT(connectingAt, 13.0);
    EXPECT_TRUE(dotsSeen);
    kp::Image cleared = host->screenshot(0);
    EXPECT_EQ(cleared.at(cleared.width / 2, cleared.height / 2).g, 0) << "the picture is gone";

    // Both sessions come back by themselves once the camera answers again.
    cam->device().setRefuseConnections(false);
    for (int i = 0; i < 500 && player->decodedPictures() <= pictures; ++i) pause(20);
    EXPECT_GT(player->decodedPictures(), pictures);
    for (int i = 0; i < 300 && !view->txtString().empty(); ++i) pause(20);
    EXPECT_EQ(view->txtString(), "");
    pause(1000);
    EXPECT_EQ(cam->control().logins().size(), loginsBefore + 1) << "the control road logged in again once";
}

}  // namespace
