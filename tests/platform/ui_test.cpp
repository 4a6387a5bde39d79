// Windows, views and events, menus, panels, opening URLs and files, images from memory, the
// system log, GB 18030 text.
#include <kp/compositor.h>
#include <kp/image.h>
#include <kp/paths.h>
#include <kp/run_loop.h>
#include <kp/text.h>
#include <kp/ui.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace kp;

// Made once per process by the static initialiser. mkdtemp fills in the X's with a unique name; if
// it fails, /tmp is used.
std::string tempDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kp-ui-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// Returns the file's raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Sets the main screen frame at the start and end, since the windows' frames and the later tests
// depend on it.
TEST(Windows, BorderlessFullScreenAndTitledWindows) {
    Screen::setMainFrame(Rect(0, 0, 1280, 800));
    auto full = Window::create(Screen::mainFrame(), kWindowStyleBorderless);
    full->setLevel(windowLevelForKey(WindowLevelKey::PopUpMenu) + 1);
    full->setOpaque(true);
    auto content = std::make_shared<View>();
    full->setContentView(content);
    full->makeKeyAndOrderFront();
    EXPECT_EQ(full->frame(), Rect(0, 0, 1280, 800));
    // Equals the pop-up menu level plus one, so the expected 102 fixes that level at 101.
    EXPECT_EQ(full->level(), 102);
    EXPECT_EQ(content->frame(), Rect(0, 0, 1280, 800));
    EXPECT_EQ(content->window(), full.get());
    EXPECT_TRUE(full->isVisible());
    EXPECT_TRUE(full->isKey());

    auto snap = Window::create(Rect(100, 120, 1200, 800),
                               kWindowStyleTitled | kWindowStyleClosable | kWindowStyleTexturedBackground);
    EXPECT_EQ(snap->styleMask(), 259u);
    snap->setLevel(windowLevelForKey(WindowLevelKey::PopUpMenu) - 1);
    snap->setTitle("Capture Show");
    snap->setBackgroundColor(Color::rgb(0.5, 0.5, 0.5));
    snap->makeKeyAndOrderFront();
    EXPECT_FALSE(full->isKey());
    auto vis = Window::visible();
    ASSERT_EQ(vis.size(), 2u);
    // Visible windows are listed back to front. snap sits one level below the pop-up menu level
    // and full one above it, so snap comes first.
    EXPECT_EQ(vis[0], snap);  // lower level behind
    EXPECT_EQ(vis[1], full);
    full->orderOut();
    snap->close();
    EXPECT_TRUE(Window::visible().empty());
    EXPECT_TRUE(snap->isClosed());
    // Puts a 1920 by 1080 main frame in place for the tests that follow.
    Screen::setMainFrame(Rect(0, 0, 1920, 1080));
}

// Saves each mouse event's type and its location in the view's own coordinates. For scroll events
// it saves deltaY in the x field instead. onDown lets a test run code from inside a mouse-down
// handler.
struct Recorder : View {
    using View::View;
    std::vector<std::pair<Event::Type, Point>> events;
    std::function<void()> onDown;
    void mouseDown(const Event& e) override {
        events.push_back({e.type, convertPointFromWindow(e.locationInWindow)});
        if (onDown) onDown();
    }
    void mouseUp(const Event& e) override { events.push_back({e.type, convertPointFromWindow(e.locationInWindow)}); }
    void mouseDragged(const Event& e) override { events.push_back({e.type, convertPointFromWindow(e.locationInWindow)}); }
    void scrollWheel(const Event& e) override { events.push_back({e.type, Point{e.deltaY, 0}}); }
};

