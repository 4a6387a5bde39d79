// OpenGL offscreen: a packed 4:2:2 picture uploaded on one thread and drawn on another.
#define GL_GLEXT_PROTOTYPES 1
#include <kp/gl.h>

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using kp::gl::Context;
using kp::gl::ContextLock;

struct YCbCr {
    uint8_t y, cb, cr;
    int r, g, b;  // expected, BT.601 video range
};

// Colour-bar values: a test pattern whose RGB is known.
const YCbCr kTop[4] = {{81, 90, 240, 255, 0, 0}, {145, 54, 34, 0, 255, 0}, {41, 240, 110, 0, 0, 255}, {235, 128, 128, 255, 255, 255}};
const YCbCr kBottom[4] = {{16, 128, 128, 0, 0, 0}, {126, 128, 128, 128, 128, 128}, {210, 16, 146, 255, 255, 0}, {170, 166, 16, 0, 255, 255}};

constexpr int W = 64, H = 32;

// Rows from the top: the upper half shows the first bars, the lower half the second.
std::vector<uint8_t> pattern(bool swapped) {
    std::vector<uint8_t> p(W * H * 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; x += 2) {
            bool top = (y < H / 2) != swapped;
            // Through a pointer: GCC 12 miscompiles (cond ? array : array)[i] under the sanitizers.
            const YCbCr* bars = top ? kTop : kBottom;
            const YCbCr& c = bars[x / (W / 4)];
            uint8_t* d = &p[(y * W + x) * 2];
            d[0] = c.y;
            d[1] = c.cb;
            d[2] = c.y;
            d[3] = c.cr;
        }
    return p;
}

// Draws the whole picture upright, as the plug-in's renderer does: texture y 1 at the bottom.
void drawQuad(GLuint tex) {
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1); glVertex2f(-1, -1);
    glTexCoord2f(1, 1); glVertex2f(1, -1);
    glTexCoord2f(1, 0); glVertex2f(1, 1);
    glTexCoord2f(0, 0); glVertex2f(-1, 1);
    glEnd();
}

// Pixel of the drawable counted from the top.
std::array<int, 3> at(const std::vector<uint8_t>& px, int x, int yFromTop) {
    const uint8_t* p = &px[((H - 1 - yFromTop) * W + x) * 4];
    return {p[0], p[1], p[2]};
}

// Whether the drawn frame is the pattern (or the swapped one), checked at the bar centres.
bool showsPattern(const std::vector<uint8_t>& px, bool swapped, std::string* why) {
    for (int half = 0; half < 2; ++half)
        for (int bar = 0; bar < 4; ++bar) {
            const YCbCr* bars = (half == 0) != swapped ? kTop : kBottom;
            const YCbCr& c = bars[bar];
            auto got = at(px, bar * 16 + 8, half * 16 + 8);
            if (std::abs(got[0] - c.r) > 4 || std::abs(got[1] - c.g) > 4 || std::abs(got[2] - c.b) > 4) {
                if (why)
                    *why = "bar " + std::to_string(bar) + " half " + std::to_string(half) + ": got " +
                           std::to_string(got[0]) + "," + std::to_string(got[1]) + "," + std::to_string(got[2]);
                return false;
            }
        }
    return true;
}

class GL : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = Context::create(W, H);
        if (!ctx) GTEST_SKIP() << "no OpenGL: " << Context::lastError();
        ContextLock lock(ctx.get());
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    std::unique_ptr<Context> ctx;
    GLuint tex = 0;
};

TEST_F(GL, CompatibilityProfileOfAtLeast3) {
    std::string v = ctx->versionString();
    EXPECT_NE(v.find("Compatibility"), std::string::npos) << v;
    EXPECT_GE(std::atoi(v.c_str()), 3) << v;
}

TEST_F(GL, PackedYCbCrShowsTheExpectedColours) {
    auto pic = pattern(false);
    std::vector<uint8_t> px;
    {
        ContextLock lock(ctx.get());
        glBindTexture(GL_TEXTURE_2D, tex);
        ASSERT_TRUE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, W, H, 0, kp::gl::kFormatYCbCr422,
                                       kp::gl::kTypeUnsignedShort88Rev, pic.data()));
        drawQuad(tex);
        ctx->readPixels(&px);
    }
    std::string why;
    EXPECT_TRUE(showsPattern(px, false, &why)) << why;
}

