// What the stand-in browser does for the presentation layer: the display pass that draws pictures
// as they arrive, the plug-in's windows on the screen, pointer input routed to the topmost window,
// context-menu answers; from C++ and from a page script.
#include "view_support.h"

#include "view/PicCaptureView.h"
#include "view/VXFullScreenView.h"

#include <kestrova/host.h>
#include <kp/ui.h>

#include "support/tempdir.h"

#include <fstream>
#include <iterator>
#include <thread>

using namespace kestrova::plugin;
using kestrova::host::Host;
using viewtest::Picture;

namespace {

constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PNG of four quadrants (red, green / blue, white), as a camera's snapshot bytes.
std::vector<uint8_t> quadrantPng(const std::string& dir) {
    kp::Image img;
    img.width = 120;
    img.height = 80;
    img.rgba.resize(120 * 80 * 4);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x) {
            uint8_t* p = &img.rgba[(y * 120 + x) * 4];
            bool top = y < 40, left = x < 60;
            p[0] = (top && left) || (!top && !left) ? 255 : 0;
            p[1] = (top && !left) || (!top && !left) ? 255 : 0;
            p[2] = (!top) ? 255 : 0;
            p[3] = 255;
        }
    std::string path = dir + "/snap.png";
    if (!kp::writePng(img, path)) return {};
    return readFile(path);
}

class HostView : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Host> host;

    void SetUp() override {
        kestrova::host::Options o;
        o.pageLog = [](const std::string&) {};
        o.diagnostic = [](const std::string&) {};
        host = std::make_unique<Host>(o);
        ASSERT_TRUE(host->load(KH_TEST_PLUGIN)) << host->lastError();
        ASSERT_EQ(host->createInstance({{"name", "0"}, {"color", "0,0,255"}}, 400, 300), 0) << host->lastError();
        kp::clearShownMenus();
    }
    void TearDown() override {
        host->shutdown();
        host.reset();
    }

    std::string js(const std::string& src) {
        std::string r;
        EXPECT_TRUE(host->eval(src, &r)) << src << " -> " << r;
        return r;
    }
    bool turnUntil(const std::function<bool()>& pred) {
        return kp::RunLoop::main().runUntil(pred, std::chrono::milliseconds(5000));
    }
};

TEST_F(HostView, PicturesAppearWithoutAnyScreenshot) {
    auto d = Display::create();
    d->setFrame(kp::Rect(0, 0, 400, 300));
    host->layer(0)->addSublayer(d);
    auto hidden = Display::create();
    hidden->setFrame(kp::Rect(0, 0, 50, 50));
    hidden->setHidden(true);
    host->layer(0)->addSublayer(hidden);
    auto detached = Display::create();
    detached->setFrame(kp::Rect(0, 0, 50, 50));

    // The display pass gives the attached, visible layer its context, as a browser's first display.
    ASSERT_TRUE(turnUntil([&] { return d->_context() != nullptr; }));
    EXPECT_EQ(hidden->_context(), nullptr);
    EXPECT_EQ(detached->_context(), nullptr);

    // Pictures from a session thread are drawn by the next pass: once it has taken the redraw
    // request, a screenshot (which then draws nothing itself) shows the new picture.
    Picture a = Picture::make(400, 300, 8), b = Picture::make(400, 300, 32);
    for (const Picture* p : {&a, &b}) {
        std::thread session([&] { d->DrawImage(p->bytes.data(), p->w, p->h, kFmt, kType); });
        session.join();
        ASSERT_TRUE(turnUntil([&] { return !d->needsDisplay(); }));
        kp::Image img = host->screenshot(0);
        for (auto [x, row] : {std::pair{0, 0}, {8, 9}, {200, 150}, {399, 299}})
            EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), p->pixel(x, row), 3)) << x << "," << row;
    }
}