TEST(Windows, EventsReachTheViewUnderThePressAndFollowIt) {
    auto w = Window::create(Rect(0, 0, 400, 300), kWindowStyleTitled);
    auto root = std::make_shared<Recorder>();
    auto inner = std::make_shared<Recorder>(Rect(100, 50, 100, 100));
    w->setContentView(root);
    root->addSubview(inner);
    // (150,100) lies inside inner, which spans 100..200 by 50..150, so inner gets the press at
    // (50,50) in its own coordinates.
    w->sendEvent(Event{Event::MouseDown, Point{150, 100}});
    // The drag and the release go to the view that received the press, even outside its frame.
    // (350,250) becomes (250,200) in inner's coordinates.
    w->sendEvent(Event{Event::MouseDragged, Point{350, 250}});  // outside inner: still inner's
    w->sendEvent(Event{Event::MouseUp, Point{350, 250}});
    w->sendEvent(Event{Event::MouseDown, Point{10, 10}});
    // (120,60) is inside inner, so inner receives the scroll. Its -3 is the value the Recorder
    // stores as deltaY.
    w->sendEvent(Event{Event::ScrollWheel, Point{120, 60}, 1, -3});
    ASSERT_EQ(inner->events.size(), 4u);
    EXPECT_EQ(inner->events[0].second, (Point{50, 50}));  // in inner's coordinates
    EXPECT_EQ(inner->events[1].first, Event::MouseDragged);
    EXPECT_EQ(inner->events[1].second, (Point{250, 200}));
    EXPECT_EQ(inner->events[2].first, Event::MouseUp);
    EXPECT_EQ(inner->events[3].second.x, -3);
    ASSERT_EQ(root->events.size(), 1u);
    // The content view fills the window from (0,0), so window and view coordinates are the same
    // here.
    EXPECT_EQ(root->events[0].second, (Point{10, 10}));
}

TEST(Windows, AHandlerMayLetGoOfItsWindowAndView) {
    auto w = Window::create(Rect(0, 0, 100, 100), kWindowStyleBorderless);
    auto v = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weak = v;
    w->setContentView(v);
    // The double-click case: the handler closes and releases everything it came through.
    v->onDown = [&] {
        w->close();
        w.reset();
    };
    // The handler resets w, so the event is sent through a raw pointer taken beforehand. After
    // v.reset, the window holds the view's last reference.
    Window* raw = w.get();
    v.reset();
    raw->sendEvent(Event{Event::MouseDown, Point{5, 5}, 2});
    // The view is destroyed once dispatch returns, and the send must not touch it after the
    // handler has let go.
    EXPECT_TRUE(weak.expired());
}

TEST(Windows, LayerBackedViewsCarryTheirLayersAlong) {
    auto w = Window::create(Rect(0, 0, 200, 100), kWindowStyleTitled);
    w->setBackgroundColor(Color::rgb(0.5, 0.5, 0.5));
    auto content = std::make_shared<View>();
    content->setWantsLayer(true);
    w->setContentView(content);
    auto sub = std::make_shared<View>(Rect(10, 10, 50, 40));
    sub->setWantsLayer(true);
    sub->layer()->setBackgroundColor(Color::rgb(0, 0, 1));
    content->addSubview(sub);
    EXPECT_EQ(content->layer()->sublayers().size(), 1u);
    Image img = compositeWindow(*w);
    EXPECT_EQ(img.atPoint(Point{20, 20}).b, 255);
    // Outside sub, the window's 0.5 grey background shows; 0.5 times 255 is 127.5, which rounds to
    // 128.
    EXPECT_EQ(img.atPoint(Point{150, 80}).r, 128);
    sub->removeFromSuperview();
    EXPECT_TRUE(content->layer()->sublayers().empty());
}

TEST(Menus, ContextMenuIsShownThroughTheHostAndRunsTheChosenItem) {
    auto v = std::make_shared<View>(Rect(0, 0, 100, 100));
    int saved = 0;
    auto menu = std::make_shared<Menu>("Save Other...");
    auto item = menu->addItem("Save Other...", [&] { ++saved; });
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(item->keyEquivalent(), "");
    // No menu yet: a right press shows nothing.
    clearShownMenus();
    v->rightMouseDown(Event{Event::RightMouseDown, Point{}});
    EXPECT_TRUE(shownMenus().empty());
    v->setMenu(menu);
    // The handler returns the index of the chosen item, or -1 for none. Here it picks item 0
    // whenever the menu has any items.
    setMenuHandler([](const Menu& m, const View&) { return m.items().empty() ? -1 : 0; });
    v->rightMouseDown(Event{Event::RightMouseDown, Point{}});
    EXPECT_EQ(saved, 1);
    ASSERT_EQ(shownMenus().size(), 1u);
    EXPECT_EQ(shownMenus()[0]->title(), "Save Other...");
    // A disabled item is not run even when the handler chooses it, so saved stays 1.
    item->setEnabled(false);
    v->rightMouseDown(Event{Event::RightMouseDown, Point{}});
    EXPECT_EQ(saved, 1);
    setMenuHandler([](const Menu&, const View&) { return 7; });  // out of range: nothing
    item->setEnabled(true);
    v->rightMouseDown(Event{Event::RightMouseDown, Point{}});
    EXPECT_EQ(saved, 1);
    // Removes the handler so later tests start without it.
    setMenuHandler(nullptr);
}

