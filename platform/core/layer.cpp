/*
 * Implements a layer tree whose per-layer State, sublayer lists and superlayer links are all
 * guarded by the one mutex from treeLock. Property getters and setters may therefore run on any
 * thread, while tree edits and hit testing assert the main thread. Frame is derived from position,
 * anchor and bounds size, and a size change walks the sublayers to apply their autoresizing masks.
 * Because the mutex is not recursive, calls into other locking methods and layer destruction
 * happen after it is released. TextLayer adds guarded text fields; GLLayer creates its context
 * lazily and caches the last rendered pixels.
 */
#include <kp/gl.h>

#include <GL/gl.h>
#include <kp/layer.h>
#include <kp/main_thread.h>

#include "tree_lock.h"

#include <algorithm>

namespace kp {

namespace detail {
// The mutex is not recursive and is shared by every layer, so code holding it must not call
// another locking Layer method.
std::mutex& treeLock() {
    static std::mutex* m = new std::mutex;  // outlives every static layer
    return *m;
}
}  // namespace detail

using Guard = std::lock_guard<std::mutex>;

Layer::Layer() = default;

Layer::~Layer() {
    std::vector<std::shared_ptr<Layer>> subs;
    {
        Guard g(detail::treeLock());
        for (auto& s : subs_) s->super_ = nullptr;
        subs.swap(subs_);
    }
    // Sublayers may go with us; their destructors take the lock themselves.
}

namespace {
// The origin is position minus anchor times size: position (100, 50), anchor (0.5, 0.5) and size
// 40 by 20 give origin (80, 40). The caller holds the lock.
Rect frameOf(const Layer::State& s) {
    return Rect(s.position.x - s.anchor.x * s.bounds.size.width, s.position.y - s.anchor.y * s.bounds.size.height,
                s.bounds.size.width, s.bounds.size.height);
}
}  // namespace

// Bounds and position change in one locked step, so frame() never sees one without the other. Only
// a size change marks needsDisplay (when asked) and resizes sublayers. The sublayers are resized
// from a copy and outside the lock, since that path reenters setFrame and changeBounds.
void Layer::changeBounds(const Rect& r, const Point* position) {
    Size old;
    std::vector<std::shared_ptr<Layer>> subs;
    {
        Guard g(detail::treeLock());
        old = s_.bounds.size;
        s_.bounds = r;
        if (position) s_.position = *position;
        if (old != r.size) {
            if (s_.needsDisplayOnBoundsChange) s_.needsDisplay = true;
            subs = subs_;
        }
    }
    for (auto& s : subs) s->resizeWithOldSuperlayerSize(old);
}

// Keeps the bounds origin and turns the frame origin into a position through the anchor: frame
// (10, 20, 100, 50) with anchor (0.5, 0.5) gives position (60, 45).
void Layer::setFrame(const Rect& r) {
    Point anchor = anchorPoint();
    Rect b = bounds();
    Point pos{r.origin.x + anchor.x * r.size.width, r.origin.y + anchor.y * r.size.height};
    changeBounds(Rect(b.origin.x, b.origin.y, r.size.width, r.size.height), &pos);
}

Rect Layer::frame() const {
    Guard g(detail::treeLock());
    return frameOf(s_);
}

void Layer::setBounds(const Rect& r) { changeBounds(r, nullptr); }

Rect Layer::bounds() const {
    Guard g(detail::treeLock());
    return s_.bounds;
}

#define KP_LAYER_PROPERTY(Type, setter, getter, field) \
    void Layer::setter(Type v) { \
        Guard g(detail::treeLock()); \
        s_.field = v; \
    } \
    Type Layer::getter() const { \
        Guard g(detail::treeLock()); \
        return s_.field; \
    }

KP_LAYER_PROPERTY(Point, setPosition, position, position)
KP_LAYER_PROPERTY(Point, setAnchorPoint, anchorPoint, anchor)
KP_LAYER_PROPERTY(bool, setHidden, isHidden, hidden)
KP_LAYER_PROPERTY(double, setBorderWidth, borderWidth, borderWidth)
KP_LAYER_PROPERTY(double, setCornerRadius, cornerRadius, cornerRadius)
KP_LAYER_PROPERTY(double, setSpeed, speed, speed)
KP_LAYER_PROPERTY(unsigned, setAutoresizingMask, autoresizingMask, autoresizing)
KP_LAYER_PROPERTY(bool, setNeedsDisplayOnBoundsChange, needsDisplayOnBoundsChange, needsDisplayOnBoundsChange)
#undef KP_LAYER_PROPERTY

void Layer::setBackgroundColor(const Color& c) {
    Guard g(detail::treeLock());
    s_.background = c;
}
Color Layer::backgroundColor() const {
    Guard g(detail::treeLock());
    return s_.background;
}
void Layer::setBorderColor(const Color& c) {
    Guard g(detail::treeLock());
    s_.borderColor = c;
}
Color Layer::borderColor() const {
    Guard g(detail::treeLock());
    return s_.borderColor;
}
void Layer::setOpacity(double o) {
    Guard g(detail::treeLock());
    s_.opacity = std::clamp(o, 0.0, 1.0);
}
double Layer::opacity() const {
    Guard g(detail::treeLock());
    return s_.opacity;
}
void Layer::setName(const std::string& n) {
    Guard g(detail::treeLock());
    s_.name = n;
}
std::string Layer::name() const {
    Guard g(detail::treeLock());
    return s_.name;
}

void Layer::setContents(const std::shared_ptr<ImageData>& img) {
    Guard g(detail::treeLock());
    s_.contents = img;
}
std::shared_ptr<ImageData> Layer::contents() const {
    Guard g(detail::treeLock());
    return s_.contents;
}

void Layer::setNeedsDisplay() {
    Guard g(detail::treeLock());
    s_.needsDisplay = true;
}
bool Layer::needsDisplay() const {
    Guard g(detail::treeLock());
    return s_.needsDisplay;
}
// Read and clear happen under one lock, so a concurrent setNeedsDisplay is either returned now or
// left set.
bool Layer::takeNeedsDisplay() {
    Guard g(detail::treeLock());
    bool was = s_.needsDisplay;
    s_.needsDisplay = false;
    return was;
}

Layer::State Layer::state() const {
    Guard g(detail::treeLock());
    return s_;
}

namespace {
// Shares a size change among the flexible parts of one axis, in proportion to their sizes (all
// alike when they are all zero), as window systems do.
void distribute(double delta, double* parts[3], const bool flexible[3]) {
    int n = 0;
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        if (flexible[i]) {
            ++n;
            sum += *parts[i];
        }
    if (n == 0) return;
    // Shares are proportional when the parts sum above zero: delta 50 over parts 30 and 60 adds
    // 16.67 and 33.33. Otherwise each part gets delta / n.
    for (int i = 0; i < 3; ++i) {
        if (!flexible[i]) continue;
        *parts[i] += sum > 0 ? delta * *parts[i] / sum : delta / n;
    }
}
}  // namespace

// old is the superlayer's previous size, and the new one is read from super_. Each axis splits
// into near margin, size and far margin, and the mask's flexible parts absorb the change. The
// result goes back through setFrame.
void Layer::resizeWithOldSuperlayerSize(Size old) {
    Rect f, superBounds;
    unsigned mask;
    {
        Guard g(detail::treeLock());
        if (!super_) return;
        mask = s_.autoresizing;
        superBounds = super_->s_.bounds;
        f = frameOf(s_);
    }
    if (mask == 0) return;
    Size now = superBounds.size;
    // The far margin uses the old width: old 100, left 10 and width 30 give right 60. Growing to
    // 150 with width and right flexible gives width 46.67 and right 93.33.
    double left = f.origin.x - superBounds.origin.x, width = f.size.width, right = old.width - left - width;
    double* h[3] = {&left, &width, &right};
    const bool hf[3] = {(mask & kLayerMinXMargin) != 0, (mask & kLayerWidthSizable) != 0, (mask & kLayerMaxXMargin) != 0};
    distribute(now.width - old.width, h, hf);
    double bottom = f.origin.y - superBounds.origin.y, height = f.size.height, top = old.height - bottom - height;
    double* v[3] = {&bottom, &height, &top};
    const bool vf[3] = {(mask & kLayerMinYMargin) != 0, (mask & kLayerHeightSizable) != 0, (mask & kLayerMaxYMargin) != 0};
    distribute(now.height - old.height, v, vf);
    setFrame(Rect(superBounds.origin.x + left, superBounds.origin.y + bottom, std::max(0.0, width), std::max(0.0, height)));
}

void Layer::addSublayer(const std::shared_ptr<Layer>& l) { insertSublayer(l, static_cast<size_t>(-1)); }

// Null, this layer and its ancestors are ignored. The layer first leaves any old list, this one
// included (which makes it a move), so it is never listed twice. The index is clamped to the end.
void Layer::insertSublayer(const std::shared_ptr<Layer>& l, size_t index) {
    KP_ASSERT_MAIN_THREAD("Layer::insertSublayer");
    if (!l || l.get() == this) return;
    std::shared_ptr<Layer> keep = l;
    Guard g(detail::treeLock());
    // A layer cannot become its own descendant.
    for (Layer* a = super_; a; a = a->super_)
        if (a == l.get()) return;
    if (Layer* old = l->super_) {
        auto& v = old->subs_;
        v.erase(std::remove(v.begin(), v.end(), l), v.end());
    }
    index = std::min(index, subs_.size());
    subs_.insert(subs_.begin() + static_cast<std::ptrdiff_t>(index), l);
    l->super_ = this;
}

void Layer::removeFromSuperlayer() {
    KP_ASSERT_MAIN_THREAD("Layer::removeFromSuperlayer");
    std::shared_ptr<Layer> self;  // the superlayer's reference, dropped after the lock
    {
        Guard g(detail::treeLock());
        if (!super_) return;
        auto& v = super_->subs_;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->get() == this) {
                // Moving the reference out delays a possible destruction of this layer until the
                // lock is released, since the destructor locks the same mutex.
                self = std::move(*it);
                v.erase(it);
                break;
            }
        super_ = nullptr;
    }
}

