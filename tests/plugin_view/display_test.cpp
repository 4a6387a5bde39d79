// The picture layer: the zoom window's arithmetic, then real GL pixels through the compositor.
#include "view_support.h"

#include "internal.h"
#include "view/Display.h"

#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using kestrova::plugin::Display;
using kestrova::plugin::gDisplayCount;
using viewtest::Picture;
using viewtest::Rgb;
using Zoom = Display::ZoomWindow;

namespace {

// Every upload in this file uses this one format and type pair.
constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

// The window edges are floats, so each of the four is compared to within 1e-5.
void expectWindow(const Zoom& got, const Zoom& want, const std::string& what) {
    EXPECT_NEAR(got.l, want.l, 1e-5) << what;
    EXPECT_NEAR(got.r, want.r, 1e-5) << what;
    EXPECT_NEAR(got.t, want.t, 1e-5) << what;
    EXPECT_NEAR(got.b, want.b, 1e-5) << what;
}

// The fields are l, r, t, b: kWhole spans 0 to 1 on both axes, and kTwice is the centred half, a
// width of 0.5, which is a magnification of 2.
const Zoom kWhole{0, 1, 1, 0};
const Zoom kTwice{0.25f, 0.75f, 0.75f, 0.25f};

TEST(DisplayZoom, WindowEdgeCases) {
    struct Case {
        const char* name;
        double w, h;  // layer size
        Zoom start;
        std::function<void(Display&)> op;
        Zoom want;
    };
    // centre is the middle of the 640 × 480 layer; leftEdge is the middle of its left side.
    const kp::Point centre{320, 240}, leftEdge{0, 240};
    const float nan = std::nanf("");
    // Worked example: Enlarge(2, centre) on the whole picture halves the width to 0.5 and keeps u
    // = 0.5 under the pointer, so l = 0.5 − 0.25 = 0.25. Likewise 8x gives a width of 0.125 and l
    // = 0.4375.
    const Case cases[] = {
        {"2x at the centre", 640, 480, kWhole, [&](Display& d) { d.Enlarge(2, centre); }, kTwice},
        {"0.5 on the whole picture", 640, 480, kWhole, [&](Display& d) { d.Enlarge(0.5f, centre); }, kWhole},
        {"16 is cut to 8", 640, 480, kWhole, [&](Display& d) { d.Enlarge(16, centre); },
         Zoom{0.4375f, 0.5625f, 0.5625f, 0.4375f}},
        {"2x at 8x does nothing", 640, 480, Zoom{0.4375f, 0.5625f, 0.5625f, 0.4375f},
         [&](Display& d) { d.Enlarge(2, centre); }, Zoom{0.4375f, 0.5625f, 0.5625f, 0.4375f}},
        {"0.5 at the left edge from 2x", 640, 480, kTwice, [&](Display& d) { d.Enlarge(0.5f, leftEdge); }, kWhole},
        {"0.05 acts as 0.1", 640, 480, Zoom{0.4375f, 0.5625f, 0.5625f, 0.4375f},
         [&](Display& d) { d.Enlarge(0.05f, centre); }, kWhole},
        {"1.25 then 0.8 about a corner", 640, 480, kTwice,
         [&](Display& d) {
             // The pointer at the layer's (0, 0) sits on the window's l and b (both 0.25). A
             // factor of 1.25 gives a width of 0.4, so r = t = 0.65; then 0.8 restores a width of
             // 0.5, giving back kTwice.
             d.Enlarge(1.25f, kp::Point{0, 0});
             d.Enlarge(0.8f, kp::Point{0, 0});
         },
         kTwice},
        {"drag right by half the width", 640, 480, kTwice,
         [&](Display& d) { d.Move(kp::Point{0, 240}, kp::Point{320, 240}); }, Zoom{0, 0.5f, 0.75f, 0.25f}},
        {"drag right by the whole width", 640, 480, kTwice,
         [&](Display& d) { d.Move(kp::Point{0, 240}, kp::Point{640, 240}); }, Zoom{0, 0.5f, 0.75f, 0.25f}},
        {"drag left past the right edge", 640, 480, kTwice,
         [&](Display& d) { d.Move(kp::Point{640, 240}, kp::Point{0, 240}); }, Zoom{0.5f, 1, 0.75f, 0.25f}},
        {"drag on the whole picture", 640, 480, kWhole,
         [&](Display& d) {
             // On the whole picture there is nowhere to pan, so any drag leaves the window
             // unchanged.
             d.Move(kp::Point{10, 10}, kp::Point{300, 400});
             d.Move(kp::Point{300, 400}, kp::Point{0, 0});
         },
         kWhole},
        {"up by a quarter at 2x", 640, 480, kTwice,
         [&](Display& d) { d.Move(kp::Point{320, 100}, kp::Point{320, 220}); }, Zoom{0.25f, 0.75f, 0.875f, 0.375f}},
        {"up until the bottom edge", 640, 480, kTwice,
         [&](Display& d) {
             // Each drag of 120 of 480 layer rows at 2x is 0.125 of the picture, so t and b each
             // rise by 0.125; four drags would add 0.5, but the window stops with t at 1.
             for (int i = 0; i < 4; ++i) d.Move(kp::Point{320, 100}, kp::Point{320, 220});
         },
         Zoom{0.25f, 0.75f, 1, 0.5f}},
        {"recovery", 640, 480, Zoom{0.1f, 0.2f, 0.3f, 0.2f}, [&](Display& d) { d.Recovery(); }, kWhole},
        {"zoom on a layer without size", 0, 0, kWhole, [&](Display& d) { d.Enlarge(2, centre); }, kWhole},
        {"pan on a layer without width", 0, 480, kTwice,
         [&](Display& d) { d.Move(kp::Point{0, 0}, kp::Point{10, 10}); }, kTwice},
        {"a factor that is not a number", 640, 480, kTwice, [&](Display& d) { d.Enlarge(nan, centre); }, kTwice},
        {"a pointer that is not a number", 640, 480, kTwice,
         [&](Display& d) {
             // A NaN coordinate in either Enlarge or Move leaves the window as it was.
             d.Enlarge(2, kp::Point{std::nan(""), 0});
             d.Move(kp::Point{0, 0}, kp::Point{0, std::nan("")});
         },
         kTwice},
    };
    for (const Case& c : cases) {
        auto d = Display::create();
        d->setFrame(kp::Rect(0, 0, c.w, c.h));
        d->setZoomWindow(c.start);
        c.op(*d);
        expectWindow(d->zoomWindow(), c.want, c.name);
        Zoom z = d->zoomWindow();
        // Every case must also leave all four edges finite.
        EXPECT_TRUE(std::isfinite(z.l) && std::isfinite(z.r) && std::isfinite(z.t) && std::isfinite(z.b)) << c.name;
    }
}

TEST(DisplayZoom, MagnificationStaysBetweenOneAndEight) {
    auto d = Display::create();
    d->setFrame(kp::Rect(0, 0, 640, 480));
    // Sixty steps of 1.1 multiply to about 304, far past the limit, so the result is pinned at 8x.
    for (int i = 0; i < 60; ++i) d->Enlarge(1.1f, kp::Point{100 + i * 7.0, 50 + i * 5.0});
    Zoom z = d->zoomWindow();
    EXPECT_NEAR(1 / (z.r - z.l), 8, 1e-3);
    // Sixty steps of 0.9 from 8x reach about 0.014x, and the zoom stops at the whole picture.
    for (int i = 0; i < 60; ++i) d->Enlarge(0.9f, kp::Point{600 - i * 9.0, 470 - i * 7.0});
    expectWindow(d->zoomWindow(), kWhole, "zoomed out all the way");
}

TEST(DisplayDots, PlacedByFrameAndSwitched) {
    auto d = Display::create();
    d->setFrame(kp::Rect(0, 0, 640, 360));
    // In this 640-wide frame, both dots are 10 × 10 at y 5: mMyRec at x 605 and mDevRec at x 620.
    EXPECT_EQ(d->mMyRec()->frame(), kp::Rect(605, 5, 10, 10));
    EXPECT_EQ(d->mDevRec()->frame(), kp::Rect(620, 5, 10, 10));
    ASSERT_EQ(d->sublayers().size(), 2u);
    EXPECT_EQ(d->sublayers()[0], d->mDevRec());  // red first, green above it
    // A radius of 5, half of the side, makes each 10 × 10 square a circle.
    EXPECT_EQ(d->mMyRec()->cornerRadius(), 5);
    d->setMyRecord(true);
    EXPECT_EQ(d->mMyRec()->backgroundColor(), kp::Color::rgb(0, 1, 0, 0.7));
    d->setMyRecord(false);
    // Switched off, a dot keeps its layer but becomes fully transparent.
    EXPECT_EQ(d->mMyRec()->backgroundColor().a, 0);
    d->setDevRecord(true);
    EXPECT_EQ(d->mDevRec()->backgroundColor(), kp::Color::rgb(1, 0, 0, 0.7));
}

// --- pixels ---------------------------------------------------------------------------------

class DisplayPixels : public ::testing::Test {
protected:
    std::shared_ptr<kp::Layer> root;
    std::shared_ptr<Display> d;
    Picture pic = Picture::make(320, 240);

