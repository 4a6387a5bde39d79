// The video view: placement of the picture, attaching and detaching the picture layer, pointer
// input on the viewing pages, the status text. Pixels through the compositor confirm the frames.
#include "view_support.h"

#include "view/PlayView.h"

#include <kp/main_thread.h>

#include <atomic>
#include <set>
#include <thread>

using namespace kestrova::plugin;
using viewtest::Picture;
using viewtest::Rgb;

namespace {

constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

std::shared_ptr<PlayView> makeView(int page, double w, double h) {
    auto v = PlayView::create();
    v->setMDrawType(page);
    v->setFrame(kp::Rect(0, 0, w, h));
    return v;
}

void expectRect(const kp::Rect& got, const kp::Rect& want, const std::string& what) {
    EXPECT_NEAR(got.origin.x, want.origin.x, 0.01) << what;
    EXPECT_NEAR(got.origin.y, want.origin.y, 0.01) << what;
    EXPECT_NEAR(got.size.width, want.size.width, 0.01) << what;
    EXPECT_NEAR(got.size.height, want.size.height, 0.01) << what;
}

TEST(PlayViewPlacement, EdgeCases) {
    struct Case {
        const char* name;
        int page;
        double W, H;
        int w, h;  // 0 x 0: no picture size reported
        bool fullScreen;
        kp::Rect afterCenter, afterFrame;
    };
    const Case cases[] = {
        {"320x240 in 640x480", PAGE_LIVE, 640, 480, 320, 240, false, {160, 120, 320, 240}, {160, 120, 320, 240}},
        {"320x180 in 800x600", PAGE_LIVE, 800, 600, 320, 180, false, {240, 180, 320, 180}, {240, 210, 320, 180}},
        {"176x144 in 640x480", PAGE_PLAYBACK, 640, 480, 176, 144, false, {160, 120, 176, 144},
         {80.0 / 3, 0, 1760.0 / 3, 480}},
        {"1280x720 in 640x480", PAGE_LIVE, 640, 480, 1280, 720, false, {0, 60, 640, 360}, {0, 60, 640, 360}},
        {"640x480 in 1280x720", PAGE_PLAYBACK, 1280, 720, 640, 480, false, {160, 0, 960, 720}, {160, 0, 960, 720}},
        // In full screen the decoder's report only keeps the size; the full-screen frame places it.
        {"320x240 in full screen", PAGE_LIVE, 1920, 1080, 320, 240, true, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},
        {"320x240 filling its view exactly", PAGE_LIVE, 320, 240, 320, 240, false, {0, 0, 320, 240}, {0, 0, 320, 240}},
        {"the area page covers the view", PAGE_AREA_SET, 640, 480, 320, 240, false, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {"the grid page covers the view", PAGE_MOTION_SET, 640, 480, 1280, 720, false, {0, 0, 640, 480},
         {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        auto v = makeView(c.page, c.W, c.H);
        v->setFullScreen(c.fullScreen);
        v->setCenterScreen(c.w, c.h);
        viewtest::drainMain();
        expectRect(v->_display()->frame(), c.afterCenter, std::string(c.name) + " after setCenterScreen");
        v->setFrame(kp::Rect(0, 0, c.W, c.H));
        expectRect(v->_display()->frame(), c.afterFrame, std::string(c.name) + " after setFrame");
        if (c.page == PAGE_LIVE || c.page == PAGE_PLAYBACK) {
            expectRect(kp::Rect(v->pictureOrigin().x, v->pictureOrigin().y, 0, 0),
                       kp::Rect(c.afterFrame.origin.x, c.afterFrame.origin.y, 0, 0), std::string(c.name) + " origin");
        }
    }
}

TEST(PlayViewPlacement, DefaultsAndIgnoredSizes) {
    // Before the first picture the default 1280 x 720 is fitted.
    auto v = makeView(PAGE_LIVE, 640, 480);
    expectRect(v->_display()->frame(), kp::Rect(0, 60, 640, 360), "default");
    // Non-positive sizes are ignored.
    for (auto [w, h] : {std::pair{0, 240}, {320, 0}, {-5, 10}, {10, -1}}) v->setCenterScreen(w, h);
    viewtest::drainMain();
    EXPECT_EQ(v->pictureSize(), (kp::Size{1280, 720}));
    // Off the viewing pages the size is not even kept.
    v->setMDrawType(PAGE_AREA_SET);
    v->setCenterScreen(320, 240);
    viewtest::drainMain();
    EXPECT_EQ(v->pictureSize(), (kp::Size{1280, 720}));
    // On PAGE_NONE the renderer stays where it was.
    v->setMDrawType(PAGE_NONE);
    kp::Rect before = v->_display()->frame();
    v->setFrame(kp::Rect(0, 0, 100, 50));
    EXPECT_EQ(v->_display()->frame(), before);
    // A view without a size keeps the picture size and places nothing.
    auto z = makeView(PAGE_LIVE, 0, 0);
    kp::Rect r0 = z->_display()->frame();
    z->setCenterScreen(320, 240);
    viewtest::drainMain();
    EXPECT_EQ(z->pictureSize(), (kp::Size{320, 240}));
    EXPECT_EQ(z->_display()->frame(), r0);
}

TEST(PlayViewPlacement, TheSessionThreadOnlyHandsTheSizeOver) {
    auto v = makeView(PAGE_LIVE, 640, 480);
    kp::Rect before = v->_display()->frame();
    std::thread session([&] { v->setCenterScreen(320, 240); });
    session.join();
    EXPECT_EQ(v->_display()->frame(), before);  // nothing placed off the main thread
    viewtest::drainMain();
    expectRect(v->_display()->frame(), kp::Rect(160, 120, 320, 240), "placed on the main thread");
}

TEST(PlayViewPlacement, SmallPictureShowsTheRecordDotsAgain) {
    auto v = makeView(PAGE_LIVE, 640, 480);
    v->SetLocalRecordFlg(true);
    v->SetDevRecordFlg(true);
    v->setCenterScreen(320, 240);
    viewtest::drainMain();
    EXPECT_TRUE(v->_display()->myRecord());
    EXPECT_TRUE(v->_display()->devRecord());
    // Set from a session thread (the recorder) they only change flags.
    std::thread t([&] {
        v->SetLocalRecordFlg(false);
        v->_display()->setMyRecord(false);
    });
    t.join();
    EXPECT_FALSE(v->localRecordFlg());
    EXPECT_FALSE(v->_display()->myRecord());
}

// --- pixels ---------------------------------------------------------------------------------

class PlayViewPixels : public ::testing::Test {
protected:
    std::shared_ptr<PlayView> v;

    // A live view W x H showing pic, placed from the decoder's size report.
    void show(double W, double H, const Picture& pic) {
        v = makeView(PAGE_LIVE, W, H);
        v->setCenterScreen(pic.w, pic.h);
        EXPECT_TRUE(v->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType));  // before display: dropped
        viewtest::drainMain();
        ASSERT_FALSE(v->isClear());
        kp::composite(v);  // the first display gives the renderer its context
        ASSERT_TRUE(v->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType));
    }
};

TEST_F(PlayViewPixels, UnscaledSmallPictureWithBlackAround) {
    Picture pic = Picture::make(320, 240);
    show(640, 480, pic);
    kp::Image img = kp::composite(v);
    viewtest::savePng(img, "view_unscaled.png");
    // Picture rows 0..239 are image rows 120..359, columns 160..479, unscaled.
    for (int i = 0; i < 320; i += 29) {
        EXPECT_TRUE(viewtest::near(viewtest::at(img, 160 + i, 120), pic.pixel(i, 0))) << "first row " << i;
        EXPECT_TRUE(viewtest::near(viewtest::at(img, 160 + i, 359), pic.pixel(i, 239))) << "last row " << i;
    }
    for (int j = 0; j < 240; j += 17) {
        EXPECT_TRUE(viewtest::near(viewtest::at(img, 160, 120 + j), pic.pixel(0, j))) << "first column " << j;
        EXPECT_TRUE(viewtest::near(viewtest::at(img, 479, 120 + j), pic.pixel(319, j))) << "last column " << j;
    }
    for (auto [x, row] : {std::pair{159, 200}, {480, 200}, {300, 119}, {300, 360}, {0, 0}, {639, 479}}) {
        kp::Image::Pixel p = img.at(x, row);
        EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << "margin " << x << "," << row;
    }
}

TEST_F(PlayViewPixels, FittedPictureWithBandsAboveAndBelow) {
    Picture pic = Picture::make(1280, 720);
    show(640, 480, pic);
    kp::Image img = kp::composite(v);
    auto d = v->_display();
    // The renderer covers rows 60..419; the picture is halved.
    for (int x = 0; x < 640; x += 31) {
        for (int row : {59, 420}) {
            kp::Image::Pixel p = img.at(x, row);
            EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << "band " << x << "," << row;
        }
        for (int row : {60, 200, 419}) {
            double u, vv;
            viewtest::texturePoint(d->zoomWindow(), 640, 360, x, row - 60, &u, &vv);
            EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), pic.sample(u, vv), 4)) << x << "," << row;
        }
    }
}