TEST_F(GL, RenderThreadDrawsWhileAnotherThreadUploads) {
    auto a = pattern(false), b = pattern(true);
    {
        ContextLock lock(ctx.get());
        glBindTexture(GL_TEXTURE_2D, tex);
        kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, W, H, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, a.data());
    }
    std::atomic<bool> done{false};
    std::atomic<int> frames{0}, torn{0};
    std::string firstTear;
    std::thread render([&] {
        std::vector<uint8_t> px;
        while (!done || frames < 5) {
            ctx->makeCurrent();  // before the lock, as the plug-in's renderer does
            ContextLock lock(ctx.get());
            drawQuad(tex);
            ctx->readPixels(&px);
            ++frames;
            if (!showsPattern(px, false, nullptr) && !showsPattern(px, true, nullptr)) {
                if (torn++ == 0) showsPattern(px, false, &firstTear);
            }
        }
    });
    std::thread upload([&] {
        for (int i = 0; i < 60; ++i) {
            ContextLock lock(ctx.get());
            glBindTexture(GL_TEXTURE_2D, tex);
            const auto& p = (i % 2) ? b : a;
            kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, W, H, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, p.data());
        }
        done = true;
    });
    upload.join();
    render.join();
    EXPECT_GE(frames.load(), 5);
    EXPECT_EQ(torn.load(), 0) << firstTear;
    // The last upload (i = 59) was the swapped pattern.
    std::vector<uint8_t> px;
    ContextLock lock(ctx.get());
    drawQuad(tex);
    ctx->readPixels(&px);
    std::string why;
    EXPECT_TRUE(showsPattern(px, true, &why)) << why;
}

TEST_F(GL, OddWidthsAndBadArguments) {
    ContextLock lock(ctx.get());
    glBindTexture(GL_TEXTURE_2D, tex);
    // 3 pixels wide: 6 bytes a row, a half texel GL cannot unpack directly.
    const uint8_t odd[] = {235, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128};
    EXPECT_TRUE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, 3, 2, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, odd));
    std::vector<uint8_t> px;
    drawQuad(tex);
    ctx->readPixels(&px);
    EXPECT_GE(at(px, W / 2, H / 2)[0], 250);  // white
    EXPECT_FALSE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, 0, 2, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, odd));
    EXPECT_FALSE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, -4, 2, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, odd));
    EXPECT_FALSE(kp::gl::texImage2D(GL_TEXTURE_2D, 1, 3, 2, 2, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, odd));
    // A plain RGB texture afterwards draws without the converting shader.
    const uint8_t red[] = {255, 0, 0, 255};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    EXPECT_TRUE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, red));
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    drawQuad(tex);
    ctx->readPixels(&px);
    auto c = at(px, 5, 5);
    EXPECT_EQ(c[0], 255);
    EXPECT_EQ(c[1], 0);
}

// The first pixel of the context's drawable, red channel; lock held.
int firstRed(Context* c) {
    std::vector<uint8_t> px;
    c->readPixels(&px);
    return px.empty() ? -1 : px[0];
}

void clearTo(float r) {
    glClearColor(r, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

TEST(GLContext, ContextsUnlockInAnyOrderOnOneThread) {
    auto a = Context::create(8, 8), b = Context::create(8, 8);
    if (!a || !b) GTEST_SKIP() << "no OpenGL: " << Context::lastError();
    a->lock();
    clearTo(0);
    b->lock();
    EXPECT_EQ(Context::current(), b.get());
    clearTo(0);
    a->unlock();  // the outer one first
    EXPECT_EQ(Context::current(), b.get()) << "the inner context keeps its binding";
    clearTo(1);  // goes to b, not to the unlocked a
    EXPECT_EQ(firstRed(b.get()), 255);
    b->unlock();
    EXPECT_EQ(Context::current(), nullptr);
    {
        ContextLock g(a.get());
        EXPECT_EQ(Context::current(), a.get());
        EXPECT_EQ(firstRed(a.get()), 0) << "a drew nothing after it was unlocked";
    }
    // Nested the ordinary way: the outer context gets its binding back.
    a->lock();
    b->lock();
    b->unlock();
    EXPECT_EQ(Context::current(), a.get());
    // Another context made and destroyed meanwhile leaves a bound.
    auto c = Context::create(4, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Context::current(), a.get());
    c.reset();
    EXPECT_EQ(Context::current(), a.get());
    clearTo(1);
    EXPECT_EQ(firstRed(a.get()), 255);
    a->unlock();
    EXPECT_EQ(Context::current(), nullptr);
    // Both are free for another thread.
    std::thread([&] {
        ContextLock ga(a.get()), gb(b.get());
        EXPECT_EQ(Context::current(), b.get());
    }).join();
}

TEST(GLContext, NoUploadWithoutALockedContext) {
    const uint8_t px[8] = {0};
    EXPECT_EQ(Context::current(), nullptr);
    EXPECT_FALSE(kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, 2, 2, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, px));
    EXPECT_EQ(Context::create(0, 10), nullptr);
}

}  // namespace
