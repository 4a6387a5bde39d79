// Full screen: the window, the fitted picture, pointer forwarding and leaving.
#include "view_support.h"

#include "view/VXFullScreenView.h"

#include <kp/ui.h>

using namespace kestrova::plugin;
using viewtest::Picture;

namespace {

constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

std::vector<std::shared_ptr<kp::Window>> openWindows() {
    std::vector<std::shared_ptr<kp::Window>> out;
    for (auto& w : kp::Window::visible())
        if (!w->isClosed()) out.push_back(w);
    return out;
}

kp::Event event(kp::Event::Type type, kp::Point p, int clickCount = 1, double deltaY = 0) {
    kp::Event e;
    e.type = type;
    e.locationInWindow = p;
    e.clickCount = clickCount;
    e.deltaY = deltaY;
    return e;
}

// The plug-in's root layer with a live view showing a 320 x 240 picture (unscaled in 640 x 480),
// and the player's part of full screen: the flag, the view back into the root on leaving.
class FullScreen : public ::testing::Test {
protected:
    std::shared_ptr<kp::Layer> root;
    std::shared_ptr<PlayView> view;
    std::shared_ptr<VXFullScreenView> full;
    Picture pic = Picture::make(320, 240);
    int leaves = 0;

    void SetUp() override {
        ASSERT_TRUE(openWindows().empty());
        root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, 640, 480));
        view = PlayView::create();
        view->setMDrawType(PAGE_LIVE);
        root->addSublayer(view);
        view->setFrame(root->bounds());
        view->setCenterScreen(pic.w, pic.h);
        view->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType);
        viewtest::drainMain();
        kp::composite(root);
        ASSERT_TRUE(view->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType));
    }

    void TearDown() override {
        full.reset();
        EXPECT_TRUE(openWindows().empty());
    }

    void enter() {
        full = VXFullScreenView::create(kp::Rect());
        full->SetCallback([this] {
            ++leaves;
            root->addSublayer(view);
            full.reset();  // as the player does, while the view's own handler may still run
        });
        view->setFullScreen(true);
        ASSERT_TRUE(full->EnterFullScreen(view));
    }
};

TEST_F(FullScreen, EnteringMakesOneBorderlessWindowOverTheScreen) {
    enter();
    auto windows = openWindows();
    ASSERT_EQ(windows.size(), 1u);
    auto w = windows[0];
    EXPECT_EQ(w, full->fullScreenWindow());
    EXPECT_EQ(w->styleMask(), static_cast<unsigned>(kp::kWindowStyleBorderless));
    EXPECT_EQ(w->level(), kp::windowLevelForKey(kp::WindowLevelKey::PopUpMenu) + 1);
    EXPECT_EQ(w->frame(), kp::Screen::mainFrame());
    EXPECT_TRUE(w->isKey());
    EXPECT_TRUE(w->isOpaque());
    EXPECT_TRUE(full->IsFullScreen());
    EXPECT_EQ(full->saveRect(), kp::Rect(0, 0, 640, 480));
    EXPECT_EQ(view->superlayer(), full->layer());
    for (auto& l : root->sublayers()) EXPECT_NE(l, view);
    // 1920 x 1080: the small picture is fitted like any other.
    EXPECT_EQ(view->frame(), kp::Rect(0, 0, 1920, 1080));
    EXPECT_EQ(view->_display()->frame(), kp::Rect(240, 0, 1440, 1080));
    kp::Image img = kp::compositeWindow(*w);
    viewtest::savePng(img, "fullscreen.png");
    ASSERT_EQ(img.width, 1920);
    EXPECT_EQ(img.at(100, 540).r, 0);  // black margin
    EXPECT_EQ(img.at(1800, 540).g, 0);
    double u, v;
    for (auto [x, row] : {std::pair{300, 100}, {960, 540}, {1600, 1000}}) {
        viewtest::texturePoint(view->_display()->zoomWindow(), 1440, 1080, x - 240, row, &u, &v);
        EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), pic.sample(u, v), 4)) << x << "," << row;
    }
}