    // The layer has the picture's own size, so at zoom 1 each layer pixel shows one picture pixel.
    void SetUp() override { makeLayer(320, 240); }

    void makeLayer(int w, int h) {
        root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, w, h));
        // The white root shows that the black seen before the first picture comes from the display
        // itself.
        root->setBackgroundColor(kp::Color::rgb(1, 1, 1));
        d = Display::create();
        d->setFrame(kp::Rect(0, 0, w, h));
        root->addSublayer(d);
    }

    // Compositing draws the tree; the first composite is also what gives the display its GL
    // context.
    kp::Image shot() { return kp::composite(root); }

    // An ASSERT inside this helper only returns from the helper, and the calling test then goes
    // on.
    void upload(const Picture& p) {
        ASSERT_TRUE(d->DrawImage(p.bytes.data(), p.w, p.h, kFmt, kType));
        ASSERT_TRUE(d->hasPicture());
    }

    // Every layer pixel against the reference of the shader at the zoom window.
    void expectReference(const kp::Image& img, const Picture& p, const std::string& what) {
        // Each layer pixel is compared with the reference at tolerance 4; only the first five
        // misses are printed, but bad counts them all.
        Zoom z = d->zoomWindow();
        int bad = 0;
        for (int row = 0; row < img.height; ++row)
            for (int x = 0; x < img.width; ++x) {
                double u, v;
                viewtest::texturePoint(z, img.width, img.height, x, row, &u, &v);
                Rgb want = p.sample(u, v), got = viewtest::at(img, x, row);
                if (!viewtest::near(got, want, 4) && bad++ < 5)
                    ADD_FAILURE() << what << ": layer pixel (" << x << ", " << row << ") is " << got << ", expected "
                                  << want;
            }
        EXPECT_EQ(bad, 0) << what;
    }
};

