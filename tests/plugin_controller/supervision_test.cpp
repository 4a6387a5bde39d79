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
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // The first second of frames, then silence on an open connection.
    for (int i = 0; i < 500 && player->decodedPictures() == 0; ++i) pause(20);
    ASSERT_GT(player->decodedPictures(), 0u);
    for (int i = 0; i < 200 && view->isClear(); ++i) pause(20);
    ASSERT_FALSE(view->isClear());
    const uint64_t pictures = player->decodedPictures();
    // From now on a new connection streams normally.
    cam->media().setFault(camsim::MediaFault::None, 0);
    const size_t loginsBefore = cam->control().logins().size();

    double clearedAt = -1, reconnectAt = -1;
    bool dotsSeen = false;
    while (seconds() < 20 && (clearedAt < 0 || reconnectAt < 0 || !dotsSeen)) {
        pause(50);
        if (clearedAt < 0 && view->isClear()) clearedAt = seconds();
        if (reconnectAt < 0 && cam->control().logins().size() > loginsBefore) reconnectAt = seconds();
        if (view->txtString().rfind("connecting", 0) == 0 && view->txtString().size() > std::strlen("connecting"))
            dotsSeen = true;
    }
    // The stall started somewhere in the first second after the last picture.
    EXPECT_GT(clearedAt, 3.5);
    EXPECT_LT(clearedAt, 8.0);
    EXPECT_GT(reconnectAt, 8.5);
    EXPECT_LT(reconnectAt, 14.0);
    EXPECT_TRUE(dotsSeen);
    kp::Image cleared = host->screenshot(0);
    (void)cleared;
    // Frames come back on the new media connection and the text goes.
    for (int i = 0; i < 300 && player->decodedPictures() <= pictures; ++i) pause(20);
    EXPECT_GT(player->decodedPictures(), pictures);
    for (int i = 0; i < 300 && !view->txtString().empty(); ++i) pause(20);
    EXPECT_EQ(view->txtString(), "");
    pause(2000);
    EXPECT_EQ(cam->control().logins().size(), loginsBefore + 1) << "one reconnection only";
}

}  // namespace
