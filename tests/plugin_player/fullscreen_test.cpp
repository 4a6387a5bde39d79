// Full screen from the player: entering and leaving, the pages that allow it, a new root layer
// while in full screen, and a player destroyed in full screen.
#include "player_harness.h"

#include <kp/ui.h>

using namespace player_test;
using namespace kestrova::plugin;

namespace {

// Entering full screen adds one visible window, so the change in this count shows whether it
// opened or closed.
size_t VisibleWindows() { return kp::Window::visible().size(); }

// EnterFullScreen toggles: the second call leaves full screen and puts the view back under the
// root layer. On the motion-set and area-set pages the call does nothing.
TEST(PlayerFullScreen, EnteringTwiceEntersAndLeavesAndEditorPagesStayPut) {
    StandIn s(NobodyListens(), 4);
    auto view = s.player->mlayer();
    size_t before = VisibleWindows();
    s.player->EnterFullScreen();
    EXPECT_TRUE(s.player->IsFullScreen());
    EXPECT_EQ(VisibleWindows(), before + 1);
    EXPECT_NE(view->superlayer(), s.root);
    EXPECT_TRUE(view->mFullScreen());
    s.player->EnterFullScreen();
    EXPECT_FALSE(s.player->IsFullScreen());
    EXPECT_EQ(VisibleWindows(), before);
    EXPECT_EQ(view->superlayer(), s.root);
    EXPECT_FALSE(view->mFullScreen());
    PumpFor(50);
    for (int page : {PAGE_MOTION_SET, PAGE_AREA_SET}) {
        s.player->setMNowPage(page);
        s.player->EnterFullScreen();
        EXPECT_FALSE(s.player->IsFullScreen()) << page;
    }
}

// A superlayer given during full screen does not pull the view out of the full-screen window. On
// leaving, the view moves into that layer and takes its 320-point width.
TEST(PlayerFullScreen, ARootLayerGivenInFullScreenTakesTheViewWhenLeaving) {
    StandIn s(NobodyListens(), 4);
    auto view = s.player->mlayer();
    s.player->EnterFullScreen();
    auto other = kp::Layer::make();
    other->setFrame(kp::Rect(0, 0, 320, 240));
    s.player->SetSuperLayer(other);
    EXPECT_TRUE(s.player->IsFullScreen());
    EXPECT_NE(view->superlayer(), other) << "pulled out of full screen";
    s.player->EnterFullScreen();
    EXPECT_EQ(view->superlayer(), other);
    EXPECT_EQ(view->frame().size.width, 320);
}

TEST(PlayerFullScreen, APlayerDestroyedInFullScreenLeavesIt) {
    auto s = std::make_unique<StandIn>(NobodyListens(), 4);
    size_t before = VisibleWindows();
    s->player->EnterFullScreen();
    ASSERT_EQ(VisibleWindows(), before + 1);
    std::weak_ptr<PlayView> view = s->player->mlayer();
    // Destroying the player while in full screen closes the extra window once events are pumped,
    // and the expired weak pointer shows the view itself was released.
    s.reset();
    PumpFor(50);
    EXPECT_EQ(VisibleWindows(), before);
    EXPECT_TRUE(view.expired());
}

}  // namespace