TEST_F(FullScreen, ClicksAndScrollReachTheView) {
    enter();
    auto w = full->fullScreenWindow();
    // Scroll over the picture zooms it: 2x about the screen's centre.
    w->sendEvent(event(kp::Event::ScrollWheel, kp::Point{960, 540}, 0, 100));
    Display::ZoomWindow z = view->_display()->zoomWindow();
    EXPECT_NEAR(z.l, 0.25, 1e-5);
    EXPECT_NEAR(z.r, 0.75, 1e-5);
    kp::Image img = kp::compositeWindow(*w);
    double u, v;
    for (auto [x, row] : {std::pair{245, 5}, {960, 540}, {1670, 1070}}) {
        viewtest::texturePoint(z, 1440, 1080, x - 240, row, &u, &v);
        EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), pic.sample(u, v), 4)) << x << "," << row;
    }
    // Scroll over the black margin: nothing.
    w->sendEvent(event(kp::Event::ScrollWheel, kp::Point{100, 540}, 0, 100));
    EXPECT_NEAR(view->_display()->zoomWindow().r, 0.75, 1e-5);
    // A single click, then a drag: the pan starts where the click landed, in screen-sized points.
    w->sendEvent(event(kp::Event::MouseDown, kp::Point{960, 540}));
    w->sendEvent(event(kp::Event::MouseDragged, kp::Point{1104, 540}));
    w->sendEvent(event(kp::Event::MouseUp, kp::Point{1104, 540}));
    EXPECT_NEAR(view->_display()->zoomWindow().l, 0.2, 1e-5);
    EXPECT_TRUE(full && full->IsFullScreen());
    EXPECT_EQ(leaves, 0);
}

TEST_F(FullScreen, DoubleClickLeavesAndTheClickStillReachesTheView) {
    // On the grid page a press moves the selection rectangle to the point: it shows what the view got.
    view->setMDrawType(PAGE_MOTION_SET);
    view->setSize(kp::Size{640, 480});
    enter();
    auto w = full->fullScreenWindow();
    std::weak_ptr<kp::Window> weakWindow = w;
    w->sendEvent(event(kp::Event::MouseDown, kp::Point{700, 500}, 1));
    EXPECT_EQ(view->editorLayers().back()->frame().origin, (kp::Point{700, 500}));
    w->sendEvent(event(kp::Event::MouseUp, kp::Point{700, 500}, 1));
    w->sendEvent(event(kp::Event::MouseDown, kp::Point{900, 600}, 2));
    w->sendEvent(event(kp::Event::MouseUp, kp::Point{900, 600}, 2));
    EXPECT_EQ(leaves, 1);
    EXPECT_FALSE(full);  // let go by the callback during its own handler (ASan watches)
    EXPECT_EQ(view->editorLayers().back()->frame().origin, (kp::Point{900, 600}));
    w.reset();
    EXPECT_TRUE(weakWindow.expired());
    EXPECT_TRUE(openWindows().empty());
    // The view is back in the plug-in's layer with its frame and flag.
    EXPECT_EQ(view->superlayer(), root);
    EXPECT_EQ(view->frame(), kp::Rect(0, 0, 640, 480));
    EXPECT_FALSE(view->mFullScreen());
}

TEST_F(FullScreen, LeavingRestoresTheSmallPictureUnscaled) {
    enter();
    full->LeaveFullScreen();
    EXPECT_EQ(leaves, 1);
    EXPECT_TRUE(openWindows().empty());
    EXPECT_EQ(view->frame(), kp::Rect(0, 0, 640, 480));
    EXPECT_EQ(view->_display()->frame(), kp::Rect(160, 120, 320, 240));
    kp::Image img = kp::composite(root);
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 160, 120), pic.pixel(0, 0), 3));
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 479, 359), pic.pixel(319, 239), 3));
}

TEST_F(FullScreen, DestroyedWhileFullScreenLeavesNoWindow) {
    enter();
    std::weak_ptr<kp::Window> weakWindow = full->fullScreenWindow();
    full.reset();
    EXPECT_EQ(leaves, 0);  // no callback into an owner letting go
    EXPECT_TRUE(weakWindow.expired());
    EXPECT_TRUE(openWindows().empty());
    EXPECT_EQ(view->superlayer(), nullptr);
    EXPECT_EQ(view->frame(), kp::Rect(0, 0, 640, 480));
    EXPECT_FALSE(view->mFullScreen());
    // Entering twice without leaving is refused; a null view too.
    enter();
    EXPECT_FALSE(full->EnterFullScreen(view));
    EXPECT_FALSE(VXFullScreenView::create()->EnterFullScreen(nullptr));
    EXPECT_EQ(openWindows().size(), 1u);
}

}  // namespace
