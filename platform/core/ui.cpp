/*
 * Keeps view, window, menu, panel and open-request state for a host that answers through installed
 * handlers. Windows sit in a weak registry, and views form a tree mirrored into layers when layers
 * are wanted. Window::sendEvent routes mouse events by hit testing and keeps the view that took a
 * press for its drag and release. Menus shown and opens asked are recorded so they can be read
 * back. Most calls assert the main thread; screen and open state have their own mutexes.
 */
#include <kp/main_thread.h>
#include <kp/run_loop.h>
#include <kp/ui.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

extern char** environ;

namespace kp {

namespace {
std::mutex g_screenLock;
Rect g_mainScreen(0, 0, 1920, 1080);  // guarded by g_screenLock
}  // namespace

Rect Screen::mainFrame() {
    std::lock_guard<std::mutex> g(g_screenLock);
    return g_mainScreen;
}

void Screen::setMainFrame(const Rect& r) {
    std::lock_guard<std::mutex> g(g_screenLock);
    g_mainScreen = r;
}

int windowLevelForKey(WindowLevelKey key) {
    switch (key) {
        case WindowLevelKey::Normal: return 0;
        case WindowLevelKey::Floating: return 3;
        case WindowLevelKey::MainMenu: return 24;
        case WindowLevelKey::Status: return 25;
        case WindowLevelKey::PopUpMenu: return 101;
        case WindowLevelKey::ScreenSaver: return 1000;
    }
    return 0;
}

// Views.

View::View(const Rect& frame) : frame_(frame) {}

View::~View() {
    for (auto& v : subviews_) v->superview_ = nullptr;
}

// A layer under a superview takes the frame as is; a root view's layer sits at the origin with the
// frame's size.
void View::setFrame(const Rect& r) {
    KP_ASSERT_MAIN_THREAD("View::setFrame");
    frame_ = r;
    if (layer_) layer_->setFrame(superview_ ? r : Rect(0, 0, r.size.width, r.size.height));
}

// A new layer joins the superview's layer if there is one, but this view's subviews' layers are
// not attached here.
void View::setWantsLayer(bool on) {
    KP_ASSERT_MAIN_THREAD("View::setWantsLayer");
    if (on && !layer_) {
        layer_ = Layer::make();
        layer_->setFrame(superview_ ? frame_ : bounds());
        if (superview_ && superview_->layer_) superview_->layer_->addSublayer(layer_);
    } else if (!on && layer_) {
        layer_->removeFromSuperlayer();
        layer_.reset();
    }
}

// v leaves any earlier superview first, this one included, which moves it to the end. keep holds v
// across that removal.
void View::addSubview(const std::shared_ptr<View>& v) {
    KP_ASSERT_MAIN_THREAD("View::addSubview");
    if (!v || v.get() == this) return;
    auto keep = v;
    v->removeFromSuperview();
    subviews_.push_back(v);
    v->superview_ = this;
    if (v->layer_) {
        v->layer_->setFrame(v->frame_);
        if (layer_) layer_->addSublayer(v->layer_);
    }
}

// self holds the superview's reference until return, so this view is not destroyed while its
// fields are still being touched below.
void View::removeFromSuperview() {
    KP_ASSERT_MAIN_THREAD("View::removeFromSuperview");
    View* s = superview_;
    if (!s) return;
    std::shared_ptr<View> self;
    for (auto it = s->subviews_.begin(); it != s->subviews_.end(); ++it)
        if (it->get() == this) {
            self = std::move(*it);
            s->subviews_.erase(it);
            break;
        }
    superview_ = nullptr;
    if (layer_) layer_->removeFromSuperlayer();
}

Window* View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v->window_;
}

// Subtracts each frame origin up to, but not including, the root's. For example, a view at (10,
// 20) under the content view maps window point (15, 25) to (5, 5).
Point View::convertPointFromWindow(Point p) const {
    for (const View* v = this; v && v->superview_; v = v->superview_) {
        p.x -= v->frame_.origin.x;
        p.y -= v->frame_.origin.y;
    }
    return p;
}

