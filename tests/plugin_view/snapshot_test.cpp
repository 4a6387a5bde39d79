// The snapshot window: the picture shown, the context menu, the save panel and the saved bytes.
#include "view_support.h"

#include "view/PicCaptureView.h"

#include <kp/ui.h>

#include "support/tempdir.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

using namespace kestrova::plugin;

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Collects the folder's names without "." and "..", sorted so a test can compare the listing with
// a fixed vector; a folder that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A JPEG made by ffmpeg from a picture of four quadrants: red, green / blue, white.
std::vector<uint8_t> makeJpeg(const std::string& dir) {
    const int w = 160, h = 120;
    std::string ppm = dir + "/q.ppm", jpg = dir + "/q.jpg";
    {
        // The stream lives in its own block so it is flushed and closed before ffmpeg reads the
        // file.
        std::ofstream out(ppm, std::ios::binary);
        // Binary PPM header (magic, width and height, maximum sample 255), followed by raw RGB
        // triples row by row from the top.
        out << "P6\n" << w << " " << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // With w = 160 and h = 120 the split is at column 80 and row 60; pixel (100, 30)
                // is top right, so only green is set.
                bool top = y < h / 2, left = x < w / 2;
                unsigned char px[3] = {0, 0, 0};
                if (top && left) px[0] = 255;
                else if (top) px[1] = 255;
                else if (left) px[2] = 255;
                else px[0] = px[1] = px[2] = 255;
                out.write(reinterpret_cast<char*>(px), 3);
            }
    }
    // -nostdin keeps ffmpeg off the test's standard input, -y overwrites an earlier output, and
    // -q:v 2 asks for high JPEG quality.
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + ppm + "' -q:v 2 '" + jpg + "'";
    // Any ffmpeg failure yields an empty vector, which stops the test in SetUp.
    if (std::system(cmd.c_str()) != 0) return {};
    return readFile(jpg);
}

// Only the type and the window location are set; the other fields keep kp::Event's defaults.
kp::Event event(kp::Event::Type type, kp::Point p) {
    kp::Event e;
    e.type = type;
    e.locationInWindow = p;
    return e;
}

// Answers the panel and menu hooks itself: each panel request is recorded and answered from the
// queue in order, and each menu shown returns menuChoice.
class Snapshot : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<uint8_t> jpeg;
    std::vector<kp::PanelRequest> panels;
    std::vector<kp::PanelAnswer> answers;
    int menuChoice = -1;

    void SetUp() override {
        jpeg = makeJpeg(dir.path());
        ASSERT_FALSE(jpeg.empty()) << "ffmpeg could not make the test picture";
        kp::clearShownMenus();
        kp::setPanelHandler([this](const kp::PanelRequest& r) {
            panels.push_back(r);
            kp::PanelAnswer a;
            // With the queue empty a default PanelAnswer is returned, which the tests use as a
            // cancelled panel.
            if (!answers.empty()) {
                a = answers.front();
                answers.erase(answers.begin());
            }
            return a;
        });
        kp::setMenuHandler([this](const kp::Menu&, const kp::View&) { return menuChoice; });
    }
    // The hooks are reset so no handler keeps capturing this fixture after it is destroyed.
    void TearDown() override {
        kp::setPanelHandler(nullptr);
        kp::setMenuHandler(nullptr);
        kp::clearShownMenus();
    }

    std::shared_ptr<PicCaptureView> show() {
        auto v = PicCaptureView::create();
        v->SetPicData(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size()));
        v->ShowPic();
        return v;
    }

    void rightClick(kp::Window& w, kp::Point p) {
        w.sendEvent(event(kp::Event::RightMouseDown, p));
        w.sendEvent(event(kp::Event::RightMouseUp, p));
    }

    // Right clicks until the menu is chosen, answers the panel with `path`, lets the sheet run.
    void save(PicCaptureView& v, const std::string& path) {
        // The answer is queued before the clicks because the panel is requested while the click is
        // handled or the main loop is drained.
        answers.push_back(kp::PanelAnswer{kp::kModalResponseOK, {path}});
        menuChoice = 0;
        // The first right click only installs the menu, so an extra click is needed only while no
        // menu exists yet.
        if (!v.pviewBackground()->menu()) rightClick(*v.m_wndPicShow(), kp::Point{600, 400});  // installs the menu
        rightClick(*v.m_wndPicShow(), kp::Point{600, 400});  // shows it: "Save Other..."
        // The save sheet runs as queued main-loop work; the file exists only after the drain.
        viewtest::drainMain();
    }
};