std::vector<std::shared_ptr<Layer>> Layer::sublayers() const {
    Guard g(detail::treeLock());
    return subs_;
}

std::shared_ptr<Layer> Layer::superlayer() const {
    Guard g(detail::treeLock());
    return super_ ? super_->weak_from_this().lock() : nullptr;
}

// Removes the frame origin and adds the bounds origin: frame origin (80, 40), bounds origin (0, 0)
// and point (90, 45) give (10, 5). convertToSuperlayer inverts it.
Point Layer::convertFromSuperlayer(Point p) const {
    Guard g(detail::treeLock());
    Rect f = frameOf(s_);
    return Point{p.x - f.origin.x + s_.bounds.origin.x, p.y - f.origin.y + s_.bounds.origin.y};
}

Point Layer::convertToSuperlayer(Point p) const {
    Guard g(detail::treeLock());
    Rect f = frameOf(s_);
    return Point{p.x - s_.bounds.origin.x + f.origin.x, p.y - s_.bounds.origin.y + f.origin.y};
}

bool Layer::containsPoint(Point p) const { return rectContainsPoint(bounds(), p); }

// p is in the superlayer's coordinates. A hidden layer or a miss excludes the whole subtree.
// Sublayers are tried last to first, so the last added wins, and the walk runs over a copy of the
// list.
std::shared_ptr<Layer> Layer::hitTest(Point p) {
    KP_ASSERT_MAIN_THREAD("Layer::hitTest");
    if (isHidden()) return nullptr;
    Point q = convertFromSuperlayer(p);
    if (!containsPoint(q)) return nullptr;
    auto subs = sublayers();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (auto h = (*it)->hitTest(q)) return h;
    return shared_from_this();
}