TEST_F(PlayViewPixels, ScrollZoomsOverThePictureOnly) {
    Picture pic = Picture::make(1280, 720);
    show(640, 480, pic);
    auto d = v->_display();
    // Over the black band below the picture: nothing.
    v->ScrollWheel(kp::Point{320, 30}, 10);
    v->ScrollWheel(kp::Point{320, 470}, 10);
    Display::ZoomWindow z = d->zoomWindow();
    EXPECT_EQ(z.l, 0);
    EXPECT_EQ(z.r, 1);
    // Zooming out of the whole picture: nothing.
    v->ScrollWheel(kp::Point{320, 240}, -10);
    EXPECT_EQ(d->zoomWindow().r, 1);
    // Over the middle of the picture: 1.1 about that point.
    v->ScrollWheel(kp::Point{320, 240}, 10);
    z = d->zoomWindow();
    EXPECT_NEAR(1 / (z.r - z.l), 1.1, 1e-5);
    EXPECT_NEAR((z.l + z.r) / 2, 0.5, 1e-6);
    v->ScrollWheel(kp::Point{320, 240}, 10);
    v->ScrollWheel(kp::Point{320, 240}, -10);
    z = d->zoomWindow();
    EXPECT_NEAR(1 / (z.r - z.l), 1.1 * 1.1 * 0.9, 1e-4);
    EXPECT_GE(z.l, 0);
    EXPECT_LE(z.r, 1);
    // A drag pans the zoomed picture; the pixels follow.
    d->Recovery();
    v->ScrollWheel(kp::Point{320, 240}, 100);
    v->MouseDown(kp::Point{320, 240});
    v->MouseDragged(kp::Point{480, 240});
    z = d->zoomWindow();
    EXPECT_NEAR(z.l, 0.125, 1e-5);
    kp::Image img = kp::composite(v);
    double u, vv;
    viewtest::texturePoint(z, 640, 360, 100, 100, &u, &vv);
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 100, 160), pic.sample(u, vv), 4));
}

