#include "view/VXFullScreenView.h"

#include <kp/main_thread.h>

namespace kestrova {
namespace plugin {

namespace {

// The window's content view. It holds the full-screen view only weakly, so that the window (owned
// by the full-screen view) does not keep its owner alive: an owner letting go of the full-screen
// view while in full screen takes the window away with it. Pointer events go to the full-screen
// view, kept alive until its handler has returned.
class FullScreenContent : public kp::View {
public:
    FullScreenContent(const kp::Rect& frame, std::weak_ptr<VXFullScreenView> owner)
        : kp::View(frame), owner_(std::move(owner)) {}

    void mouseDown(const kp::Event& e) override {
        if (auto o = owner_.lock()) o->mouseDown(e);
    }
    void mouseUp(const kp::Event& e) override {
        if (auto o = owner_.lock()) o->mouseUp(e);
    }
    void mouseDragged(const kp::Event& e) override {
        if (auto o = owner_.lock()) o->mouseDragged(e);
    }
    void scrollWheel(const kp::Event& e) override {
        if (auto o = owner_.lock()) o->scrollWheel(e);
    }

private:
    std::weak_ptr<VXFullScreenView> owner_;
};

kp::Point inView(const kp::View& v, const kp::Event& e) {
    kp::Rect f = v.frame();
    return kp::Point{e.locationInWindow.x - f.origin.x, e.locationInWindow.y - f.origin.y};
}

}  // namespace

VXFullScreenView::VXFullScreenView(const kp::Rect& frame) : kp::View(frame) { setWantsLayer(true); }

std::shared_ptr<VXFullScreenView> VXFullScreenView::create(const kp::Rect& frame) {
    KP_ASSERT_MAIN_THREAD("VXFullScreenView::create");
    return std::make_shared<VXFullScreenView>(frame);
}

VXFullScreenView::~VXFullScreenView() {
    // Whoever lets go of this view while in full screen is not to be called back from here.
    leave(false);
    _mlayer.reset();
}

void VXFullScreenView::SetCallback(LeaveCallback callback, void* user) {
    _leave_cb = callback;
    _userdata = user;
    leaveFn_ = nullptr;
}

void VXFullScreenView::SetCallback(std::function<void()> callback) {
    leaveFn_ = std::move(callback);
    _leave_cb = nullptr;
    _userdata = nullptr;
}

bool VXFullScreenView::EnterFullScreen(const std::shared_ptr<PlayView>& view) {
    KP_ASSERT_MAIN_THREAD("VXFullScreenView::EnterFullScreen");
    if (!view || _is_full) return false;
    _mlayer = view;
    view->removeFromSuperlayer();
    kp::Rect S = kp::Screen::mainFrame();
    kp::Rect whole(0, 0, S.size.width, S.size.height);

    _full_screen_window = kp::Window::create(S, kp::kWindowStyleBorderless, kp::Backing::Buffered, true);
    _full_screen_window->setLevel(kp::windowLevelForKey(kp::WindowLevelKey::PopUpMenu) + 1);
    _full_screen_window->setOpaque(true);
    setFrame(whole);
    std::weak_ptr<VXFullScreenView> me;
    if (auto s = weak_from_this().lock()) me = std::static_pointer_cast<VXFullScreenView>(s);
    auto content = std::make_shared<FullScreenContent>(whole, me);
    content->setWantsLayer(true);
    content->layer()->addSublayer(layer());
    _full_screen_window->setContentView(content);
    _full_screen_window->makeKeyAndOrderFront();

    _save_rect = view->frame();
    view->setFrame(whole);
    _is_full = true;
    layer()->addSublayer(view);
    return true;
}

void VXFullScreenView::LeaveFullScreen() {
    KP_ASSERT_MAIN_THREAD("VXFullScreenView::LeaveFullScreen");
    leave(true);
}

void VXFullScreenView::leave(bool notify) {
    if (!_is_full) return;
    if (_mlayer) {
        _mlayer->setFullScreen(false);
        _mlayer->setFrame(_save_rect);
    }
    if (auto w = std::move(_full_screen_window)) {
        w->orderOut();
        w->setContentView(nullptr);
        w->close();
    }
    layer()->removeFromSuperlayer();
    _is_full = false;
    if (_mlayer) _mlayer->removeFromSuperlayer();
    if (!notify) return;
    if (_leave_cb) {
        _leave_cb(_userdata);
    } else if (leaveFn_) {
        auto fn = leaveFn_;  // the callback may let go of this view
        fn();
    }
}

void VXFullScreenView::mouseDown(const kp::Event& e) {
    // A double click leaves full screen, and the callback may let go of this view: it stays alive
    // until the event has been handled.
    std::shared_ptr<kp::View> keep = weak_from_this().lock();
    std::shared_ptr<PlayView> view = _mlayer;
    if (e.clickCount == 2) LeaveFullScreen();
    if (view) view->MouseDown(inView(*this, e));
    kp::View::mouseDown(e);
}

void VXFullScreenView::mouseUp(const kp::Event& e) {
    std::shared_ptr<kp::View> keep = weak_from_this().lock();
    if (auto view = _mlayer) view->MouseUp(inView(*this, e));
    kp::View::mouseUp(e);
}

void VXFullScreenView::mouseDragged(const kp::Event& e) {
    std::shared_ptr<kp::View> keep = weak_from_this().lock();
    if (auto view = _mlayer) view->MouseDragged(inView(*this, e));
    kp::View::mouseDragged(e);
}

void VXFullScreenView::scrollWheel(const kp::Event& e) {
    std::shared_ptr<kp::View> keep = weak_from_this().lock();
    if (auto view = _mlayer) view->ScrollWheel(inView(*this, e), e.deltaY);
    kp::View::scrollWheel(e);
}

}  // namespace plugin
}  // namespace kestrova