TEST_F(Snapshot, TheWindowShowsThePicture) {
    auto v = show();
    auto w = v->m_wndPicShow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title(), "Capture Show");
    EXPECT_EQ(w->frame(), kp::Rect(100, 120, 1200, 800));
    EXPECT_EQ(w->styleMask(), 259u);
    // One level below pop-up menus, so a menu opened on the window stays above it.
    EXPECT_EQ(w->level(), kp::windowLevelForKey(kp::WindowLevelKey::PopUpMenu) - 1);
    EXPECT_EQ(w->backgroundColor(), kp::Color::rgb(0.5, 0.5, 0.5, 1));
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->contentView(), v->pviewBackground());
    kp::Image img = kp::compositeWindow(*w);
    viewtest::savePng(img, "snapshot_window.png");
    ASSERT_EQ(img.width, 1200);
    ASSERT_EQ(img.height, 800);
    // The picture is drawn at the window's size: quadrant centres.
    auto is = [&](int x, int row, int r, int g, int b) {
        kp::Image::Pixel p = img.at(x, row);
        return std::abs(p.r - r) < 16 && std::abs(p.g - g) < 16 && std::abs(p.b - b) < 16;
    };
    // 300 and 900 are the centres of the left and right halves of 1200, and 200 and 600 those of
    // the top and bottom halves of 800.
    EXPECT_TRUE(is(300, 200, 255, 0, 0));
    EXPECT_TRUE(is(900, 200, 0, 255, 0));
    EXPECT_TRUE(is(300, 600, 0, 0, 255));
    EXPECT_TRUE(is(900, 600, 255, 255, 255));
}

TEST_F(Snapshot, TwoSnapshotsInARowReplaceTheWindow) {
    auto first = show();
    auto firstWindow = first->m_wndPicShow();
    first.reset();  // the controller lets the previous one go
    EXPECT_FALSE(firstWindow->isVisible());
    EXPECT_TRUE(firstWindow->isClosed());
    auto second = show();
    // The second snapshot gets a new window rather than reusing the closed one.
    EXPECT_NE(second->m_wndPicShow(), firstWindow);
    EXPECT_EQ(second->m_wndPicShow()->frame(), kp::Rect(100, 120, 1200, 800));
    EXPECT_EQ(second->m_wndPicShow()->title(), "Capture Show");
    int visible = 0;
    // Exactly one visible window with this title shows the first, closed window is not still on
    // screen.
    for (auto& w : kp::Window::visible()) visible += w->title() == "Capture Show";
    EXPECT_EQ(visible, 1);
}

TEST_F(Snapshot, FirstRightClickInstallsTheMenuThenSaveOtherSavesTheCameraBytes) {
    auto v = show();
    auto w = v->m_wndPicShow();
    rightClick(*w, kp::Point{600, 400});
    EXPECT_TRUE(kp::shownMenus().empty());
    auto menu = v->pviewBackground()->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "Save Other...");
    ASSERT_EQ(menu->items().size(), 1u);
    EXPECT_EQ(menu->items()[0]->title(), "Save Other...");
    EXPECT_EQ(menu->items()[0]->keyEquivalent(), "");
    EXPECT_TRUE(menu->items()[0]->isEnabled());

    std::string path = dir.path() + "/saved.jpg";
    answers.push_back(kp::PanelAnswer{kp::kModalResponseOK, {path}});
    menuChoice = 0;
    // This click shows the menu; the handler returns 0, "Save Other...", which requests the save
    // panel.
    rightClick(*w, kp::Point{600, 400});
    EXPECT_EQ(kp::shownMenus().size(), 1u);
    viewtest::drainMain();  // the sheet
    ASSERT_EQ(panels.size(), 1u);
    const kp::PanelRequest& r = panels[0];
    EXPECT_EQ(r.kind, kp::PanelRequest::Save);
    EXPECT_EQ(r.nameFieldStringValue, "");
    EXPECT_EQ(r.message, "Choose the path to save the document");
    EXPECT_EQ(r.allowedFileTypes, std::vector<std::string>{"jpg"});
    EXPECT_TRUE(r.allowsOtherFileTypes);
    EXPECT_TRUE(r.extensionHidden);
    EXPECT_TRUE(r.canCreateDirectories);
    EXPECT_TRUE(r.asSheet);
    // The saved bytes are the camera's JPEG unchanged, not a re-encoding of the decoded picture.
    EXPECT_EQ(readFile(path), jpeg);
    std::string cmp = "cmp -s '" + path + "' '" + dir.path() + "/q.jpg'";
    // cmp -s exits with 0 only if the two files are identical.
    EXPECT_EQ(std::system(cmp.c_str()), 0);
    // Saving over an existing longer file leaves exactly the picture.
    {
        std::ofstream big(path, std::ios::binary | std::ios::trunc);
        // Three times the picture's size, so a write that did not truncate would leave trailing
        // 'x' bytes.
        big << std::string(jpeg.size() * 3, 'x');
    }
    save(*v, path);
    EXPECT_EQ(readFile(path), jpeg);
}