// --- attaching and detaching ----------------------------------------------------------------

TEST(PlayViewShow, AShowRequestedBeforeClearNeverAttaches) {
    auto v = makeView(PAGE_LIVE, 320, 240);
    Picture pic = Picture::make(32, 24);
    size_t before = kp::RunLoop::main().pendingCount();
    for (int i = 0; i < 50; ++i) v->DrawImage(pic.bytes.data(), 32, 24, kFmt, kType);
    EXPECT_EQ(kp::RunLoop::main().pendingCount(), before + 1);  // one Show pending, not fifty
    v->Clear();  // the stream went before the main thread got to the Show
    viewtest::drainMain();
    EXPECT_TRUE(v->isClear());
    EXPECT_EQ(v->_display()->superlayer(), nullptr);
    // The next stream's first picture brings it back, above the status text.
    v->DrawImage(pic.bytes.data(), 32, 24, kFmt, kType);
    viewtest::drainMain();
    EXPECT_FALSE(v->isClear());
    ASSERT_GE(v->sublayers().size(), 2u);
    EXPECT_EQ(v->sublayers()[0], v->txtlayer());
    EXPECT_EQ(v->sublayers()[1], v->_display());
    // Clear detaches; the text stays.
    v->Clear();
    EXPECT_TRUE(v->isClear());
    EXPECT_EQ(v->sublayers().size(), 1u);
    EXPECT_EQ(v->sublayers()[0], v->txtlayer());
}