TEST_F(HostView, WindowsOnTheScreenAndPointerRouting) {
    std::vector<uint8_t> png = quadrantPng(dir.path());
    ASSERT_FALSE(png.empty());
    js("var events = []; function PluginCallBack() { events.push(Array.prototype.slice.call(arguments)); }");

    auto snap = PicCaptureView::create();
    snap->SetPicData(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
    snap->ShowPic();
    auto list = host->windows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Capture Show");
    EXPECT_EQ(list[0].frame, kp::Rect(100, 120, 1200, 800));
    EXPECT_EQ(list[0].level, 100);
    EXPECT_TRUE(list[0].visible);

    // The screen: the page (blue instance) at the upper left, the window over it, desktop around.
    kp::Image screen = host->screenScreenshot();
    viewtest::savePng(screen, "screen_snapshot.png");
    ASSERT_EQ(screen.width, 1920);
    ASSERT_EQ(screen.height, 1080);
    auto px = [&](int x, int y) { return viewtest::at(screen, x, y); };
    EXPECT_TRUE(viewtest::near(px(50, 50), viewtest::Rgb{0, 0, 255}, 1)) << px(50, 50);
    // The window's content: rows 160..959, columns 100..1299; its quadrants.
    EXPECT_TRUE(viewtest::near(px(400, 360), viewtest::Rgb{255, 0, 0}, 1)) << px(400, 360);
    EXPECT_TRUE(viewtest::near(px(1000, 360), viewtest::Rgb{0, 255, 0}, 1)) << px(1000, 360);
    EXPECT_TRUE(viewtest::near(px(1000, 760), viewtest::Rgb{255, 255, 255}, 1)) << px(1000, 760);
    EXPECT_TRUE(viewtest::near(px(1500, 900), viewtest::Rgb{63, 63, 71}, 1)) << px(1500, 900);

    // A click on the page outside the window reaches the instance at its own coordinates.
    EXPECT_EQ(host->sendScreenMouse(kp::Event::MouseDown, 50, 40), 1);
    EXPECT_EQ(host->sendScreenMouse(kp::Event::MouseUp, 50, 40), 1);
    EXPECT_EQ(js("events.length"), "2");
    EXPECT_EQ(js("events[0].slice(0, 3)"), "[402,50,40]");
    // Right clicks on the window: the first installs the menu, the second shows it; the host's
    // answer chooses "Save Other...", the page's answer gives the path.
    std::string path = dir.path() + "/saved.png";
    host->answerMenu(0);
    js("host.answerPanel('" + path + "')");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host->sendScreenMouse(kp::Event::RightMouseDown, 700, 500), 1);
        EXPECT_EQ(host->sendScreenMouse(kp::Event::RightMouseUp, 700, 500), 1);
    }
    EXPECT_EQ(kp::shownMenus().size(), 1u);
    ASSERT_TRUE(turnUntil([&] { return readFile(path) == png; }));
    EXPECT_EQ(js("events.length"), "2");  // the page got none of it

    // Full screen over everything: one level above pop-up menus.
    auto view = PlayView::create();
    view->setMDrawType(PAGE_LIVE);
    host->layer(0)->addSublayer(view);
    view->setFrame(host->layer(0)->bounds());
    Picture pic = Picture::make(320, 240);
    view->setCenterScreen(320, 240);
    view->DrawImage(pic.bytes.data(), 320, 240, kFmt, kType);
    ASSERT_TRUE(turnUntil([&] { return view->_display()->_context() != nullptr; }));
    view->DrawImage(pic.bytes.data(), 320, 240, kFmt, kType);
    auto full = VXFullScreenView::create();
    bool left = false;
    full->SetCallback([&] {
        left = true;
        host->layer(0)->addSublayer(view);
    });
    view->setFullScreen(true);
    ASSERT_TRUE(full->EnterFullScreen(view));
    ASSERT_TRUE(turnUntil([&] { return !view->_display()->needsDisplay(); }));
    screen = host->screenScreenshot();
    viewtest::savePng(screen, "screen_fullscreen.png");
    EXPECT_TRUE(viewtest::near(px(50, 50), viewtest::Rgb{0, 0, 0}, 1)) << px(50, 50);  // black margin
    double u, v;
    viewtest::texturePoint(view->_display()->zoomWindow(), 1440, 1080, 960 - 240, 540, &u, &v);
    EXPECT_TRUE(viewtest::near(px(960, 540), pic.sample(u, v), 4)) << px(960, 540);
    // Scroll and a double click go to the full-screen window, not to the page below it.
    EXPECT_EQ(host->sendScreenMouse(kp::Event::ScrollWheel, 960, 540, 0, 100), 1);
    EXPECT_NEAR(view->_display()->zoomWindow().r, 0.75, 1e-5);
    for (int c = 1; c <= 2; ++c) {
        host->sendScreenMouse(kp::Event::MouseDown, 50, 40, c);
        host->sendScreenMouse(kp::Event::MouseUp, 50, 40, c);
    }
    EXPECT_TRUE(left);
    EXPECT_EQ(js("events.length"), "2");
    full.reset();
    EXPECT_EQ(host->windows().size(), 1u);  // the snapshot window alone
    // Now the page gets the clicks again.
    host->sendScreenMouse(kp::Event::MouseDown, 50, 40);
    host->sendScreenMouse(kp::Event::MouseUp, 50, 40);
    EXPECT_EQ(js("events.length"), "4");
}

TEST_F(HostView, FromAPageScript) {
    std::vector<uint8_t> png = quadrantPng(dir.path());
    auto snap = PicCaptureView::create();
    snap->SetPicData(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
    snap->ShowPic();
    std::string shot = dir.path() + "/screen.png", saved = dir.path() + "/s.png";
    std::string page =
        "var w = host.windows();\n"
        "if (w.length !== 1 || w[0].title !== 'Capture Show' || w[0].x !== 100 || w[0].y !== 160 ||\n"
        "    w[0].width !== 1200 || w[0].height !== 800 || w[0].level !== 100 || !w[0].visible) throw new Error(JSON.stringify(w));\n"
        "var s = host.screenshot('" + shot + "', 'screen');\n"
        "if (s.width !== 1920 || s.height !== 1080) throw new Error('screen ' + JSON.stringify(s));\n"
        "var p = host.pixel(400, 360, 'screen');\n"
        "if (p[0] < 250 || p[1] > 5 || p[2] > 5) throw new Error('pixel ' + p);\n"
        "host.rightClick(700, 500, {screen: true});\n"
        "if (host.menus().length !== 0) throw new Error('menu shown at the first right click');\n"
        "host.answerMenu(0);\n"
        "host.answerPanel('" + saved + "');\n"
        "host.rightClick(700, 500, {screen: true});\n"
        "var m = host.menus();\n"
        "if (m.length !== 1 || m[0].title !== 'Save Other...' || m[0].items[0] !== 'Save Other...') throw new Error(JSON.stringify(m));\n"
        "host.wait(100);\n"
        "var r = host.panelRequests();\n"
        "if (r.length !== 1 || r[0].kind !== 'save' || r[0].message !== 'Choose the path to save the document' ||\n"
        "    r[0].allowedFileTypes.join() !== 'jpg' || !r[0].allowsOtherFileTypes || !r[0].extensionHidden ||\n"
        "    !r[0].canCreateDirectories || !r[0].asSheet) throw new Error(JSON.stringify(r));\n"
        "host.exit(0);\n";
    host->runScript(page, "page.js");
    EXPECT_EQ(host->runPage(10), 0) << host->lastError();
    EXPECT_EQ(readFile(saved), png);
    std::ifstream f(shot, std::ios::binary);
    EXPECT_TRUE(f.good());
}

}  // namespace