TEST_F(DisplayPixels, BlackUntilTheFirstPictureAndPicturesBeforeDisplayAreDropped) {
    EXPECT_EQ(d->_context(), nullptr);
    // Before any composite there is no context, so the picture is accepted but dropped.
    EXPECT_TRUE(d->DrawImage(pic.bytes.data(), pic.w, pic.h, kFmt, kType));  // dropped: not displayed yet
    EXPECT_FALSE(d->hasPicture());
    kp::Image img = shot();
    ASSERT_NE(d->_context(), nullptr);
    for (auto [x, row] : {std::pair{0, 0}, {319, 239}, {160, 120}, {16, 16}}) {
        kp::Image::Pixel p = img.at(x, row);
        EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0 && p.a == 255) << x << "," << row;
    }
    // Null data, a zero width or a negative height are refused with false.
    EXPECT_FALSE(d->DrawImage(nullptr, 320, 240, kFmt, kType));
    EXPECT_FALSE(d->DrawImage(pic.bytes.data(), 0, 240, kFmt, kType));
    EXPECT_FALSE(d->DrawImage(pic.bytes.data(), 320, -1, kFmt, kType));
    EXPECT_FALSE(d->hasPicture());
}

TEST_F(DisplayPixels, ZoomOneShowsEveryPicturePixelInPlace) {
    // The first composite creates the context; an upload made before it would be dropped.
    shot();
    upload(pic);
    kp::Image img = shot();
    // Corners, a grid crossing, the cell next to it and the quadrants' meeting point.
    for (auto [x, row] : {std::pair{0, 0}, {319, 0}, {0, 239}, {319, 239}, {16, 16}, {17, 17}, {160, 120}, {159, 119}})
        EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), pic.pixel(x, row), 3))
            << "(" << x << ", " << row << ") " << viewtest::at(img, x, row) << " vs " << pic.pixel(x, row);
    expectReference(img, pic, "zoom 1");
}