// p is in the superview's coordinates. Subviews are tried last to first, so later-added views win.
// Hidden state is not checked.
std::shared_ptr<View> View::hitTest(Point p) {
    if (!rectContainsPoint(frame_, p)) return nullptr;
    Point q{p.x - frame_.origin.x, p.y - frame_.origin.y};
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (auto h = (*it)->hitTest(q)) return h;
    return shared_from_this();
}

void View::mouseDown(const Event& e) {
    if (superview_) superview_->mouseDown(e);
}
void View::mouseUp(const Event& e) {
    if (superview_) superview_->mouseUp(e);
}
void View::mouseDragged(const Event& e) {
    if (superview_) superview_->mouseDragged(e);
}
void View::scrollWheel(const Event& e) {
    if (superview_) superview_->scrollWheel(e);
}
// The local copy keeps the menu alive while a chosen action runs, even one that replaces menu_.
void View::rightMouseDown(const Event& e) {
    if (menu_) {
        auto m = menu_;
        popUpContextMenu(m, *this);
    } else if (superview_) {
        superview_->rightMouseDown(e);
    }
}
void View::rightMouseUp(const Event& e) {
    if (superview_) superview_->rightMouseUp(e);
}

void ImageView::setImage(const std::shared_ptr<ImageData>& img) {
    KP_ASSERT_MAIN_THREAD("ImageView::setImage");
    image_ = img;
    if (!wantsLayer()) setWantsLayer(true);
    layer()->setContents(img);
}

// Windows.

namespace {
// The vector is never freed, so it outlives static destruction. Its weak entries need no
// unregister, and expired ones are swept on each create.
std::vector<std::weak_ptr<Window>>& registry() {  // main thread
    static auto* r = new std::vector<std::weak_ptr<Window>>;
    return *r;
}
unsigned long g_order = 0;  // main thread
}  // namespace

std::shared_ptr<Window> Window::create(const Rect& contentRect, unsigned styleMask, Backing, bool) {
    KP_ASSERT_MAIN_THREAD("Window::create");
    std::shared_ptr<Window> w(new Window);
    w->frame_ = contentRect;
    w->style_ = styleMask;
    auto& r = registry();
    r.erase(std::remove_if(r.begin(), r.end(), [](const std::weak_ptr<Window>& p) { return p.expired(); }), r.end());
    r.push_back(w);
    return w;
}

Window::~Window() {
    if (content_) content_->window_ = nullptr;
}

// The content view fills the frame's size at origin (0, 0).
void Window::setFrame(const Rect& r) {
    KP_ASSERT_MAIN_THREAD("Window::setFrame");
    frame_ = r;
    if (content_) content_->setFrame(Rect(0, 0, r.size.width, r.size.height));
}

// The new content view is taken out of any superview, since it becomes a root, and resized to fill
// the window.
void Window::setContentView(const std::shared_ptr<View>& v) {
    KP_ASSERT_MAIN_THREAD("Window::setContentView");
    if (v == content_) return;
    if (content_) content_->window_ = nullptr;
    content_ = v;
    if (!v) return;
    v->removeFromSuperview();
    v->window_ = this;
    v->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
}

// Key status is exclusive: every registered window loses it first. order_ grows with each call,
// ranking later-raised windows higher within a level. A closed window is never shown again.
void Window::makeKeyAndOrderFront() {
    KP_ASSERT_MAIN_THREAD("Window::makeKeyAndOrderFront");
    if (closed_) return;
    for (auto& p : registry())
        if (auto o = p.lock()) o->key_ = false;
    visible_ = true;
    key_ = true;
    order_ = ++g_order;
}

void Window::orderOut() {
    KP_ASSERT_MAIN_THREAD("Window::orderOut");
    visible_ = false;
    key_ = false;
}

void Window::close() {
    KP_ASSERT_MAIN_THREAD("Window::close");
    orderOut();
    closed_ = true;
}

