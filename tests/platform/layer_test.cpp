// The layer tree and its compositor: a small tree drawn to a picture, hit testing, autoresizing.
#define GL_GLEXT_PROTOTYPES 1
#include <kp/compositor.h>
#include <kp/gl.h>
#include <kp/layer.h>

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using kp::Color;
using kp::Layer;
using kp::Point;
using kp::Rect;

// Builds a plain layer with the name, frame and background set, so the tree below can find layers
// by name in hit tests and place them by frame.
std::shared_ptr<Layer> named(const char* name, Rect frame, Color bg) {
    auto l = Layer::make();
    l->setName(name);
    l->setFrame(frame);
    l->setBackgroundColor(bg);
    return l;
}

// Draws a quad with a 2 x 2 texture: red, green in the first row (at the bottom), blue, white.
class QuadLayer : public kp::GLLayer {
public:
    // Counts every call to drawInCGLContext, so a test can tell a fresh draw from a reuse of the
    // previous contents.
    int draws = 0;
    ~QuadLayer() override { releaseGLContext(); }
    void drawInCGLContext(kp::gl::Context* ctx, kp::gl::PixelFormat*, double, const kp::gl::TimeStamp*) override {
        kp::gl::ContextLock lock(ctx);
        ++draws;
        // The texture is made once per context, on the first draw after creation or after
        // releaseCGLContext resets tex_.
        if (!tex_) {
            const uint8_t px[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
            glGenTextures(1, &tex_);
            glBindTexture(GL_TEXTURE_2D, tex_);
            // Each row is 2 RGB texels, which is 6 bytes; with the default alignment of 4, the
            // second row would be read from the wrong offset.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            // Nearest filtering keeps each texel a solid colour over its quarter of the quad, so
            // single pixels in the composite can be checked exactly.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            kp::gl::texImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_UNSIGNED_BYTE, px);
        }
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, tex_);
        // With REPLACE, the texel colour is used unchanged, whatever the current vertex colour is.
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glBegin(GL_QUADS);
        // Texture coordinate (0,0) goes to the lower left vertex, which puts the first texture row
        // along the bottom of the quad.
        glTexCoord2f(0, 0); glVertex2f(-1, -1);
        glTexCoord2f(1, 0); glVertex2f(1, -1);
        glTexCoord2f(1, 1); glVertex2f(1, 1);
        glTexCoord2f(0, 1); glVertex2f(-1, 1);
        glEnd();
    }
    void releaseCGLContext(kp::gl::Context* ctx) override {
        {
            kp::gl::ContextLock lock(ctx);
            if (tex_) glDeleteTextures(1, &tex_);
        }
        // Resetting the name makes the next draw in a new context build the texture again, instead
        // of binding a deleted one.
        tex_ = 0;
        kp::GLLayer::releaseCGLContext(ctx);
    }

private:
    GLuint tex_ = 0;
};

struct Tree {
    std::shared_ptr<Layer> root, a, b, b1, circle, hidden;
    std::shared_ptr<kp::TextLayer> text;
    std::shared_ptr<QuadLayer> quad;

    Tree() {
        root = named("root", Rect(0, 0, 320, 240), Color::rgb(0, 0, 0));
        root->setBorderWidth(1);
        root->setBorderColor(Color::rgb(1, 1, 1));
        a = named("a", Rect(10, 10, 100, 80), Color::rgb(1, 0, 0));
        b = named("b", Rect(60, 40, 100, 80), Color::rgb(0, 0, 1));
        b->setBorderWidth(4);
        b->setBorderColor(Color::rgb(1, 1, 0));
        b1 = named("b1", Rect(10, 10, 20, 20), Color::rgb(1, 0, 1));
        circle = named("circle", Rect(200, 150, 40, 40), Color::rgb(0, 1, 0));
        circle->setCornerRadius(20);
        text = kp::TextLayer::make();
        text->setName("text");
        text->setFrame(Rect(10, 200, 200, 30));
        text->setFontSize(20);
        text->setString("连接 connecting");
        quad = std::make_shared<QuadLayer>();
        quad->setName("quad");
        quad->setFrame(Rect(180, 20, 120, 100));
        // hidden is added last, so it is frontmost and covers the whole root. It must be skipped
        // by both drawing and hit testing: the root's black background at (5,5) shows that it was.
        hidden = named("hidden", Rect(0, 0, 320, 240), Color::rgb(1, 1, 1));
        hidden->setHidden(true);
        root->addSublayer(a);
        root->addSublayer(b);
        b->addSublayer(b1);
        root->addSublayer(circle);
        root->addSublayer(text);
        root->addSublayer(quad);
        root->addSublayer(hidden);
    }
};