TEST_F(DisplayPixels, ZoomTwoAndEightKeepThePointUnderThePointer) {
    shot();
    upload(pic);
    // The pointer at layer (40, 200) (y upward) shows picture pixel (40, 40) before and after.
    const kp::Point pointer{40, 200};
    // Layer y points upward while image rows count downward: row = 239 − y.
    const int px = 40, row = 239 - 200;
    Rgb before = viewtest::at(shot(), px, row);
    d->Enlarge(2, pointer);
    kp::Image two = shot();
    expectReference(two, pic, "zoom 2");
    // The comparison uses a looser tolerance of 12 than the reference check does.
    EXPECT_TRUE(viewtest::near(viewtest::at(two, px, row), before, 12)) << viewtest::at(two, px, row) << before;
    // A further 4x on top of the 2x makes 8x in total.
    d->Enlarge(4, pointer);
    Zoom z = d->zoomWindow();
    EXPECT_NEAR(1 / (z.r - z.l), 8, 1e-4);
    kp::Image eight = shot();
    viewtest::savePng(eight, "display_zoom8.png");
    expectReference(eight, pic, "zoom 8");
    // At 8x one picture pixel covers 8 x 8 layer pixels: the grid line of picture column 48 is a
    // band 8 layer pixels wide, 64 to the right of the pointer's column 40.
    int band = 0;
    for (int x = 0; x < 320; ++x) {
        double u, v;
        viewtest::texturePoint(z, 320, 240, x, row, &u, &v);
        // u * 320 is a position in picture columns; a value within 0.5 of 48.5 means the sample
        // lies in column 48, which at 8x covers 8 layer columns.
        if (std::fabs(u * 320 - 48.5) < 0.5) ++band;
    }
    EXPECT_EQ(band, 8);
    // Zooming about the centre of the layer: the four corners show the four quadrants.
    d->Recovery();
    d->Enlarge(2, kp::Point{160, 120});
    kp::Image centred = shot();
    viewtest::savePng(centred, "display_zoom2.png");
    expectReference(centred, pic, "zoom 2 at the centre");
    EXPECT_GT(viewtest::at(centred, 2, 2).r, 200);     // red, top left
    EXPECT_GT(viewtest::at(centred, 317, 2).g, 180);   // green, top right
    EXPECT_GT(viewtest::at(centred, 2, 237).b, 200);   // blue, bottom left
    EXPECT_LT(viewtest::at(centred, 317, 237).b, 20);  // yellow, bottom right
}