TEST(Panels, AnswersComeFromTheHost) {
    OpenPanel open;
    open.setCanChooseFiles(true);
    open.setCanChooseDirectories(true);
    open.setAllowsMultipleSelection(false);
    open.setAllowedFileTypes({"bin"});
    setPanelHandler(nullptr);
    // With no handler installed, runModal answers cancel and leaves the path empty.
    EXPECT_EQ(open.runModal(), kModalResponseCancel);
    EXPECT_EQ(open.path(), "");

    PanelRequest seen;
    setPanelHandler([&](const PanelRequest& r) {
        seen = r;
        return PanelAnswer{kModalResponseOK, {"/tmp/fw.bin", "/tmp/other.bin"}};
    });
    EXPECT_EQ(open.runModal(), kModalResponseOK);
    EXPECT_EQ(open.path(), "/tmp/fw.bin");
    // The handler returns two paths, but multiple selection is off, so only the first one is kept.
    EXPECT_EQ(open.paths().size(), 1u) << "single selection";
    EXPECT_EQ(seen.kind, PanelRequest::Open);
    EXPECT_TRUE(seen.canChooseDirectories);
    EXPECT_EQ(seen.allowedFileTypes, std::vector<std::string>({"bin"}));

    // OK without a path is a cancel.
    setPanelHandler([](const PanelRequest&) { return PanelAnswer{kModalResponseOK, {}}; });
    EXPECT_EQ(open.runModal(), kModalResponseCancel);

    // A sheet answers later, on the run loop.
    auto save = std::make_shared<SavePanel>();
    save->setMessage("Choose the path to save the document");
    save->setAllowedFileTypes({"jpg"});
    save->setAllowsOtherFileTypes(true);
    setPanelHandler([&](const PanelRequest& r) {
        seen = r;
        return PanelAnswer{kModalResponseOK, {"/tmp/snap.jpg"}};
    });
    int result = -1;
    // A sheet only queues its request. The callback and the path arrive when the main run loop is
    // drained below.
    save->beginSheetModalForWindow(nullptr, [&](int r) { result = r; });
    EXPECT_EQ(result, -1);
    while (RunLoop::main().runOnce() > 0) {
    }
    EXPECT_EQ(result, kModalResponseOK);
    EXPECT_EQ(save->path(), "/tmp/snap.jpg");
    EXPECT_EQ(seen.kind, PanelRequest::Save);
    EXPECT_TRUE(seen.asSheet);
    EXPECT_TRUE(seen.allowsOtherFileTypes);
    EXPECT_EQ(seen.message, "Choose the path to save the document");
    setPanelHandler(nullptr);
}

