// What the view tests share: a synthetic 4:2:2 picture (four coloured quadrants crossed by a
// 1-pixel grid), a reference of what the GL shows of it at any texture point, and main-loop helpers.
#pragma once

#include "view/Display.h"

#include <kp/compositor.h>
#include <kp/run_loop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace viewtest {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

inline std::ostream& operator<<(std::ostream& o, const Rgb& c) {
    return o << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Packed Y0 Cb Y1 Cr, w x h (w even). Quadrants: red top left, green top right, blue bottom left,
// yellow bottom right; every `grid`-th row and column is bright (luma 235), the rest mid luma.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> bytes;

    static Picture make(int w, int h, int grid = 16) {
        Picture p;
        p.w = w;
        p.h = h;
        p.bytes.resize(static_cast<size_t>(w) * h * 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; x += 2) {
                bool top = y < h / 2, left = x < w / 2;
                uint8_t cb, cr;
                if (top && left) { cb = 90; cr = 240; }           // red
                else if (top) { cb = 54; cr = 34; }               // green
                else if (left) { cb = 240; cr = 110; }            // blue
                else { cb = 16; cr = 146; }                       // yellow
                uint8_t* d = &p.bytes[(static_cast<size_t>(y) * w + x) * 2];
                d[0] = luma(x, y, grid);
                d[1] = cb;
                d[2] = luma(x + 1, y, grid);
                d[3] = cr;
            }
        return p;
    }
    static uint8_t luma(int x, int y, int grid) { return (x % grid == 0 || y % grid == 0) ? 235 : 110; }

    // Colour of picture pixel (x, y from the top), converted as the renderer's shader does.
    Rgb pixel(int x, int y) const {
        double c[3];
        pixelf(x, y, c);
        return Rgb{static_cast<int>(std::lround(c[0] * 255)), static_cast<int>(std::lround(c[1] * 255)),
                   static_cast<int>(std::lround(c[2] * 255))};
    }
    void pixelf(int x, int y, double* out) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        const uint8_t* t = &bytes[(static_cast<size_t>(y) * w + (x & ~1)) * 2];
        double Y = 1.164383 * ((x & 1 ? t[2] : t[0]) - 16.0) / 255.0;
        double cb = (t[1] - 128.0) / 255.0, cr = (t[3] - 128.0) / 255.0;
        out[0] = std::clamp(Y + 1.596027 * cr, 0.0, 1.0);
        out[1] = std::clamp(Y - 0.391762 * cb - 0.812968 * cr, 0.0, 1.0);
        out[2] = std::clamp(Y + 2.017232 * cb, 0.0, 1.0);
    }
    // What the shader shows at texture point (u, v): bilinear between the four nearest pixels.
    Rgb sample(double u, double v) const {
        double fx = (u - std::floor(u)) * w - 0.5, fy = (v - std::floor(v)) * h - 0.5;
        int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
        double ax = fx - ix, ay = fy - iy;
        double p00[3], p10[3], p01[3], p11[3];
        pixelf(ix, iy, p00);
        pixelf(ix + 1, iy, p10);
        pixelf(ix, iy + 1, p01);
        pixelf(ix + 1, iy + 1, p11);
        int out[3];
        for (int k = 0; k < 3; ++k) {
            double a = p00[k] + (p10[k] - p00[k]) * ax, b = p01[k] + (p11[k] - p01[k]) * ax;
            out[k] = static_cast<int>(std::lround((a + (b - a) * ay) * 255));
        }
        return Rgb{out[0], out[1], out[2]};
    }
};

// The texture point shown at layer pixel (x from the left, row from the top) of a layer lw x lh.
inline void texturePoint(const kestrova::plugin::Display::ZoomWindow& z, int lw, int lh, int x, int row, double* u,
                         double* v) {
    *u = z.l + (z.r - z.l) * (x + 0.5) / lw;
    *v = z.b + (z.t - z.b) * (row + 0.5) / lh;
}

inline Rgb at(const kp::Image& img, int x, int row) {
    kp::Image::Pixel p = img.at(x, row);
    return Rgb{p.r, p.g, p.b};
}

inline bool near(const Rgb& a, const Rgb& b, int tol = 3) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Keeps a picture for a person to look at, in the test's working folder (the build folder).
inline void savePng(const kp::Image& img, const std::string& name) { kp::writePng(img, name); }

// Turns the main loop until nothing is queued (work handed over with runOnMain).
inline void drainMain() {
    for (int i = 0; i < 100 && kp::RunLoop::main().runOnce() > 0; ++i) {
    }
}

}  // namespace viewtest