TEST_F(DisplayPixels, PanStopsAtThePictureEdges) {
    shot();
    upload(pic);
    // 2x at the centre gives kTwice.
    d->Enlarge(2, kp::Point{160, 120});
    // Dragged far right and down: the picture's top left corner sits at the layer's top left.
    d->Move(kp::Point{0, 240}, kp::Point{2000, -2000});
    expectWindow(d->zoomWindow(), Zoom{0, 0.5f, 0.5f, 0}, "top left");
    kp::Image img = shot();
    expectReference(img, pic, "panned to the top left");
    // Picture column 0 and row 0 are grid lines: the layer's first column and row are bright.
    for (int i = 0; i < 200; i += 37) {
        // At 2x each picture pixel spans 2 layer pixels, so layer index i + 1 maps to picture
        // index (i + 1) / 2; i runs 0, 37, … 185.
        EXPECT_TRUE(viewtest::near(viewtest::at(img, 0, i + 1), pic.pixel(0, (i + 1) / 2), 6)) << i;
        EXPECT_TRUE(viewtest::near(viewtest::at(img, i + 1, 0), pic.pixel((i + 1) / 2, 0), 6)) << i;
    }
    // The same drag again cannot go any further.
    d->Move(kp::Point{0, 240}, kp::Point{2000, -2000});
    expectWindow(d->zoomWindow(), Zoom{0, 0.5f, 0.5f, 0}, "no further");
    // And the opposite corner.
    d->Move(kp::Point{2000, -2000}, kp::Point{-5000, 5000});
    // Dragged far the other way, the window clamps at the opposite corner.
    expectWindow(d->zoomWindow(), Zoom{0.5f, 1, 1, 0.5f}, "bottom right");
    img = shot();
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 319, 239), pic.pixel(319, 239), 6));
}

TEST_F(DisplayPixels, RecordDotsAtSeventyPercentOverThePicture) {
    // A 640 × 480 layer shows the 320 × 240 picture stretched, so under() samples it through
    // texturePoint.
    makeLayer(640, 480);
    shot();
    upload(pic);
    d->setMyRecord(true);
    d->setDevRecord(true);
    kp::Image img = shot();
    auto under = [&](int x, int y) {  // the picture under layer point (x, y upward)
        double u, v;
        viewtest::texturePoint(d->zoomWindow(), 640, 480, x, 479 - y, &u, &v);
        return pic.sample(u, v);
    };
    // Each dot is 70% colour over 30% picture, rounded. For example, green over a white pixel
    // gives 0.3 × 255 = 76.5, which lround makes 77, so the result is (77, 255, 77).
    auto blend = [](Rgb dot, Rgb pic) {
        return Rgb{static_cast<int>(std::lround(0.7 * dot.r + 0.3 * pic.r)),
                   static_cast<int>(std::lround(0.7 * dot.g + 0.3 * pic.g)),
                   static_cast<int>(std::lround(0.7 * dot.b + 0.3 * pic.b))};
    };
    // (610, 10) and (625, 10) are the centres of the green and red circles, whose squares span y 5
    // to 15.
    Rgb green = blend(Rgb{0, 255, 0}, under(610, 10)), red = blend(Rgb{255, 0, 0}, under(625, 10));
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 610, 479 - 10), green, 4)) << viewtest::at(img, 610, 469) << green;
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 625, 479 - 10), red, 4)) << viewtest::at(img, 625, 469) << red;
    // Outside the circles (a corner of their squares) and elsewhere: the picture alone.
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 605, 479 - 5), under(605, 5), 4));
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 590, 479 - 10), under(590, 10), 4));
    d->setMyRecord(false);
    d->setDevRecord(false);
    img = shot();
    // With both dots off, their centres show only the picture.
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 610, 469), under(610, 10), 4));
    EXPECT_TRUE(viewtest::near(viewtest::at(img, 625, 469), under(625, 10), 4));
}

TEST_F(DisplayPixels, APictureSizeChangeNeedsNothingElse) {
    shot();
    // The first upload has a different size; the second upload at the new size is all that is
    // needed.
    upload(Picture::make(640, 480, 8));
    upload(pic);
    EXPECT_EQ(d->pictureSize().width, 320);
    expectReference(shot(), pic, "after a size change");
}