TEST_F(Snapshot, CancelledOrNonAsciiPathsSaveNothing) {
    auto v = show();
    answers.push_back(kp::PanelAnswer{});  // cancelled
    menuChoice = 0;
    rightClick(*v->m_wndPicShow(), kp::Point{600, 400});
    rightClick(*v->m_wndPicShow(), kp::Point{600, 400});
    viewtest::drainMain();
    // The menu is already installed here, so each save sends one right click.
    save(*v, dir.path() + "/快照.jpg");
    save(*v, dir.path() + "/caf\xc3\xa9.jpg");
    // Three panels: the cancelled one and one for each non-ASCII name.
    EXPECT_EQ(panels.size(), 3u);
    // Only ffmpeg's input and output remain, so none of the three answers produced a file.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"q.jpg", "q.ppm"}));
}

TEST_F(Snapshot, FailedWritesLeaveNoFile) {
    std::vector<uint8_t> data(jpeg);
    // No such folder: nothing is made.
    EXPECT_FALSE(MyNsImageView::writeSnapshot(dir.path() + "/missing/x.jpg", data));
    // A file-size limit below the picture's size stands in for a full disk: the write comes up
    // short (or fails), the partial file goes.
    std::string path = dir.path() + "/full.jpg";
    // The limit is set in a child so the test process keeps writing freely; the child reports
    // through its exit status.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ turns a write past the limit into a short write or an error instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{};
        // Half the data: a 10000-byte JPEG could have at most 5000 bytes written.
        lim.rlim_cur = lim.rlim_max = data.size() / 2;
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = MyNsImageView::writeSnapshot(path, data);
        // _exit leaves without running the inherited gtest and atexit teardown; 0 means the
        // failure was reported and no file stayed.
        _exit(ok ? 1 : (access(path.c_str(), F_OK) == 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: a partial file stayed";
    EXPECT_FALSE(exists(path));
    // Without the limit the same call writes it whole.
    EXPECT_TRUE(MyNsImageView::writeSnapshot(path, data));
    EXPECT_EQ(readFile(path), data);
}

TEST_F(Snapshot, APictureThatDoesNotDecodeShowsAGreyWindow) {
    auto v = PicCaptureView::create();
    const char junk[] = "not a picture";
    // sizeof junk counts the terminating null, so 14 bytes are passed and later saved.
    v->SetPicData(junk, sizeof junk);
    v->ShowPic();
    kp::Image img = kp::compositeWindow(*v->m_wndPicShow());
    // The window's 0.5 grey background shows through, which is 128 in 8 bits.
    EXPECT_NEAR(img.at(600, 400).r, 128, 1);
    // Its bytes can still be saved as they are.
    std::string path = dir.path() + "/junk.bin";
    save(*v, path);
    EXPECT_EQ(readFile(path).size(), sizeof junk);
    auto empty = PicCaptureView::create();
    // A null pointer or a negative length leaves the view with no picture data.
    empty->SetPicData(nullptr, 10);
    EXPECT_FALSE(empty->picData());
    empty->SetPicData(junk, -1);
    EXPECT_FALSE(empty->picData());
}

}  // namespace