TEST(PlayViewShow, ShowsQueuedByAGoneViewDoNothing) {
    auto v = makeView(PAGE_LIVE, 320, 240);
    Picture pic = Picture::make(32, 24);
    v->DrawImage(pic.bytes.data(), 32, 24, kFmt, kType);
    v.reset();
    viewtest::drainMain();  // must not touch the freed view (ASan)
}

// A session thread delivering pictures while the main thread clears and shows: the flag and the
// tree always agree, and after the last Clear nothing brings the picture back.
TEST(PlayViewShow, PicturesFromASessionThreadAgainstClears) {
    auto v = makeView(PAGE_LIVE, 320, 240);
    Picture pic = Picture::make(32, 24);
    std::atomic<bool> stop{false};
    std::thread session([&] {
        while (!stop.load()) {
            v->DrawImage(pic.bytes.data(), 32, 24, kFmt, kType);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 200; ++i) {
        kp::RunLoop::main().runOnce();
        if (i % 7 == 0) v->Clear();
        bool attached = v->_display()->superlayer() != nullptr;
        EXPECT_EQ(attached, !v->isClear());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    session.join();
    v->Clear();
    viewtest::drainMain();
    EXPECT_TRUE(v->isClear());
    EXPECT_EQ(v->_display()->superlayer(), nullptr);
}

// --- status text ----------------------------------------------------------------------------

TEST(PlayViewText, ConnectingInThreeLanguages) {
    auto v = makeView(PAGE_LIVE, 640, 480);
    std::set<std::vector<bool>> shapes;
    for (const char* text : {"正在连接", "正在連接", "connecting..."}) {
        v->setTxtLayerString(text);
        viewtest::drainMain();
        EXPECT_EQ(v->txtlayer()->string(), text);
        kp::Image img = kp::composite(v);
        viewtest::savePng(img, "view_text_" + std::to_string(shapes.size()) + ".png");
        std::vector<bool> lit;
        int count = 0;
        for (int row = 460; row < 480; ++row)
            for (int x = 0; x < 240; ++x) {
                kp::Image::Pixel p = img.at(x, row);
                bool on = p.r > 128 && p.g > 128 && p.b > 128;
                lit.push_back(on);
                count += on;
                if (x < 20 || x >= 220) {
                    EXPECT_FALSE(on) << text << " outside its box at " << x;
                }
            }
        EXPECT_GT(count, 20) << text;
        shapes.insert(lit);
        // Nothing drawn outside the lower-left corner.
        for (int row = 0; row < 450; row += 50)
            for (int x = 0; x < 640; x += 40) EXPECT_EQ(img.at(x, row).r, 0);
    }
    EXPECT_EQ(shapes.size(), 3u);  // the three texts look different
    // The same text again requests no redraw; from another thread a new one does, on the main thread.
    size_t before = kp::RunLoop::main().pendingCount();
    v->setTxtLayerString("connecting...");
    EXPECT_EQ(kp::RunLoop::main().pendingCount(), before);
    std::thread t([&] { v->setTxtLayerString(""); });
    t.join();
    EXPECT_EQ(kp::RunLoop::main().pendingCount(), before + 1);
    viewtest::drainMain();
    EXPECT_EQ(v->txtString(), "");
}

TEST(PlayViewDrawType, TheSameTypeChangesNothing) {
    auto v = makeView(PAGE_LIVE, 400, 300);
    v->setMDrawType(PAGE_MOTION_SET);
    auto layers = v->editorLayers();
    EXPECT_EQ(layers.size(), 101u);
    v->setMDrawType(PAGE_MOTION_SET);
    EXPECT_EQ(v->editorLayers(), layers);
    v->setMDrawType(PAGE_LIVE);
    EXPECT_TRUE(v->editorLayers().empty());
    EXPECT_FALSE(v->editorBuilt());
    EXPECT_EQ(v->sublayers().size(), 1u);
}

}  // namespace