// Reads one pixel and allows each channel to be off by up to 3, which absorbs rounding when
// colours are converted and blended.
void expectColor(const kp::Image& img, Point p, int r, int g, int b, const char* what) {
    kp::Image::Pixel px = img.atPoint(p);
    EXPECT_NEAR(px.r, r, 3) << what << " at " << p.x << "," << p.y;
    EXPECT_NEAR(px.g, g, 3) << what << " at " << p.x << "," << p.y;
    EXPECT_NEAR(px.b, b, 3) << what << " at " << p.x << "," << p.y;
}

TEST(Compositor, DrawsTheTreeAndWritesPng) {
    // Skips the test instead of failing it on machines where no OpenGL context can be created.
    if (!kp::gl::Context::create()) GTEST_SKIP() << "no OpenGL: " << kp::gl::Context::lastError();
    Tree t;
    kp::Image img = kp::composite(t.root);
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 240);

    struct Case {
        Point p;
        int r, g, b;
        const char* what;
    } cases[] = {
        {{0.5, 0.5}, 255, 255, 255, "root border"},
        {{5, 5}, 0, 0, 0, "root background"},
        {{20, 20}, 255, 0, 0, "a"},
        {{100, 70}, 0, 0, 255, "b over a"},
        {{61, 41}, 255, 255, 0, "b's border over its content"},
        {{75, 55}, 255, 0, 255, "b1 inside b"},
        {{220, 170}, 0, 255, 0, "circle centre"},
        {{201.5, 150.5}, 0, 0, 0, "outside the rounded corner"},
        {{210, 40}, 255, 0, 0, "quad lower left: first texture row"},
        {{270, 40}, 0, 255, 0, "quad lower right"},
        {{210, 100}, 0, 0, 255, "quad upper left"},
        {{270, 100}, 255, 255, 255, "quad upper right"},
    };
    // (61,41) lies inside b's 4-pixel border, so the border colour must cover b's blue fill.
    // (201.5,150.5) is in the circle's frame but outside its 20-unit corner radius, so the black
    // root shows there.
    for (const Case& c : cases) expectColor(img, c.p, c.r, c.g, c.b, c.what);

    // The text: bright pixels inside its box, none just below it.
    int inside = 0, below = 0;
    // Tests each pixel centre of the 200 by 30 text box, 6000 samples in all, and counts those
    // whose red is above 128. The band y 180..197 holds no other layer, so any bright pixel there
    // would be stray text.
    for (int y = 200; y < 230; ++y)
        for (int x = 10; x < 210; ++x) inside += img.atPoint(Point{x + 0.5, y + 0.5}).r > 128;
    for (int y = 180; y < 198; ++y)
        for (int x = 10; x < 170; ++x) below += img.atPoint(Point{x + 0.5, y + 0.5}).r > 128;
    EXPECT_GT(inside, 150);
    EXPECT_EQ(below, 0);

    // Where a person can look at it: the test's working directory is its build directory.
    EXPECT_TRUE(kp::writePng(img, "composited_tree.png"));
    FILE* f = std::fopen("composited_tree.png", "rb");
    ASSERT_TRUE(f);
    unsigned char sig[8] = {0};
    EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
    std::fclose(f);
    // A PNG file always begins with a fixed 8-byte signature whose second byte is 'P'. This checks
    // that a real PNG was written, not just some file.
    EXPECT_EQ(sig[1], 'P');
}

TEST(Compositor, RedrawsAGLLayerOnlyWhenItNeedsDisplay) {
    if (!kp::gl::Context::create()) GTEST_SKIP() << "no OpenGL: " << kp::gl::Context::lastError();
    Tree t;
    kp::composite(t.root);
    // The first composite draws the GL layer once. The second one, with nothing changed, must
    // reuse that content.
    EXPECT_EQ(t.quad->draws, 1);
    kp::composite(t.root);
    EXPECT_EQ(t.quad->draws, 1);
    // Needs-display may be set from any thread; the next composite draws again.
    std::thread([&] { t.quad->setNeedsDisplay(); }).join();
    kp::composite(t.root);
    EXPECT_EQ(t.quad->draws, 2);
    // A new size draws again too.
    t.quad->setFrame(Rect(180, 20, 60, 50));
    kp::Image img = kp::composite(t.root);
    EXPECT_EQ(t.quad->draws, 3);
    expectColor(img, Point{190, 30}, 255, 0, 0, "smaller quad");
}