TEST(Panels, APendingSheetKeepsItsPanelAliveOrIsAnsweredAtOnce) {
    int asked = 0;
    setPanelHandler([&](const PanelRequest&) {
        ++asked;
        return PanelAnswer{kModalResponseOK, {"/tmp/sheet.jpg"}};
    });
    // Shared: the caller may let go at once; the sheet keeps the panel until it is answered.
    int result = -1;
    std::weak_ptr<SavePanel> watch;
    {
        // The pending sheet keeps a shared panel alive after the caller's pointer goes out of
        // scope, and frees it once the answer is delivered.
        auto shared = std::make_shared<SavePanel>();
        watch = shared;
        shared->beginSheetModalForWindow(nullptr, [&](int r) { result = r; });
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(asked, 0);
    while (RunLoop::main().runOnce() > 0) {
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(result, kModalResponseOK);
    EXPECT_TRUE(watch.expired());

    // Not shared (here on the heap and gone before the loop turns): the host is asked while the
    // panel exists, and only the answer comes later.
    result = -1;
    std::string path;
    {
        auto owned = std::make_unique<OpenPanel>();
        // This panel is not shared, so the host is asked during this call and the path is
        // available at once. Only the callback waits for the run loop, which runs after the panel
        // is gone.
        owned->beginSheetModalForWindow(nullptr, [&](int r) { result = r; });
        EXPECT_EQ(asked, 2);
        path = owned->path();
    }
    EXPECT_EQ(result, -1);
    while (RunLoop::main().runOnce() > 0) {
    }
    EXPECT_EQ(result, kModalResponseOK);
    EXPECT_EQ(path, "/tmp/sheet.jpg");
    EXPECT_EQ(asked, 2);
    setPanelHandler(nullptr);
}

TEST(Workspace, OpeningGoesThroughTheHostAndIsRecorded) {
    clearOpenRequests();
    setOpenHandler(nullptr);
    // With no handler, both the existing directory and the missing file are recorded, three
    // requests in all. Only the missing file returns false.
    EXPECT_TRUE(openURL("ftp://192.168.1.9:50021", "com.apple.Finder"));
    EXPECT_TRUE(openFile(tempDir()));
    EXPECT_FALSE(openFile(tempDir() + "/missing"));
    auto r = openRequests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].kind, OpenRequest::Url);
    EXPECT_EQ(r[0].target, "ftp://192.168.1.9:50021");
    EXPECT_EQ(r[0].bundleIdentifier, "com.apple.Finder");
    EXPECT_EQ(r[1].kind, OpenRequest::File);
    // A handler that returns false makes the open call report failure.
    setOpenHandler([](const OpenRequest&) { return false; });
    EXPECT_FALSE(openURL("http://x"));
    setOpenHandler(nullptr);
    // The desktop handler refuses a file that is not there without starting anything.
    EXPECT_FALSE(xdgOpen(OpenRequest{OpenRequest::File, tempDir() + "/missing", ""}));
    EXPECT_FALSE(xdgOpen(OpenRequest{OpenRequest::Url, "", ""}));
}

TEST(SystemLog, LinesReachTheSink) {
    std::vector<std::string> lines;
    // The sink gets each line with its printf-style arguments already filled in.
    setSystemLogSink([&](const std::string& l) { lines.push_back(l); });
    systemLog("SEARCHOTHER %s,%d", "192.168.1.20", 88);
    systemLog("-- audio in");
    setSystemLogSink(nullptr);
    // With the sink removed, lines go to the real system log, so the vector ends with only the two
    // lines written before.
    systemLog("kestrova platform test: syslog line");  // to the real system log; must not fail
    EXPECT_EQ(lines, std::vector<std::string>({"SEARCHOTHER 192.168.1.20,88", "-- audio in"}));
}