// Text layer.

void TextLayer::setString(const std::string& utf8) {
    Guard g(detail::treeLock());
    text_ = utf8;
}
std::string TextLayer::string() const {
    Guard g(detail::treeLock());
    return text_;
}
void TextLayer::setFontSize(double px) {
    Guard g(detail::treeLock());
    // Zero, negative and NaN sizes become 0.
    fontSize_ = px > 0 ? px : 0;
}
double TextLayer::fontSize() const {
    Guard g(detail::treeLock());
    return fontSize_;
}
void TextLayer::setForegroundColor(const Color& c) {
    Guard g(detail::treeLock());
    fg_ = c;
}
Color TextLayer::foregroundColor() const {
    Guard g(detail::treeLock());
    return fg_;
}

// OpenGL layer.

GLLayer::GLLayer() = default;

GLLayer::~GLLayer() {
    if (ctx_) GLLayer::releaseCGLContext(ctx_);
    ctx_ = nullptr;
}

gl::Context* GLLayer::copyCGLContextForPixelFormat(gl::PixelFormat*) { return gl::Context::create().release(); }

void GLLayer::drawInCGLContext(gl::Context* ctx, gl::PixelFormat*, double, const gl::TimeStamp*) {
    gl::ContextLock g(ctx);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
}

void GLLayer::releaseCGLContext(gl::Context* ctx) { delete ctx; }

// Creation is tried once: triedContext_ stops a failed creation from repeating. Because
// releaseGLContext leaves it set, context() returns null after a release.
gl::Context* GLLayer::context() {
    if (!ctx_ && !triedContext_) {
        triedContext_ = true;
        gl::PixelFormat pf;
        ctx_ = copyCGLContextForPixelFormat(&pf);
    }
    return ctx_;
}

void GLLayer::releaseGLContext() {
    gl::Context* c = ctx_;
    ctx_ = nullptr;
    if (c) releaseCGLContext(c);
}

// Redraws only when forced, resized or empty; otherwise the cached picture is reused, and *pixels
// then points into picture_ until the next redraw. Failures return false with *pixels untouched
// and the cached size unchanged, so the next call redraws.
bool GLLayer::render(int width, int height, bool force, const uint8_t** pixels) {
    gl::Context* c = context();
    if (!c || width <= 0 || height <= 0) return false;
    if (force || width != picW_ || height != picH_ || picture_.empty()) {
        gl::ContextLock g(c);
        if (!c->setDrawableSize(width, height)) return false;
        glViewport(0, 0, width, height);
        gl::PixelFormat pf;
        gl::TimeStamp ts;
        drawInCGLContext(c, &pf, 0.0, &ts);
        c->readPixels(&picture_);
        picW_ = width;
        picH_ = height;
    }
    *pixels = picture_.data();
    return true;
}

}  // namespace kp