TEST(Layers, HitTestingFindsTheFrontmostDeepestLayer) {
    Tree t;
    struct Case {
        Point p;
        const char* expected;  // null: nothing
    } cases[] = {
        {{20, 20}, "a"},
        {{100, 70}, "b"},          // b is above a where they overlap
        {{110, 30}, "a"},          // a's right edge is inside a
        {{60, 40}, "b"},           // b's corner
        {{75, 55}, "b1"},          // a sublayer of b, in b's coordinates (10..30)
        {{5, 5}, "root"},          // hidden layer over everything is skipped
        {{320, 240}, "root"},      // the root's far corner, edges included
        {{320.5, 10}, nullptr},
        {{-1, -1}, nullptr},
    };
    // Edges count as inside, so the point (320,240) hits the root while (320.5,10) misses it. b1
    // is found at (75,55) because its frame 10..30 is measured from b's origin at (60,40).
    for (const Case& c : cases) {
        auto hit = t.root->hitTest(c.p);
        if (!c.expected) {
            EXPECT_EQ(hit, nullptr) << c.p.x << "," << c.p.y;
        } else {
            ASSERT_NE(hit, nullptr) << c.p.x << "," << c.p.y;
            EXPECT_EQ(hit->name(), c.expected) << c.p.x << "," << c.p.y;
        }
    }
    // Raising by remove-and-add puts a above b.
    t.a->removeFromSuperlayer();
    t.root->addSublayer(t.a);
    EXPECT_EQ(t.root->hitTest(Point{100, 70})->name(), "a");
}

// Logs each setFrame call, so a test can count how many times autoresizing set the frame through
// the virtual hook.
class FrameRecorder : public Layer {
public:
    std::vector<Rect> frames;
    void setFrame(const Rect& r) override {
        frames.push_back(r);
        Layer::setFrame(r);
    }
};

// The parent grows from 100 by 100 to 200 by 150, so dx is 100 and dy is 50. The child is at
// (10,20,30,40); its right margin is 60 and its bottom margin is 40. The growth is split among the
// flexible parts in proportion to their sizes. With both X margins flexible, the left margin gets
// 100*10/(10+60).
TEST(Layers, AutoresizingSetsFramesThroughTheHook) {
    struct Case {
        unsigned mask;
        Rect expected;
    } cases[] = {
        {kp::kLayerNotSizable, Rect(10, 20, 30, 40)},
        {kp::kLayerWidthSizable, Rect(10, 20, 130, 40)},
        {kp::kLayerMinXMargin, Rect(110, 20, 30, 40)},
        {kp::kLayerMaxXMargin, Rect(10, 20, 30, 40)},
        {kp::kLayerWidthSizable | kp::kLayerHeightSizable, Rect(10, 20, 130, 90)},  // 18
        {kp::kLayerMinXMargin | kp::kLayerMaxXMargin, Rect(10 + 100.0 * 10 / 70, 20, 30, 40)},
        {kp::kLayerMinYMargin | kp::kLayerHeightSizable, Rect(10, 20 + 50.0 * 20 / 60, 30, 40 + 50.0 * 40 / 60)},
        {kp::kLayerMinYMargin | kp::kLayerMaxYMargin, Rect(10, 20 + 50.0 * 20 / 60, 30, 40)},
    };
    for (const Case& c : cases) {
        auto parent = Layer::make();
        parent->setFrame(Rect(0, 0, 100, 100));
        auto child = std::make_shared<FrameRecorder>();
        child->setFrame(Rect(10, 20, 30, 40));
        child->setAutoresizingMask(c.mask);
        parent->addSublayer(child);
        // The calls made during setup are cleared, so only calls caused by the parent's resize are
        // counted.
        child->frames.clear();
        parent->setFrame(Rect(0, 0, 200, 150));
        Rect f = child->frame();
        EXPECT_NEAR(f.origin.x, c.expected.origin.x, 1e-9) << "mask " << c.mask;
        EXPECT_NEAR(f.origin.y, c.expected.origin.y, 1e-9) << "mask " << c.mask;
        EXPECT_NEAR(f.size.width, c.expected.size.width, 1e-9) << "mask " << c.mask;
        EXPECT_NEAR(f.size.height, c.expected.size.height, 1e-9) << "mask " << c.mask;
        // A zero mask must not call setFrame at all. Any other mask calls it exactly once.
        EXPECT_EQ(child->frames.size(), c.mask ? 1u : 0u) << "mask " << c.mask;
    }
}