// keepWindow holds the window while handlers run. A left or right press becomes pressed_, so the
// matching drag and release reach that view even when off it; if that view is gone, they fall back
// to a hit test. Wheel events never set pressed_, and a release clears it.
void Window::sendEvent(const Event& e) {
    KP_ASSERT_MAIN_THREAD("Window::sendEvent");
    std::shared_ptr<Window> keepWindow = shared_from_this();
    std::shared_ptr<View> target;
    switch (e.type) {
        case Event::MouseDown:
        case Event::RightMouseDown:
        case Event::ScrollWheel:
            if (content_) target = content_->hitTest(e.locationInWindow);
            if (e.type != Event::ScrollWheel) pressed_ = target;
            break;
        case Event::MouseUp:
        case Event::MouseDragged:
        case Event::RightMouseUp:
            target = pressed_.lock();
            if (!target && content_) target = content_->hitTest(e.locationInWindow);
            break;
    }
    if (!target) return;
    switch (e.type) {
        case Event::MouseDown: target->mouseDown(e); break;
        case Event::MouseUp: target->mouseUp(e); break;
        case Event::MouseDragged: target->mouseDragged(e); break;
        case Event::ScrollWheel: target->scrollWheel(e); break;
        case Event::RightMouseDown: target->rightMouseDown(e); break;
        case Event::RightMouseUp: target->rightMouseUp(e); break;
    }
    if (e.type == Event::MouseUp || e.type == Event::RightMouseUp) pressed_.reset();
}

std::vector<std::shared_ptr<Window>> Window::all() {
    KP_ASSERT_MAIN_THREAD("Window::all");
    std::vector<std::shared_ptr<Window>> out;
    for (auto& p : registry())
        if (auto w = p.lock()) out.push_back(w);
    return out;
}

// Sorted by level, then by order_, so the most recently raised window is last within its level.
std::vector<std::shared_ptr<Window>> Window::visible() {
    auto out = all();
    out.erase(std::remove_if(out.begin(), out.end(), [](const std::shared_ptr<Window>& w) { return !w->visible_; }),
              out.end());
    std::stable_sort(out.begin(), out.end(), [](const std::shared_ptr<Window>& a, const std::shared_ptr<Window>& b) {
        return a->level_ != b->level_ ? a->level_ < b->level_ : a->order_ < b->order_;
    });
    return out;
}

// Menus.

bool MenuItem::perform() const {
    // A disabled item or one without an action does nothing and returns false.
    if (!enabled_ || !action_) return false;
    action_();
    return true;
}

std::shared_ptr<MenuItem> Menu::addItem(const std::string& title, std::function<void()> action,
                                        const std::string& keyEquivalent) {
    auto item = std::make_shared<MenuItem>(title, std::move(action), keyEquivalent);
    items_.push_back(item);
    return item;
}

namespace {
MenuHandler g_menuHandler;  // main thread
std::vector<std::shared_ptr<Menu>> g_shownMenus;  // main thread
PanelHandler g_panelHandler;  // main thread
}  // namespace

void setMenuHandler(MenuHandler h) {
    KP_ASSERT_MAIN_THREAD("setMenuHandler");
    g_menuHandler = std::move(h);
}

// Every shown menu is recorded, whether or not a choice is made. The handler returns an index, and
// -1 or an index past the items chooses nothing. The item is copied so it outlives an action that
// edits the menu.
void popUpContextMenu(const std::shared_ptr<Menu>& menu, View& view) {
    KP_ASSERT_MAIN_THREAD("popUpContextMenu");
    if (!menu) return;
    g_shownMenus.push_back(menu);
    int chosen = g_menuHandler ? g_menuHandler(*menu, view) : -1;
    if (chosen >= 0 && static_cast<size_t>(chosen) < menu->items().size()) {
        auto item = menu->items()[static_cast<size_t>(chosen)];
        item->perform();
    }
}

std::vector<std::shared_ptr<Menu>> shownMenus() {
    KP_ASSERT_MAIN_THREAD("shownMenus");
    return g_shownMenus;
}

