// Full screen: a borderless window the size of the main screen, one level above pop-up menus,
// showing the video view in this view's layer and forwarding the pointer to it. A double click
// leaves full screen. The player makes one for each time it enters full screen.
//
// Threads: main thread only.
#pragma once

#include "view/PlayView.h"

#include <kp/ui.h>

#include <functional>
#include <memory>

namespace kestrova {
namespace plugin {

class VXFullScreenView : public kp::View {
public:
    using LeaveCallback = void (*)(void* user);

    // `initWithFrame:` (the player passes a zero rectangle): a layer-backed view.
    static std::shared_ptr<VXFullScreenView> create(const kp::Rect& frame = kp::Rect());
    explicit VXFullScreenView(const kp::Rect& frame);  // for make_shared; use create()
    // `dealloc`: still in full screen, the window goes and the video view gets its frame back,
    // without the callback (its owner is the one letting go of this view).
    ~VXFullScreenView() override;

    // Called after leaving full screen, with `user`. The player passes its exitfullscreen.
    void SetCallback(LeaveCallback callback, void* user);
    void SetCallback(std::function<void()> callback);

    // Takes the view out of its superlayer, opens the window over the main screen, gives the view
    // the screen's size (saving its frame) and shows it. The caller has already told the view it
    // is in full screen (setFullScreen). Returns true; false for a null view or when already in
    // full screen.
    bool EnterFullScreen(const std::shared_ptr<PlayView>& view);
    // The view is told it is no longer in full screen and gets its frame back; the window goes;
    // the view leaves this view's layer; then the callback runs. Nothing when not in full screen.
    void LeaveFullScreen();
    bool IsFullScreen() const { return _is_full; }

    // Pointer input, forwarded to the video view at the same point (this view is not flipped).
    // A press with a click count of 2 leaves full screen first and still reaches the view.
    void mouseDown(const kp::Event& e) override;
    void mouseUp(const kp::Event& e) override;
    void mouseDragged(const kp::Event& e) override;
    void scrollWheel(const kp::Event& e) override;

    std::shared_ptr<kp::Window> fullScreenWindow() const { return _full_screen_window; }
    std::shared_ptr<PlayView> playView() const { return _mlayer; }
    kp::Rect saveRect() const { return _save_rect; }

private:
    void leave(bool notify);

    std::shared_ptr<kp::Window> _full_screen_window;
    kp::Rect _save_rect;
    std::shared_ptr<PlayView> _mlayer;
    bool _is_full = false;
    LeaveCallback _leave_cb = nullptr;
    void* _userdata = nullptr;
    std::function<void()> leaveFn_;
};

}  // namespace plugin
}  // namespace kestrova