// Three renderers, each with its own context and texture, destroyed in every order: each deletes
// its own texture, the others keep drawing, GL reports no error.
TEST(DisplayLifetime, ThreeRenderersDestroyedInEveryOrder) {
    Picture pics[3] = {Picture::make(64, 48, 4), Picture::make(64, 48, 8), Picture::make(64, 48, 16)};
    int order[3] = {0, 1, 2};
    // Counts are taken relative to the starting value, so Displays alive elsewhere in the process
    // do not matter.
    const int base = gDisplayCount.load();
    // The order starts sorted, so next_permutation runs all six removal orders.
    do {
        auto root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, 192, 48));
        std::shared_ptr<Display> ds[3];
        for (int i = 0; i < 3; ++i) {
            ds[i] = Display::create();
            // The three displays sit side by side at x 0, 64 and 128.
            ds[i]->setFrame(kp::Rect(64 * i, 0, 64, 48));
            root->addSublayer(ds[i]);
        }
        // One composite first, so each display has a context and its upload is kept.
        kp::composite(root);
        EXPECT_EQ(gDisplayCount.load(), base + 3);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(ds[i]->DrawImage(pics[i].bytes.data(), 64, 48, kFmt, kType));
        for (int k = 0; k < 3; ++k) {
            int gone = order[k];
            ds[gone]->removeFromSuperlayer();
            // The display leaves the tree and its last pointer held here is dropped; the count is
            // expected to fall at once.
            ds[gone].reset();
            EXPECT_EQ(gDisplayCount.load(), base + 2 - k);
            kp::Image img = kp::composite(root);
            for (int i = 0; i < 3; ++i) {
                if (!ds[i]) continue;
                kp::gl::Context* c = ds[i]->_context();
                ASSERT_NE(c, nullptr);
                {
                    // glGetError reads the current context, so it runs only while the lock holds
                    // that renderer's context.
                    kp::gl::ContextLock lock(c);
                    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
                }
                for (auto [x, row] : {std::pair{0, 0}, {5, 7}, {63, 47}})
                    EXPECT_TRUE(viewtest::near(viewtest::at(img, 64 * i + x, row), pics[i].pixel(x, row), 3))
                        << "renderer " << i << " after " << gone << " went";
            }
        }
        EXPECT_EQ(gDisplayCount.load(), base);
    } while (std::next_permutation(order, order + 3));
}

// Pictures uploaded at 25 per second from a session thread while the main thread composites and
// zooms: no race (ThreadSanitizer), and the last picture is what stays.
TEST(DisplayThreads, UploadsFromASessionThreadWhileTheMainThreadComposites) {
    auto root = kp::Layer::make();
    root->setFrame(kp::Rect(0, 0, 160, 120));
    auto d = Display::create();
    d->setFrame(kp::Rect(0, 0, 160, 120));
    root->addSublayer(d);
    kp::composite(root);
    Picture a = Picture::make(160, 120, 4), b = Picture::make(160, 120, 10);
    std::atomic<bool> done{false};
    std::thread session([&] {
        // 30 uploads 40 ms apart make 25 per second, about 1.2 s in all.
        for (int i = 0; i < 30; ++i) {
            // Odd i uses b; the last i, 29, is odd, so b is the final picture.
            const Picture& p = i % 2 ? b : a;
            d->DrawImage(p.bytes.data(), p.w, p.h, kFmt, kType);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        done.store(true);
    });
    int frames = 0;
    while (!done.load()) {
        kp::composite(root);
        // Alternating 2 and 0.5 keeps the window moving while uploads arrive.
        d->Enlarge(frames % 2 ? 0.5f : 2.0f, kp::Point{80, 60});
        d->Move(kp::Point{10, 10}, kp::Point{20, 15});
        ++frames;
    }
    session.join();
    // Recovery returns to zoom 1, so the image can be compared pixel by pixel with b.
    d->Recovery();
    kp::Image img = kp::composite(root);
    // At least one composite ran while the session thread was uploading.
    EXPECT_GT(frames, 0);
    for (auto [x, row] : {std::pair{0, 0}, {10, 10}, {159, 119}, {80, 60}})
        EXPECT_TRUE(viewtest::near(viewtest::at(img, x, row), b.pixel(x, row), 3)) << x << "," << row;
}

}  // namespace