void clearShownMenus() {
    KP_ASSERT_MAIN_THREAD("clearShownMenus");
    g_shownMenus.clear();
}

// Panels.

void setPanelHandler(PanelHandler h) {
    KP_ASSERT_MAIN_THREAD("setPanelHandler");
    g_panelHandler = std::move(h);
}

// An OK with no paths counts as cancel, and a single-selection request keeps only the first path.
// Every response other than OK is reported as cancel.
int SavePanel::runModal() {
    KP_ASSERT_MAIN_THREAD("SavePanel::runModal");
    paths_.clear();
    PanelAnswer a;
    if (g_panelHandler) a = g_panelHandler(req_);
    if (a.response == kModalResponseOK && a.paths.empty()) a.response = kModalResponseCancel;
    if (a.response == kModalResponseOK) {
        paths_ = a.paths;
        if (!req_.allowsMultipleSelection && paths_.size() > 1) paths_.resize(1);
    }
    return a.response == kModalResponseOK ? kModalResponseOK : kModalResponseCancel;
}

// The answer always arrives through the main run loop after this returns. For a shared-owned
// panel, the host is asked when the queued item runs, with self keeping the panel alive until
// then.
void SavePanel::beginSheetModalForWindow(const std::shared_ptr<Window>&, std::function<void(int)> done) {
    KP_ASSERT_MAIN_THREAD("SavePanel::beginSheetModalForWindow");
    req_.asSheet = true;
    std::shared_ptr<SavePanel> self = weak_from_this().lock();
    if (!self) {
        // Not owned by a shared_ptr: nothing can keep the panel alive until later, so the host is
        // asked now, while it surely exists; only the answer is delivered later, as for a sheet.
        int r = runModal();
        RunLoop::main().perform(
            [r, done = std::move(done)] {
                if (done) done(r);
            },
            false);
        return;
    }
    RunLoop::main().perform(
        [self, done = std::move(done)] {
            int r = self->runModal();
            if (done) done(r);
        },
        false);
}

// Opening URLs and files.

namespace {
std::mutex g_openLock;
OpenHandler g_openHandler;  // guarded by g_openLock
std::vector<OpenRequest> g_openRequests;  // guarded by g_openLock
}  // namespace

void setOpenHandler(OpenHandler h) {
    std::lock_guard<std::mutex> g(g_openLock);
    g_openHandler = std::move(h);
}

// Each request is recorded first. The handler is copied and called outside the lock, so it may
// open more. Without a handler, a file counts as opened when it exists and a URL when it is
// non-empty.
static bool openThroughHost(const OpenRequest& r) {
    OpenHandler h;
    {
        std::lock_guard<std::mutex> g(g_openLock);
        g_openRequests.push_back(r);
        h = g_openHandler;
    }
    if (h) return h(r);
    if (r.kind == OpenRequest::File) return !r.target.empty() && access(r.target.c_str(), F_OK) == 0;
    return !r.target.empty();
}

bool openURL(const std::string& url, const std::string& bundleIdentifier) {
    return openThroughHost(OpenRequest{OpenRequest::Url, url, bundleIdentifier});
}

bool openFile(const std::string& path) { return openThroughHost(OpenRequest{OpenRequest::File, path, ""}); }

std::vector<OpenRequest> openRequests() {
    std::lock_guard<std::mutex> g(g_openLock);
    return g_openRequests;
}

void clearOpenRequests() {
    std::lock_guard<std::mutex> g(g_openLock);
    g_openRequests.clear();
}

// Spawns xdg-open through PATH with this process's environment and waits for it; success means a
// normal exit with status 0. An empty target or a missing file returns false without spawning.
bool xdgOpen(const OpenRequest& r) {
    if (r.target.empty()) return false;
    if (r.kind == OpenRequest::File && access(r.target.c_str(), F_OK) != 0) return false;
    // No shell: the target is one argument whatever it holds.
    const char* argv[] = {"xdg-open", r.target.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kp