TEST(Images, DecodedFromBytesInMemory) {
    // A PNG of our own making, and a JPEG made by ffmpeg.
    Image src;
    src.width = 8;
    src.height = 4;
    src.rgba.assign(8 * 4 * 4, 0);
    for (size_t i = 0; i < src.rgba.size(); i += 4) {
        src.rgba[i] = 10;
        src.rgba[i + 1] = 200;
        src.rgba[i + 2] = 30;
        src.rgba[i + 3] = 255;
    }
    std::string png = tempDir() + "/p.png", jpg = tempDir() + "/p.jpg";
    ASSERT_TRUE(writePng(src, png));
    auto bytes = readFile(png);
    auto img = ImageData::fromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->format(), "png");
    EXPECT_EQ(img->pixelWidth(), 8);
    EXPECT_EQ(img->pixelHeight(), 4);
    EXPECT_EQ(img->rgba()[1], 200);
    EXPECT_EQ(img->size(), (Size{8, 4}));
    // setSize changes only the reported size; the pixel dimensions stay 8 by 4.
    img->setSize(Size{1200, 760});
    EXPECT_EQ(img->size(), (Size{1200, 760}));

    // The command-line encoder writes a one-frame 32 by 16 solid red JPEG into the temp directory.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=red:s=32x16 -frames:v 1 '" + jpg + "'").c_str()), 0)
        << "ffmpeg is needed";
    bytes = readFile(jpg);
    img = ImageData::fromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->format(), "jpeg");
    EXPECT_EQ(img->pixelWidth(), 32);
    EXPECT_EQ(img->pixelHeight(), 16);
    // Offset (8*32+16)*4 is row 8, column 16, the centre pixel. Loose limits are used because JPEG
    // is lossy.
    const uint8_t* mid = &img->rgba()[(8 * 32 + 16) * 4];
    EXPECT_GT(mid[0], 230);
    EXPECT_LT(mid[1], 30);

    // Shown by an image view in a window.
    auto w = Window::create(Rect(0, 0, 64, 32), kWindowStyleTitled);
    auto view = std::make_shared<ImageView>();
    view->setImage(img);
    w->setContentView(view);
    Image shot = compositeWindow(*w);
    // The image fills the 64 by 32 window, so its centre must be red.
    EXPECT_GT(shot.atPoint(Point{32, 16}).r, 230);

    // Damaged or foreign bytes give no image.
    std::vector<uint8_t> junk(100, 0x5A);
    EXPECT_FALSE(ImageData::fromBytes(junk.data(), junk.size()));
    auto pngBytes = readFile(png);
    // The first 30 bytes of a valid PNG are too few to decode, so no image results.
    EXPECT_FALSE(ImageData::fromBytes(pngBytes.data(), 30));
    EXPECT_FALSE(ImageData::fromBytes(nullptr, 10));
    // The first two bytes become the JPEG start marker, but nothing valid follows it, so decoding
    // must still fail.
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    EXPECT_FALSE(ImageData::fromBytes(junk.data(), junk.size()));
}

TEST(Paths, TheBundleRootMovesWithTheEnvironment) {
    // With the variable unset, the built-in bundle root is used.
    unsetenv("KESTROVA_BUNDLE_DIR");
    EXPECT_EQ(configFilePath(), "/Library/Internet Plug-Ins/Tarvilo.bundle/Contents/config.ini");
    // The value ends in a slash, yet the expected result has no doubled slash where "Contents" is
    // joined on.
    setenv("KESTROVA_BUNDLE_DIR", (tempDir() + "/b.bundle/").c_str(), 1);
    EXPECT_EQ(configFilePath(), tempDir() + "/b.bundle/Contents/config.ini");
    unsetenv("KESTROVA_BUNDLE_DIR");
    EXPECT_EQ(defaultRecordDirectory(), "/IPCamRecord");
}

TEST(Text, GB18030ToUTF8) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"abc", std::string("abc")},
        {"\xD6\xD0\xCE\xC4", std::string("中文")},
        {"\xC9\xE3\xCF\xF1\xBB\xFA", std::string("摄像机")},
        {"\x81\x30\x81\x30", std::string("\xC2\x80")},  // a four-byte sequence: U+0080
        {"\xA8\xA6", std::string("é")},
        {"", std::string("")},
        {"\xD6", std::nullopt},          // cut short
        {"\x81\x20", std::nullopt},      // not a valid second byte
        {"ab\xFF", std::nullopt},
    };
    // Each case expects either converted text or nullopt. Empty input gives an empty string, while
    // truncated or invalid sequences give nullopt.
    for (const Case& c : cases) {
        auto got = gb18030ToUtf8(c.in.data(), c.in.size());
        EXPECT_EQ(got, c.out) << c.in;
    }
    EXPECT_EQ(gb18030ToUtf8("\xD6\xD0"), std::optional<std::string>("中"));
    // The single-argument form takes a null-terminated string and returns nullopt for a null
    // pointer.
    EXPECT_EQ(gb18030ToUtf8(nullptr), std::nullopt);
    EXPECT_EQ(utf8ToAscii("/tmp/a.bin"), std::optional<std::string>("/tmp/a.bin"));
    // A path containing any non-ASCII characters cannot be converted and returns nullopt.
    EXPECT_EQ(utf8ToAscii("/tmp/快照.jpg"), std::nullopt);
}

}  // namespace
