// Several instances on one page: only instance 0 starts selected; a click selects another and it
// reports its focus; selected-only reports follow the selection; a double click goes full screen.
#include "controller_fixture.h"

#include "view/PlayView.h"

#include <kp/ui.h>

namespace {

using kctest::ControllerTest;

// Two instances log in, and exactly one report 100 and one report 210 must appear, so the two
// instances do not both take the same path through login.
TEST_F(ControllerTest, ClickSelectsAnInstanceAndItReportsItsFocus) {
    start(2);
    login(0);
    login(1);
    ASSERT_TRUE(waitJs("count(100) == 1 && count(210) == 1")) << js("reports.join('\\n')");
    EXPECT_TRUE(controller(0)->mbSelect());
    EXPECT_FALSE(controller(1)->mbSelect());
    // A white border marks an instance that is not selected; after the click it turns yellow,
    // rgb(1,1,0,1).
    EXPECT_EQ(controller(1)->mSuperlayer()->borderColor(), kp::Color::rgb(1, 1, 1, 1));

    const int before = reportCount();
    host->sendMouse(1, NPCocoaEventMouseDown, 100, 100);
    host->sendMouse(1, NPCocoaEventMouseUp, 100, 100);
    // The click must give two reports: the first holds 209, 1, the host and the camera's HTTP port
    // in its first four of 13 fields, and the second starts with 100 and has 70 fields.
    ASSERT_TRUE(waitJs("reports.length >= " + std::to_string(before + 2))) << js("reports.join('\\n')");
    EXPECT_TRUE(controller(1)->mbSelect());
    EXPECT_EQ(controller(1)->mSuperlayer()->borderColor(), kp::Color::rgb(1, 1, 0, 1));
    EXPECT_EQ(js("JSON.parse(reports[" + std::to_string(before) + "]).slice(0, 4).join(',')"),
              "209,1,127.0.0.1," + std::to_string(cam->web().httpPort()));
    EXPECT_EQ(js("JSON.parse(reports[" + std::to_string(before) + "]).length"), "13");
    EXPECT_EQ(js("JSON.parse(reports[" + std::to_string(before + 1) + "])[0]"), "100");
    EXPECT_EQ(js("JSON.parse(reports[" + std::to_string(before + 1) + "]).length"), "70");

    // A click on an instance already selected reports nothing more.
    pause(300);
    const int settled = reportCount();
    host->sendMouse(1, NPCocoaEventMouseDown, 100, 100);
    pause(300);
    // Counts reports after the baseline whose first field is 209, the focus report seen after the
    // first click.
    int focus = 0;
    for (int i = settled; i < reportCount(); ++i)
        focus += js("JSON.parse(reports[" + std::to_string(i) + "])[0]") == "209";
    EXPECT_EQ(focus, 0);

    // Selected-only reports: both instances now.
    cam->control().sendPayload(102, std::string(1, '\1'));
    ASSERT_TRUE(waitJs("count(102) >= 1"));
    // KillFocus on instance 0 clears its selection and turns its border back to white.
    js("plugins[0].KillFocus()");
    EXPECT_FALSE(controller(0)->mbSelect());
    EXPECT_EQ(controller(0)->mSuperlayer()->borderColor(), kp::Color::rgb(1, 1, 1, 1));
}

TEST_F(ControllerTest, DoubleClickOnLiveVideoGoesFullScreen) {
    loggedIn();
    js("plugin.LoginSuc(); plugin.Open('')");
    auto player = controller(0)->mPlayCtrl();
    // Waits up to 10 s (500 × 20 ms) for a decoded picture, so the double click lands on live
    // video.
    for (int i = 0; i < 500 && player->decodedPictures() == 0; ++i) pause(20);
    // The last argument is the click count, so the second down and up pair form a double click.
    host->sendMouse(0, NPCocoaEventMouseDown, 50, 50, 1);
    host->sendMouse(0, NPCocoaEventMouseUp, 50, 50, 1);
    host->sendMouse(0, NPCocoaEventMouseDown, 50, 50, 2);
    host->sendMouse(0, NPCocoaEventMouseUp, 50, 50, 2);
    EXPECT_TRUE(player->IsFullScreen());
    int fullScreenWindows = 0;
    // The full-screen window is told apart from other visible windows by its borderless style, and
    // exactly one must exist.
    for (auto& w : kp::Window::visible())
        if (w->styleMask() == kp::kWindowStyleBorderless) ++fullScreenWindows;
    EXPECT_EQ(fullScreenWindows, 1);
    js("plugin.FullScreen()");  // asked again: it leaves
    EXPECT_FALSE(player->IsFullScreen());
}

TEST_F(ControllerTest, ClickOffTheLivePageDoesNotSelect) {
    start(2);
    // Entering the config page takes instance 1 off the live page, so the press that follows must
    // not select it.
    js("plugins[1].EnterConfigPage(1)");
    host->sendMouse(1, NPCocoaEventMouseDown, 10, 10);
    EXPECT_FALSE(controller(1)->mbSelect());
    // The mouse up still returns 1 from the host, while the key down returns 0.
    EXPECT_EQ(host->sendMouse(1, NPCocoaEventMouseUp, 10, 10), 1);
    NPCocoaEvent key{};
    key.type = NPCocoaEventKeyDown;
    EXPECT_EQ(host->sendEvent(1, &key), 0);
}

}  // namespace
