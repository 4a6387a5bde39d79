// Opening and closing over and over while frames, sound and events flow: nothing arrives after
// Close has returned, and nothing is left behind (the sanitizer builds count leaks and races).
#include "player_harness.h"

#include <random>

using namespace player_test;

namespace {

TEST(PlayerCycles, TwoHundredOpenCloseCyclesWhileFramesFlow) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& c) {
        c.liveFrames = H264Fixture::get().small;
        c.liveFps = 100;
        c.keepSent = false;
    });
    StandIn s(cam.param, 4);
    std::mt19937 rng(7);
    int withPictures = 0;
    for (int i = 0; i < 200; ++i) {
        s.open();
        ASSERT_TRUE(s.player->hasSession()) << i;
        if (i % 3 == 0) s.player->StartAudio();
        if (i % 5 == 0) s.player->StartTalk();
        // Sometimes close at once, sometimes while pictures arrive.
        int ms = static_cast<int>(rng() % 40);
        if (ms > 25) Pump([&] { return s.player->pictureWidth() > 0; }, 2000);
        else PumpFor(ms);
        withPictures += s.player->pictureWidth() > 0;
        s.player->Close();
        uint64_t after = s.player->sessionCallbacks();
        ASSERT_FALSE(s.player->hasSession());
        ASSERT_EQ(playCtrl::liveDecoders(), 0);
        ASSERT_FALSE(s.player->IsTalk());
        ASSERT_FALSE(s.player->IsAudio());
        PumpFor(static_cast<int>(rng() % 3));
        ASSERT_EQ(s.player->sessionCallbacks(), after) << "a callback after Close, cycle " << i;
        ASSERT_TRUE(s.player->mlayer()->isClear()) << i;
    }
    EXPECT_GT(withPictures, 20);
    EXPECT_EQ(s.player->generation(), 200u);
}

}  // namespace
