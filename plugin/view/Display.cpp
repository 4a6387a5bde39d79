/*
 * Keeps one OpenGL texture holding the latest picture and draws it as a quad that fills the layer,
 * with texture coordinates taken from a zoom window. It also owns two round recording-dot
 * sublayers. The compositor's first copyCGLContextForPixelFormat makes the context and texture,
 * and only then publishes the context atomically. DrawImage uploads under the context lock once
 * that pointer is set, and drawInCGLContext reads the same texture. Enlarge, Move, Recovery and
 * setZoomWindow change the window's four edges under windowLock_, and DrawTexture copies them
 * under that lock, so each draw sees a whole window.
 */
#include "view/Display.h"

#include "internal.h"

#include <GL/gl.h>

#include <cmath>

namespace kestrova {
namespace plugin {

namespace {

constexpr double kDotSize = 10;
constexpr double kDotAlphaOn = 0.7;
constexpr float kMaxZoom = 8;

// True only when both coordinates are finite; the zoom operations refuse NaN or infinite pointer
// positions.
bool finite(kp::Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

Display::Display() {
    mDevRec_ = kp::Layer::make();
    mMyRec_ = kp::Layer::make();
    // Both dots get the same 10 x 10 bounds and a corner radius of half that, which makes them
    // circles.
    for (auto& dot : {mDevRec_, mMyRec_}) {
        dot->setBounds(kp::Rect(0, 0, kDotSize, kDotSize));
        dot->setCornerRadius(kDotSize / 2);
    }
    // Alpha starts at 0, so neither dot shows until setDevRecord or setMyRecord turns it on.
    mDevRec_->setBackgroundColor(kp::Color::rgb(1, 0, 0, 0));
    mMyRec_->setBackgroundColor(kp::Color::rgb(0, 1, 0, 0));
}

std::shared_ptr<Display> Display::create() {
    auto d = std::make_shared<Display>();
    d->addSublayer(d->mDevRec_);
    d->addSublayer(d->mMyRec_);
    // Width 0 places the dots at x -30 and -15 until setFrame supplies the real width.
    d->placeDots(0);
    return d;
}

Display::~Display() {
    // Set before releaseGLContext so that releaseCGLContext, which ignores every call while this
    // flag is false, frees the texture and context this time.
    mGLRelese.store(true);
    releaseGLContext();
}

void Display::placeDots(double width) {
    // The green dot sits 30 points and the red dot 15 points left of the right edge, both at y 10;
    // a width of 640 gives 610 and 625.
    mMyRec_->setPosition(kp::Point{width - 30, 10});
    mDevRec_->setPosition(kp::Point{width - 15, 10});
    mMyRec_->setNeedsDisplay();
    mDevRec_->setNeedsDisplay();
}

void Display::setFrame(const kp::Rect& r) {
    kp::GLLayer::setFrame(r);
    placeDots(r.size.width);
}

void Display::setMyRecord(bool on) {
    myOn_.store(on);
    // Alpha is 0.7 when on and 0 when off; the colour itself stays green.
    mMyRec_->setBackgroundColor(kp::Color::rgb(0, 1, 0, on ? kDotAlphaOn : 0));
    mMyRec_->setNeedsDisplay();
}

void Display::setDevRecord(bool on) {
    devOn_.store(on);
    mDevRec_->setBackgroundColor(kp::Color::rgb(1, 0, 0, on ? kDotAlphaOn : 0));
    mDevRec_->setNeedsDisplay();
}

bool Display::myRecord() const { return myOn_.load(); }
bool Display::devRecord() const { return devOn_.load(); }

void Display::requestRedraw() { setNeedsDisplay(); }

// --- context ----------------------------------------------------------------------------

kp::gl::Context* Display::copyCGLContextForPixelFormat(kp::gl::PixelFormat* pf) {
    // One context per layer: later requests get the published one back without running InitDisplay
    // again.
    if (kp::gl::Context* c = _context_.load()) return c;
    kp::gl::Context* c = kp::GLLayer::copyCGLContextForPixelFormat(pf);
    if (!c) {
        PLUGIN_LOG("Display: no OpenGL context: %s\n", kp::gl::Context::lastError().c_str());
        return nullptr;
    }
    {
        // Texture setup needs this context current and locked. If it fails, the context is still
        // published but _texture stays 0, so drawing clears to black and DrawImage returns false.
        kp::gl::ContextLock lock(c);
        if (!InitDisplay()) PLUGIN_LOG("Display: no texture could be made; the picture stays black\n");
    }
    // Published only once the texture exists: the upload thread never sees a half-made context.
    _context_.store(c);
    return c;
}

bool Display::InitDisplay() {
    glClearColor(0, 0, 0, 1);
    glEnable(GL_TEXTURE_2D);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return false;
    _texture = tex;
    gDisplayCount.fetch_add(1);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    return true;
}

void Display::ReleaseDisplay() {
    if (!_texture) return;
    gDisplayCount.fetch_sub(1);
    GLuint tex = _texture;
    glDisable(GL_TEXTURE_2D);
    glDeleteTextures(1, &tex);
    _texture = 0;
    hasPicture_.store(false);
}

void Display::releaseCGLContext(kp::gl::Context* ctx) {
    // Taken out of the view between streams, the layer keeps its context and texture.
    if (!mGLRelese.load() || !ctx) return;
    {
        kp::gl::ContextLock lock(ctx);
        ReleaseDisplay();
    }
    _context_.store(nullptr);
    kp::GLLayer::releaseCGLContext(ctx);
}

// --- pictures ---------------------------------------------------------------------------

bool Display::DrawImage(const void* bytes, int width, int height, unsigned format, unsigned type) {
    // Null bytes, or a side outside 1..16384, are refused before any GL call.
    if (!bytes || width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    kp::gl::Context* c = _context_.load();
    // Before the first display there is no context; returning true here reports the picture as
    // handled even though nothing was uploaded.
    if (!c) return true;  // not displayed yet: the picture is dropped
    bool ok;
    {
        kp::gl::ContextLock lock(c);
        if (!_texture) return false;
        glBindTexture(GL_TEXTURE_2D, _texture);
        // Internal format 3 stores three colour components; format and type are passed to GL
        // unchanged.
        ok = kp::gl::texImage2D(GL_TEXTURE_2D, 0, 3, width, height, 0, format, type, bytes);
        if (ok) {
            // The size changes only on a successful upload, so after a refusal pictureSize still
            // reports the last good picture.
            picW_.store(width);
            picH_.store(height);
        }
        // A refused upload leaves no picture worth showing.
        hasPicture_.store(ok);
    }
    requestRedraw();
    return ok;
}

kp::Size Display::pictureSize() const { return kp::Size{static_cast<double>(picW_.load()), static_cast<double>(picH_.load())}; }

void Display::drawInCGLContext(kp::gl::Context* ctx, kp::gl::PixelFormat*, double, const kp::gl::TimeStamp*) {
    kp::gl::ContextLock lock(ctx);
    // A context other than the published one, or no texture, or no picture yet, gives an opaque
    // black clear instead of an empty texture.
    if (ctx == _context_.load() && _texture && hasPicture_.load()) {
        DrawTexture();
    } else {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
}

void Display::DrawTexture() {
    ZoomWindow w = zoomWindow();
    glBindTexture(GL_TEXTURE_2D, _texture);
    glEnable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    // Bottom vertices take texture y t and top vertices take b, so with the default t 1 and b 0
    // the picture's first row lands at the top of the layer.
    glTexCoord2f(w.l, w.t);
    glVertex2f(-1, -1);
    glTexCoord2f(w.r, w.t);
    glVertex2f(1, -1);
    glTexCoord2f(w.r, w.b);
    glVertex2f(1, 1);
    glTexCoord2f(w.l, w.b);
    glVertex2f(-1, 1);
    glEnd();
}

// --- zoom window ------------------------------------------------------------------------

Display::ZoomWindow Display::zoomWindow() const {
    std::lock_guard<std::mutex> g(windowLock_);
    return ZoomWindow{_l, _r, _t, _b};
}

void Display::setZoomWindow(const ZoomWindow& w) {
    // Any non-finite edge, or a right edge not greater than the left, leaves the window unchanged
    // and requests no redraw; top and bottom are not compared.
    if (!std::isfinite(w.l) || !std::isfinite(w.r) || !std::isfinite(w.t) || !std::isfinite(w.b) || !(w.r > w.l))
        return;
    {
        std::lock_guard<std::mutex> g(windowLock_);
        _l = w.l;
        _r = w.r;
        _t = w.t;
        _b = w.b;
    }
    requestRedraw();
}

void Display::Enlarge(float scale, kp::Point p) {
    kp::Rect bounds = this->bounds();
    double W = bounds.size.width, H = bounds.size.height;
    // A layer without a size, or a pointer or factor that is not a number, would poison the
    // window for good.
    if (!(W > 0) || !(H > 0) || !std::isfinite(scale) || !finite(p)) return;
    {
        std::lock_guard<std::mutex> g(windowLock_);
        // Current magnification: a window 0.25 wide gives z 4.
        float z = 1 / (_r - _l);
        float s = scale;
        // Factors below 0.1, including zero and negative ones, become 0.1.
        if (s < 0.1f) s = 0.1f;
        // Zooming out at magnification 1, or zooming in at exactly 8, does nothing.
        if ((z == 1 && s < 1) || (z == kMaxZoom && s > 1)) return;
        // Caps the result at 8: at z 4 a factor of 3 becomes 2.
        if (s * z > kMaxZoom) s = kMaxZoom / z;
        // (u, v) is the texture point under p; v flips the layer's y with H - p.y.
        double u = _l + (_r - _l) * p.x / W;
        double v = _b + (_t - _b) * (H - p.y) / H;
        // Scaling every edge by 1/s about (u, v) keeps that point fixed. Example: full window, W =
        // H = 100, s 2 at p (50, 50): u = v = 0.5 and k = 0.5, so l = 0.25, r = 0.75, t = 0.75, b
        // = 0.25.
        double k = (s - 1.0) / s;
        float l = static_cast<float>(_l / s + u * k), r = static_cast<float>(_r / s + u * k);
        float t = static_cast<float>(_t / s + v * k), b = static_cast<float>(_b / s + v * k);
        // Zooming out can push the window past the picture, so each axis is slid back inside with
        // its width capped at the full range. Example: a window from 0 to 0.5 with s 0.5 about u
        // 0.25 gives -0.25 to 0.75, which becomes 0 to 1.
        if (s < 1) {
            if (l < _min_l) {
                r = std::min(r + (_min_l - l), _min_r);
                l = _min_l;
            } else if (r > _min_r) {
                l = std::max(l - (r - _min_r), _min_l);
                r = _min_r;
            }
            if (b < _min_b) {
                t = std::min(t + (_min_b - b), _min_t);
                b = _min_b;
            } else if (t > _min_t) {
                b = std::max(b - (t - _min_t), _min_b);
                t = _min_t;
            }
        }
        _l = l;
        _r = r;
        _t = t;
        _b = b;
    }
    requestRedraw();
}

namespace {
// One axis of a pan: lo/hi the window's edges (texture 0 and 1 are the picture's), d the shift.
void panAxis(float* lo, float* hi, double d) {
    // Shifts both edges by d, keeping the width.
    float nlo = static_cast<float>(*lo + d), nhi = static_cast<float>(*hi + d);
    // A window already past an edge, which only setZoomWindow can produce, does not move further
    // past it.
    if ((*lo < 0 && nlo <= *lo) || (*hi > 1 && nhi >= *hi)) return;  // already beyond an edge
    // A shift crossing 0 or 1 stops at that edge: lo 0.25, hi 0.75 and d -0.5 give lo 0, hi 0.5.
    if (nlo < *lo && nlo < 0) {
        *hi = nhi - nlo;
        *lo = 0;
    } else if (nhi > *hi && nhi > 1) {
        *lo = nlo - (nhi - 1);
        *hi = 1;
    } else {
        *lo = nlo;
        *hi = nhi;
    }
}
}  // namespace

void Display::Move(kp::Point from, kp::Point to) {
    kp::Rect bounds = this->bounds();
    double W = bounds.size.width, H = bounds.size.height;
    if (!(W > 0) || !(H > 0) || !finite(from) || !finite(to)) return;
    {
        std::lock_guard<std::mutex> g(windowLock_);
        // Pointer travel in points becomes texture units through the window's width over the
        // layer's width. Dragging right gives a negative dx, so the window moves left and the
        // picture follows the pointer.
        double dx = (_r - _l) * (from.x - to.x) / W;
        double dy = (_t - _b) * (from.y - to.y) / H;
        panAxis(&_l, &_r, dx);
        // b holds the lower texture y and t the higher, so they are passed as lo and hi; the shift
        // is negated because texture y runs opposite to layer y.
        panAxis(&_b, &_t, -dy);
    }
    requestRedraw();
}

void Display::Recovery() {
    {
        std::lock_guard<std::mutex> g(windowLock_);
        // Back to the full picture, 0 to 1 on both axes.
        _l = _min_l;
        _r = _min_r;
        _t = _min_t;
        _b = _min_b;
    }
    requestRedraw();
}

}  // namespace plugin
}  // namespace kestrova
