// The picture path of the video view, side by side in one run (compare ratios, not absolute
// numbers): one picture uploaded and drawn through Display (upload under the context lock, then the
// layer's draw), the platform's bare shader upload with a quad, and a CPU conversion (libswscale to
// RGB) uploaded as RGB; at 640 x 480 into a 640 x 480 drawable and at 1920 x 1080 into a full-screen
// 1920 x 1080 drawable. Then the cost of compositing one screenshot of a live view and of the
// full-screen window, with the picture unchanged and with a new picture each time.
#define GL_GLEXT_PROTOTYPES 1
#include "view/PlayView.h"
#include "view/VXFullScreenView.h"

#include <kp/compositor.h>
#include <kp/gl.h>
#include <kp/run_loop.h>

#include <GL/gl.h>
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <vector>

using namespace kestrova::plugin;

namespace {

constexpr unsigned kFmt = kp::gl::kFormatYCbCr422;
constexpr unsigned kType = kp::gl::kTypeUnsignedShort88Rev;

std::vector<uint8_t> picture(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t* d = &p[(static_cast<size_t>(y) * w + x) * 2];
            d[0] = static_cast<uint8_t>(16 + (x * 219) / w);
            d[1] = static_cast<uint8_t>(16 + (y * 224) / h);
            d[2] = d[0];
            d[3] = static_cast<uint8_t>(240 - (y * 224) / h);
        }
    return p;
}

void drainMain() {
    while (kp::RunLoop::main().runOnce() > 0) {
    }
}

void quad(GLuint tex) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1); glVertex2f(-1, -1);
    glTexCoord2f(1, 1); glVertex2f(1, -1);
    glTexCoord2f(1, 0); glVertex2f(1, 1);
    glTexCoord2f(0, 0); glVertex2f(-1, 1);
    glEnd();
}

// Args: picture width, height (the drawable has the same size).
void BM_Display(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto d = Display::create();
    d->setFrame(kp::Rect(0, 0, w, h));
    const uint8_t* px = nullptr;
    d->render(w, h, true, &px);  // the first display: context and texture
    kp::gl::Context* c = d->_context();
    if (!c) {
        state.SkipWithError("no OpenGL");
        return;
    }
    auto pic = picture(w, h);
    kp::gl::PixelFormat pf;
    kp::gl::TimeStamp ts;
    for (auto _ : state) {
        d->DrawImage(pic.data(), w, h, kFmt, kType);
        kp::gl::ContextLock lock(c);
        d->drawInCGLContext(c, &pf, 0, &ts);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareShaderUpload(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto ctx = kp::gl::Context::create(w, h);
    if (!ctx) {
        state.SkipWithError("no OpenGL");
        return;
    }
    auto pic = picture(w, h);
    kp::gl::ContextLock lock(ctx.get());
    glViewport(0, 0, w, h);
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    for (auto _ : state) {
        kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, w, h, 0, kFmt, kType, pic.data());
        quad(tex);
        glFinish();
    }
    glDeleteTextures(1, &tex);
    state.SetItemsProcessed(state.iterations());
}

void BM_CpuConversion(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto ctx = kp::gl::Context::create(w, h);
    if (!ctx) {
        state.SkipWithError("no OpenGL");
        return;
    }
    auto pic = picture(w, h);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    kp::gl::ContextLock lock(ctx.get());
    glViewport(0, 0, w, h);
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        const uint8_t* src[1] = {pic.data()};
        int srcStride[1] = {w * 2};
        uint8_t* dst[1] = {rgb.data()};
        int dstStride[1] = {w * 3};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        kp::gl::texImage2D(GL_TEXTURE_2D, 0, GL_RGB, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        quad(tex);
        glFinish();
    }
    glDeleteTextures(1, &tex);
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}

// A live view of the given size showing a 640 x 480 (or, full screen, 1920 x 1080) picture.
struct LiveView {
    std::shared_ptr<kp::Layer> root;
    std::shared_ptr<PlayView> view;
    std::shared_ptr<VXFullScreenView> full;
    std::vector<uint8_t> pic;
    int pw, ph;

    LiveView(int w, int h, bool fullScreen) : pw(fullScreen ? 1920 : 640), ph(fullScreen ? 1080 : 480) {
        root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, w, h));
        view = PlayView::create();
        view->setMDrawType(PAGE_LIVE);
        root->addSublayer(view);
        view->setFrame(root->bounds());
        pic = picture(pw, ph);
        view->setCenterScreen(pw, ph);
        view->DrawImage(pic.data(), pw, ph, kFmt, kType);
        drainMain();
        if (fullScreen) {
            full = VXFullScreenView::create();
            view->setFullScreen(true);
            full->EnterFullScreen(view);
        }
        shot();
        upload();
        shot();
    }
    void upload() { view->DrawImage(pic.data(), pw, ph, kFmt, kType); }
    kp::Image shot() { return full ? kp::compositeWindow(*full->fullScreenWindow()) : kp::composite(root); }
};

// Args: 0 the 640 x 480 page, 1 the full-screen window; then 0 the picture unchanged, 1 a new one.
void BM_Screenshot(benchmark::State& state) {
    bool fullScreen = state.range(0) != 0, fresh = state.range(1) != 0;
    LiveView lv(640, 480, fullScreen);
    for (auto _ : state) {
        if (fresh) lv.upload();
        kp::Image img = lv.shot();
        benchmark::DoNotOptimize(img.rgba.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Display)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareShaderUpload)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuConversion)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Screenshot)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
