// The 4:2:2 picture path: bytes uploaded unchanged and converted in the shader, against the
// reference of converting on the CPU with libswscale and uploading RGB. Same picture, same
// drawable, side by side; compare the two times (ratio), not absolute numbers.
#define GL_GLEXT_PROTOTYPES 1
#include <kp/gl.h>

#include <GL/gl.h>
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <vector>

namespace {

// Size of the uploaded 4:2:2 picture. The context is 640x360, so the quad shows it scaled down.
constexpr int W = 1280, H = 720;

// Packs each pixel pair as four bytes Y0 Cb Y1 Cr, the YUYV order the swscale reference is given.
// Luma ramps up from 16 left to right, Cb rises and Cr falls top to bottom, and both lumas of a
// pair are equal.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> p(W * H * 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; x += 2) {
            uint8_t* d = &p[(y * W + x) * 2];
            d[0] = static_cast<uint8_t>(16 + (x * 219) / W);
            d[1] = static_cast<uint8_t>(16 + (y * 224) / H);
            d[2] = d[0];
            d[3] = static_cast<uint8_t>(240 - (y * 224) / H);
        }
    return p;
}

// Draws a full-viewport quad with texture rows flipped, so image row 0 is at the top. glFinish
// waits for the draw, so each iteration's time includes it.
void drawQuad(GLuint tex) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1); glVertex2f(-1, -1);
    glTexCoord2f(1, 1); glVertex2f(1, -1);
    glTexCoord2f(1, 0); glVertex2f(1, 1);
    glTexCoord2f(0, 0); glVertex2f(-1, 1);
    glEnd();
    glFinish();
}

void BM_ShaderConversion(benchmark::State& state) {
    auto ctx = kp::gl::Context::create(640, 360);
    if (!ctx) {
        state.SkipWithError("no OpenGL");
        return;
    }
    auto pic = picture();
    kp::gl::ContextLock lock(ctx.get());
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    for (auto _ : state) {
        // Uploads the 4:2:2 bytes unchanged in every iteration.
        kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, W, H, 0, kp::gl::kFormatYCbCr422, kp::gl::kTypeUnsignedShort88Rev, pic.data());
        drawQuad(tex);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceCpuSwscale(benchmark::State& state) {
    auto ctx = kp::gl::Context::create(640, 360);
    if (!ctx) {
        state.SkipWithError("no OpenGL");
        return;
    }
    auto pic = picture();
    std::vector<uint8_t> rgb(W * H * 3);
    // The scaler is made once, outside the timed loop; SWS_POINT selects point sampling.
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_YUYV422, W, H, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    kp::gl::ContextLock lock(ctx.get());
    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Rows are tightly packed RGB, W*3 bytes, so unpack alignment is set to 1.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        const uint8_t* src[1] = {pic.data()};
        int srcStride[1] = {W * 2};
        uint8_t* dst[1] = {rgb.data()};
        int dstStride[1] = {W * 3};
        sws_scale(sws, src, srcStride, 0, H, dst, dstStride);
        kp::gl::texImage2D(GL_TEXTURE_2D, 0, GL_RGB, W, H, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        drawQuad(tex);
    }
    sws_freeContext(sws);
    // One item per iteration, so items per second is pictures per second for both benchmarks.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ShaderConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceCpuSwscale)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