TEST(Layers, AutoresizingReachesGrandchildrenAndMarksNeedsDisplay) {
    auto root = Layer::make();
    root->setFrame(Rect(0, 0, 100, 100));
    auto view = Layer::make();
    view->setFrame(root->bounds());
    // The table above marks 18 as width and height sizable, so view and inner both follow their
    // superlayer's size.
    view->setAutoresizingMask(18);
    view->setNeedsDisplayOnBoundsChange(true);
    auto inner = std::make_shared<FrameRecorder>();
    inner->setFrame(Rect(0, 0, 100, 100));
    inner->setAutoresizingMask(18);
    root->addSublayer(view);
    view->addSublayer(inner);
    // Clears any needs-display left over from setup, so the later check sees only the one caused
    // by the bounds change.
    view->takeNeedsDisplay();
    // Only the root's bounds are set; inner gets 640 by 480 only if view's new frame also resizes
    // its own sublayers.
    root->setBounds(Rect(0, 0, 640, 480));
    EXPECT_EQ(view->frame(), Rect(0, 0, 640, 480));
    EXPECT_EQ(inner->frame(), Rect(0, 0, 640, 480));
    EXPECT_TRUE(view->needsDisplay());
    // Position and bounds agree with the frame (anchor in the middle).
    EXPECT_EQ(view->position(), (Point{320, 240}));
}

TEST(Layers, TreeEditsKeepOrderAndOwnership) {
    auto root = Layer::make();
    auto l0 = named("0", Rect(), Color()), l1 = named("1", Rect(), Color()), l2 = named("2", Rect(), Color());
    root->addSublayer(l0);
    root->addSublayer(l2);
    root->insertSublayer(l1, 1);
    auto names = [&] {
        std::string s;
        for (auto& l : root->sublayers()) s += l->name();
        return s;
    };
    EXPECT_EQ(names(), "012");
    root->insertSublayer(l0, 99);  // moves to the end
    EXPECT_EQ(names(), "120");
    EXPECT_EQ(l0->superlayer(), root);
    // Moving to another superlayer takes it out of the first.
    auto other = Layer::make();
    other->addSublayer(l1);
    EXPECT_EQ(names(), "20");
    EXPECT_EQ(l1->superlayer(), other);
    // No cycles: a layer cannot take its ancestor.
    l1->addSublayer(other);
    EXPECT_EQ(other->superlayer(), nullptr);
    EXPECT_TRUE(l1->sublayers().empty());
    // A superlayer that goes leaves its sublayers without one.
    other.reset();
    EXPECT_EQ(l1->superlayer(), nullptr);
    l1->removeFromSuperlayer();  // nothing to do
    // Removing the last reference's holder does not crash: the layer dies after the edit.
    std::weak_ptr<Layer> w = l2;
    l2.reset();
    root->sublayers()[0]->removeFromSuperlayer();
    EXPECT_TRUE(w.expired());
}

TEST(Layers, PropertiesMayBeSetFromOtherThreads) {
    auto root = Layer::make();
    root->setFrame(Rect(0, 0, 64, 64));
    auto text = kp::TextLayer::make();
    text->setFrame(Rect(0, 0, 64, 20));
    root->addSublayer(text);
    std::thread writer([&] {
        // The writer runs 200 times while the main thread composites 20 times. The last iteration
        // has i = 199, which is odd, so the final string is "a".
        for (int i = 0; i < 200; ++i) {
            text->setString(i % 2 ? "a" : "bb");
            text->setBackgroundColor(Color::rgb(i % 2, 0, 0));
            text->setFrame(Rect(0, i % 10, 64, 20));
        }
    });
    for (int i = 0; i < 20; ++i) kp::composite(root);
    writer.join();
    EXPECT_EQ(text->string(), "a");
}

#if !defined(NDEBUG) && !defined(__SANITIZE_THREAD__)
TEST(LayersDeathTest, TreeEditsOffTheMainThreadStopInDebugBuilds) {
    // The threadsafe style runs the statement in a fresh process, which is needed when the
    // statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto root = Layer::make();
    auto child = Layer::make();
    EXPECT_DEATH(std::thread([&] { root->addSublayer(child); }).join(), "off the main thread");
}
#endif

}  // namespace
