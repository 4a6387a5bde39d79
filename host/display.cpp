// What a browser and a window system do for the plug-in's pictures and windows: a display pass on
// the main run loop that draws OpenGL layers as they change, the screen with the plug-in's own
// windows over the page, pointer input routed to the topmost window, and context-menu answers.
#include "internal.h"

#include <kp/main_thread.h>

#include <algorithm>
#include <cmath>

namespace kestrova {
namespace host {

namespace {

// Used when opt.displayInterval is zero or negative, which gives about 30 display passes a second.
constexpr double kDisplayInterval = 0.033;  // seconds between display passes
// Backdrop painted behind the page in screenScreenshot; each component is scaled by 255 and
// truncated, so 0.25 becomes 63 and 0.28 becomes 71.
const kp::Color kDesktop{0.25, 0.25, 0.28, 1};

// Gives every visible OpenGL layer of the tree its picture: the context on first display, a
// redraw when it asked for one (the compositor then uses that picture as it is). True when some
// layer was asked to redraw.
bool displayTree(const std::shared_ptr<kp::Layer>& layer) {
    // A hidden layer ends the walk for its whole subtree, so nothing under it is rendered or
    // reported.
    if (!layer || layer->isHidden()) return false;
    bool drawn = false;
    // Only GL layers are rendered; any other layer is just a node to recurse through.
    if (auto* gl = dynamic_cast<kp::GLLayer*>(layer.get())) {
        kp::Rect b = layer->bounds();
        // Bounds are rounded to whole pixels, so a width of 0.4 becomes 0 and rendering is
        // skipped; sublayers are still visited.
        int w = static_cast<int>(std::lround(b.width())), h = static_cast<int>(std::lround(b.height()));
        if (w > 0 && h > 0 && w <= 16384 && h <= 16384) {
            const uint8_t* pixels = nullptr;
            // render runs on every pass, but a layer counts as drawn only when it had asked for
            // display.
            bool force = layer->takeNeedsDisplay();
            gl->render(w, h, force, &pixels);
            drawn = force;
        }
    }
    // The recursion comes before the ||, so short-circuiting never skips a subtree once drawn is
    // already true.
    for (auto& sub : layer->sublayers()) drawn = displayTree(sub) || drawn;
    return drawn;
}

// Draws src over dst with its upper left corner at (x, y) of dst (rows from the top).
void blit(kp::Image& dst, const kp::Image& src, int x, int y) {
    // Clipping is done pixel by pixel, so negative offsets and sources larger than dst are
    // allowed.
    for (int sy = 0; sy < src.height; ++sy) {
        int dy = y + sy;
        if (dy < 0 || dy >= dst.height) continue;
        for (int sx = 0; sx < src.width; ++sx) {
            int dx = x + sx;
            if (dx < 0 || dx >= dst.width) continue;
            // Both images are tightly packed RGBA rows; the size_t cast keeps the offset product
            // from overflowing int.
            const uint8_t* s = &src.rgba[(static_cast<size_t>(sy) * src.width + sx) * 4];
            uint8_t* d = &dst.rgba[(static_cast<size_t>(dy) * dst.width + dx) * 4];
            unsigned a = s[3];
            // Opaque pixels are copied, fully transparent ones are skipped, and the rest are
            // blended with rounding. For example, s=255, d=0, a=128 gives (32640+127)/255 = 128,
            // and the result is then marked opaque.
            if (a == 255) {
                std::copy(s, s + 4, d);
            } else if (a) {
                for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((s[k] * a + d[k] * (255 - a) + 127) / 255);
                d[3] = 255;
            }
        }
    }
}

}  // namespace

// Installs a repeating timer that runs displayPass, and a menu handler that consumes queued
// answers in order, returning -1 when none is left. The handler captures the raw Impl pointer, so
// displayStop must remove it.
void displayStart(Host::Impl* h) {
    Host* host = h->self;
    double interval = h->opt.displayInterval > 0 ? h->opt.displayInterval : kDisplayInterval;
    h->displayTimer = kp::Timer::schedule(interval, true, [host] { host->displayPass(); });
    kp::setMenuHandler([h](const kp::Menu&, const kp::View&) {
        if (h->menuAnswers.empty()) return -1;
        int a = h->menuAnswers.front();
        h->menuAnswers.pop_front();
        return a;
    });
}

// Clearing the queue means answers left over from this host cannot reach a later displayStart.
void displayStop(Host::Impl* h) {
    if (h->displayTimer) h->displayTimer->invalidate();
    h->displayTimer.reset();
    kp::setMenuHandler(nullptr);
    h->menuAnswers.clear();
}

// Collects the indices of instances whose tree redrew and combines every window into one report
// under -1. The callbacks run only after all drawing is finished.
void Host::displayPass() {
    KP_ASSERT_MAIN_THREAD("Host::displayPass");
    Impl& h = *impl_;
    std::vector<int> drawn;
    for (auto& i : h.instances) {
        // skipOpenGL lets the caller exclude instances from GL display one index at a time.
        if (i->destroyed || !i->container || (h.opt.skipOpenGL && h.opt.skipOpenGL(i->index))) continue;
        if (displayTree(i->container)) drawn.push_back(i->index);
    }
    bool windowDrawn = false;
    for (auto& w : kp::Window::visible())
        if (auto content = w->contentView()) windowDrawn = displayTree(content->layer()) || windowDrawn;
    // The layers are drawn even when no instanceDrawn callback is set; only the reporting is
    // skipped.
    if (!h.opt.instanceDrawn) return;
    for (int index : drawn) h.opt.instanceDrawn(index);
    if (windowDrawn) h.opt.instanceDrawn(-1);
}

// Closed windows are left out; hidden ones are listed with visible set to false.
std::vector<WindowInfo> Host::windows() const {
    std::vector<WindowInfo> out;
    for (auto& w : kp::Window::all()) {
        if (w->isClosed()) continue;
        WindowInfo i;
        i.title = w->title();
        i.frame = w->frame();
        i.level = w->level();
        i.visible = w->isVisible();
        i.key = w->isKey();
        out.push_back(std::move(i));
    }
    return out;
}

// Paints the desktop colour, then the page at the upper left, then the visible windows in
// visible() order, so later windows cover earlier ones. A screen size outside 1..16384 gives an
// empty image.
kp::Image Host::screenScreenshot() {
    kp::Rect screen = kp::Screen::mainFrame();
    int W = static_cast<int>(std::lround(screen.width())), H = static_cast<int>(std::lround(screen.height()));
    kp::Image img;
    if (W <= 0 || H <= 0 || W > 16384 || H > 16384) return img;
    img.width = W;
    img.height = H;
    img.rgba.resize(static_cast<size_t>(W) * H * 4);
    for (size_t p = 0; p < img.rgba.size(); p += 4) {
        img.rgba[p] = static_cast<uint8_t>(kDesktop.r * 255);
        img.rgba[p + 1] = static_cast<uint8_t>(kDesktop.g * 255);
        img.rgba[p + 2] = static_cast<uint8_t>(kDesktop.b * 255);
        img.rgba[p + 3] = 255;
    }
    blit(img, screenshot(-1), 0, 0);
    for (auto& w : kp::Window::visible()) {
        kp::Image wi = kp::compositeWindow(*w);
        kp::Rect f = w->frame();
        // Window frames are bottom-up, so this converts to a top row. With H=800, screen origin 0,
        // frame y=100 and height 200, top = 800-300 = 500.
        int top = H - static_cast<int>(std::lround(f.origin.y - screen.origin.y + f.height()));
        blit(img, wi, static_cast<int>(std::lround(f.origin.x - screen.origin.x)), top);
    }
    return img;
}

// x and y are top-down screen coordinates. Returns 1 when a window took the event, the plug-in's
// result clamped at 0, or 0 when nothing was hit.
int Host::sendScreenMouse(kp::Event::Type type, double x, double y, int clickCount, double deltaY) {
    KP_ASSERT_MAIN_THREAD("Host::sendScreenMouse");
    Impl& h = *impl_;
    kp::Rect screen = kp::Screen::mainFrame();
    // Flips to bottom-up: on an 800-high screen, y=100 becomes p.y=700.
    kp::Point p{screen.origin.x + x, screen.origin.y + screen.height() - y};
    bool press = type == kp::Event::MouseDown || type == kp::Event::RightMouseDown;
    bool follow = type == kp::Event::MouseUp || type == kp::Event::MouseDragged || type == kp::Event::RightMouseUp;

    std::shared_ptr<kp::Window> window;
    int instance = -1;
    // Releases and drags follow the press, like a capture. If the pressed window has gone, lock
    // gives null and the instance is -1, so the event is dropped and 0 is returned.
    if (follow && h.pressActive) {
        // Where the press went, even if that window has gone meanwhile.
        window = h.pressedWindow.lock();
        instance = h.pressedInstance;
    } else {
        auto visible = kp::Window::visible();
        // Walking visible() from the back treats the last window as topmost, the same order the
        // screenshot paints in.
        for (auto it = visible.rbegin(); it != visible.rend() && !window; ++it)
            if (kp::rectContainsPoint((*it)->frame(), p)) window = *it;
        // Instances are tested with the unconverted page coordinates and half-open bounds, and
        // only when no window contains the point.
        if (!window)
            for (auto& i : h.instances)
                if (!i->destroyed && x >= i->x && x < i->x + i->width && y >= i->y && y < i->y + i->height) {
                    instance = i->index;
                    break;
                }
    }
    // A window wins over an instance, so a window press records instance -1.
    if (press) {
        h.pressActive = true;
        h.pressedWindow = window;
        h.pressedInstance = window ? -1 : instance;
    } else if (type == kp::Event::MouseUp || type == kp::Event::RightMouseUp) {
        h.pressActive = false;
        h.pressedWindow.reset();
        h.pressedInstance = -1;
    }

    if (window) {
        kp::Rect f = window->frame();
        kp::Event e;
        e.type = type;
        // The location is relative to the window frame origin and stays bottom-up.
        e.locationInWindow = kp::Point{p.x - f.origin.x, p.y - f.origin.y};
        e.clickCount = clickCount;
        e.deltaY = deltaY;
        window->sendEvent(e);
        return 1;
    }
    // Scroll events are neither press nor follow, so they are always hit-tested.
    if (instance < 0 || instance >= instanceCount()) return 0;
    Instance* i = h.instances[static_cast<size_t>(instance)].get();
    NPCocoaEventType t = NPCocoaEventMouseDown;
    int button = 0;
    switch (type) {
        case kp::Event::MouseDown: t = NPCocoaEventMouseDown; break;
        case kp::Event::MouseUp: t = NPCocoaEventMouseUp; break;
        case kp::Event::MouseDragged: t = NPCocoaEventMouseDragged; break;
        case kp::Event::ScrollWheel: t = NPCocoaEventScrollWheel; break;
        // Right-button events reuse the Cocoa down and up types and are told apart by button 1.
        case kp::Event::RightMouseDown: t = NPCocoaEventMouseDown; button = 1; break;
        case kp::Event::RightMouseUp: t = NPCocoaEventMouseUp; button = 1; break;
    }
    // Coordinates become instance-relative and top-down. sendMouse returns -1 for a destroyed or
    // non-Cocoa instance, which is reported here as 0.
    int r = sendMouse(instance, t, x - i->x, y - i->y, clickCount, 0, deltaY, button);
    return r < 0 ? 0 : r;
}

// The next menu shown consumes this answer; any negative index is stored as -1.
void Host::answerMenu(int index) { impl_->menuAnswers.push_back(index < 0 ? -1 : index); }

}  // namespace host
}  // namespace kestrova
