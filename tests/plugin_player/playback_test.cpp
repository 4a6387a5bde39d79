// SD-card playback through the player: the supervision thread's messages from open to end, the
// stream closed on the main thread, work of a closed stream that arrives late.
#include "player_harness.h"

#include <set>

using namespace player_test;
using kestrova::plugin::PAGE_PLAYBACK;

namespace {

constexpr char kUrlA[] = "1:http://127.0.0.1:88/sd/a.avi";
constexpr char kUrlB[] = "1:http://127.0.0.1:88/sd/b.avi";

camsim::Recording Looped(int total) {
    camsim::Recording r;
    r.frames = H264Fixture::get().small;
    r.totalFrames = total;
    r.durationMs = total * 40;
    r.loop = true;
    return r;
}

class PlayerPlayback : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(H264Fixture::get().small.empty());
        cam.configure([](camsim::MediaConfig& c) {
            c.recordings["sd/a.avi"] = Looped(40);
            c.recordings["sd/b.avi"] = Looped(400);
        });
        s = std::make_unique<StandIn>(cam.param, GetParam() ? 3 : 4);
        s->player->setMNowPage(PAGE_PLAYBACK);
    }
    Camera cam;
    std::unique_ptr<StandIn> s;
};

TEST_P(PlayerPlayback, ProgressRisesToTheEndWhichIsReportedOnceAndClosesTheStream) {
    s->open(kUrlA);
    ASSERT_TRUE(s->player->hasSession());
    ASSERT_TRUE(s->waitPosted(203, 20000));
    // The supervision thread's Close reaches the main thread.
    ASSERT_TRUE(Pump([&] { return !s->player->hasSession(); }, 5000));
    PumpFor(400);
    auto all = s->posted();
    std::vector<int64_t> progress;
    size_t ends = 0, opened = 0;
    for (auto& m : all) {
        if (m.msg == 203) {
            ++ends;
            EXPECT_EQ(m.p2, 2);
        }
        if (m.msg == 206) {
            ++opened;
            EXPECT_EQ(m.p1, 0);
            EXPECT_EQ(m.p2, 2);
        }
        if (m.msg == 205 && ends == 0) progress.push_back(m.p2);
    }
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(opened, 1u);
    ASSERT_GE(progress.size(), 3u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << i;
    EXPECT_GE(progress.back(), 9000);
    EXPECT_GT(s->player->decodedPictures(), 30u);
    EXPECT_TRUE(s->player->mlayer()->isClear());
    EXPECT_EQ(playCtrl::liveDecoders(), 0);
}

TEST_P(PlayerPlayback, OpenedTwiceLeavesOneSessionAndOneDecoder) {
    s->open(kUrlB);
    ASSERT_TRUE(Pump([&] { return s->player->decodedPictures() > 2; }, 10000));
    s->open(kUrlB);
    ASSERT_TRUE(Pump([&] { return cam.state->playbackOpens().size() == 2; }, 10000));
    EXPECT_EQ(playCtrl::liveDecoders(), 1);
    EXPECT_TRUE(s->player->hasSession());
    // The first recording's connection is gone: only the second one's frames keep coming.
    // Both connections have sent frames (the second one's first ones may still be on their way).
    std::set<int> before;
    ASSERT_TRUE(Pump([&] {
        before.clear();
        for (auto& f : cam.state->sent()) before.insert(f.connection);
        return before.size() == 2;
    }, 10000));
    int second = *before.rbegin();
    cam.state->clearSent();
    ASSERT_TRUE(Pump([&] { return cam.state->sentCount() > 20; }, 10000));
    for (auto& f : cam.state->sent()) EXPECT_EQ(f.connection, second);
}

INSTANTIATE_TEST_SUITE_P(Roads, PlayerPlayback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udt" : "Tcp"; });

// An end reported by the first recording is handled after the page has opened the next one: the
// late Clear and the late Close find another stream and leave it alone. Closing twice ("Stop"
// pressed twice) reports 203 once more and closes nothing new either.
TEST(PlayerPlaybackLate, WorkOfAnEndedStreamDoesNotTouchTheNextOne) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& c) {
        c.recordings["sd/a.avi"] = Looped(30);
        c.recordings["sd/b.avi"] = Looped(400);
    });
    StandIn s(cam.param, 4);
    s.player->setMNowPage(PAGE_PLAYBACK);
    s.open(kUrlA);
    // The end arrives; its Clear and its Close wait on the main thread, which does not turn yet.
    ASSERT_TRUE(WaitOff([&] { return s.count(203) == 1; }, 20000));
    s.open(kUrlB);
    uint64_t gen = s.player->generation();
    ASSERT_TRUE(Pump([&] { return !s.player->mlayer()->isClear() && s.player->decodedPictures() > 10; }, 10000));
    PumpFor(300);
    EXPECT_TRUE(s.player->hasSession());
    EXPECT_FALSE(s.player->mlayer()->isClear());
    EXPECT_EQ(s.player->generation(), gen);

    s.player->PlaybackDblClose();
    EXPECT_FALSE(s.player->hasSession());
    ASSERT_EQ(s.count(203), 2u);
    EXPECT_EQ(s.posted(203)[1].p2, 0);
    s.open(kUrlB);
    PumpFor(300);
    EXPECT_TRUE(s.player->hasSession());
}

}  // namespace
