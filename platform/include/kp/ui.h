// Windows, views, mouse events, menus, open and save panels, opening URLs and files, the screen.
// Plain objects that the host inspects and drives: nothing is drawn on a display here, the host
// composites a window's layers when it wants to look. All of it is main-thread work (checked in
// debug builds), except where a function says otherwise.
#pragma once

#include <kp/geometry.h>
#include <kp/image.h>
#include <kp/layer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kp {

class Window;
class Menu;

// The main screen. 1920 x 1080 unless the host says otherwise.
struct Screen {
    static Rect mainFrame();  // any thread
    static void setMainFrame(const Rect& r);
};

// Window levels, the platform's numbers.
enum class WindowLevelKey { Normal, Floating, MainMenu, Status, PopUpMenu, ScreenSaver };
int windowLevelForKey(WindowLevelKey key);

enum : unsigned {
    kWindowStyleBorderless = 0,
    kWindowStyleTitled = 1,
    kWindowStyleClosable = 2,
    kWindowStyleMiniaturizable = 4,
    kWindowStyleResizable = 8,
    kWindowStyleTexturedBackground = 256,
};
enum class Backing { Retained, Nonretained, Buffered };

struct Event {
    enum Type { MouseDown, MouseUp, MouseDragged, ScrollWheel, RightMouseDown, RightMouseUp };
    Type type = MouseDown;
    Point locationInWindow;  // origin lower left of the window's content
    int clickCount = 1;
    double deltaY = 0;
};

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(const Rect& frame = Rect());
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    virtual void setFrame(const Rect& r);
    Rect frame() const { return frame_; }
    Rect bounds() const { return Rect(0, 0, frame_.size.width, frame_.size.height); }

    // A layer-backed view draws through its layer, sized to its bounds.
    void setWantsLayer(bool on);
    bool wantsLayer() const { return layer_ != nullptr; }
    std::shared_ptr<Layer> layer() const { return layer_; }

    void addSubview(const std::shared_ptr<View>& v);
    void removeFromSuperview();
    std::vector<std::shared_ptr<View>> subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    Window* window() const;

    // Not flipped: origin lower left, y upward.
    Point convertPointFromWindow(Point p) const;
    // The deepest view under p (p in the superview's coordinates), or null.
    std::shared_ptr<View> hitTest(Point p);

    // Pointer handlers. The defaults pass the event up to the superview (and a right press shows
    // the view's context menu, if it has one).
    virtual void mouseDown(const Event& e);
    virtual void mouseUp(const Event& e);
    virtual void mouseDragged(const Event& e);
    virtual void scrollWheel(const Event& e);
    virtual void rightMouseDown(const Event& e);
    virtual void rightMouseUp(const Event& e);

    void setMenu(const std::shared_ptr<Menu>& m) { menu_ = m; }
    std::shared_ptr<Menu> menu() const { return menu_; }

private:
    friend class Window;
    Rect frame_;
    std::shared_ptr<Layer> layer_;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;  // set on the content view
    std::shared_ptr<Menu> menu_;
};

// A view that shows a picture, scaled to its bounds.
class ImageView : public View {
public:
    using View::View;
    void setImage(const std::shared_ptr<ImageData>& img);
    std::shared_ptr<ImageData> image() const { return image_; }

private:
    std::shared_ptr<ImageData> image_;
};

class Window : public std::enable_shared_from_this<Window> {
public:
    // contentRect in screen coordinates (origin lower left of the main screen).
    static std::shared_ptr<Window> create(const Rect& contentRect, unsigned styleMask,
                                          Backing backing = Backing::Buffered, bool defer = true);
    ~Window();

    Rect frame() const { return frame_; }
    void setFrame(const Rect& r);
    unsigned styleMask() const { return style_; }
    void setLevel(int level) { level_ = level; }
    int level() const { return level_; }
    void setTitle(const std::string& t) { title_ = t; }
    std::string title() const { return title_; }
    void setBackgroundColor(const Color& c) { background_ = c; }
    Color backgroundColor() const { return background_; }
    void setOpaque(bool o) { opaque_ = o; }
    bool isOpaque() const { return opaque_; }

    // The content view takes the window's content size.
    void setContentView(const std::shared_ptr<View>& v);
    std::shared_ptr<View> contentView() const { return content_; }

    void makeKeyAndOrderFront();
    void orderOut();
    void close();
    bool isVisible() const { return visible_; }
    bool isKey() const { return key_; }
    bool isClosed() const { return closed_; }

    // The host delivers pointer events here: presses go to the view under the point, drags and
    // releases to the view that got the press, as window systems do. The window and the view stay
    // alive until the handler returns, even if the handler lets go of them.
    void sendEvent(const Event& e);

    // Every window that exists, oldest first (main thread).
    static std::vector<std::shared_ptr<Window>> all();
    // The visible ones, back to front.
    static std::vector<std::shared_ptr<Window>> visible();

private:
    Window() = default;
    Rect frame_;
    unsigned style_ = 0;
    int level_ = 0;
    std::string title_;
    Color background_{0.93, 0.93, 0.93, 1};
    bool opaque_ = true;
    std::shared_ptr<View> content_;
    std::weak_ptr<View> pressed_;
    bool visible_ = false, key_ = false, closed_ = false;
    unsigned long order_ = 0;
};

class MenuItem {
public:
    MenuItem(std::string title, std::function<void()> action, std::string keyEquivalent)
        : title_(std::move(title)), action_(std::move(action)), key_(std::move(keyEquivalent)) {}
    std::string title() const { return title_; }
    std::string keyEquivalent() const { return key_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    bool hasAction() const { return static_cast<bool>(action_); }
    // Runs the action when the item is enabled and has one.
    bool perform() const;

private:
    std::string title_;
    std::function<void()> action_;
    std::string key_;
    bool enabled_ = true;
};

class Menu {
public:
    explicit Menu(std::string title = "") : title_(std::move(title)) {}
    std::string title() const { return title_; }
    std::shared_ptr<MenuItem> addItem(const std::string& title, std::function<void()> action,
                                      const std::string& keyEquivalent = "");
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

// Shows a context menu: the host's handler picks an item (its index) or none (-1); the chosen
// item's action then runs. Without a handler nothing is chosen. Every menu shown is recorded.
using MenuHandler = std::function<int(const Menu& menu, const View& view)>;
void setMenuHandler(MenuHandler h);
void popUpContextMenu(const std::shared_ptr<Menu>& menu, View& view);
std::vector<std::shared_ptr<Menu>> shownMenus();
void clearShownMenus();

// Open and save panels. Their answers come from the host; without a host handler every panel is
// cancelled.
enum : int { kModalResponseCancel = 0, kModalResponseOK = 1 };

struct PanelRequest {
    enum Kind { Open, Save } kind = Open;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool allowsOtherFileTypes = false;
    bool extensionHidden = false;
    bool canCreateDirectories = false;
    bool asSheet = false;
    std::vector<std::string> allowedFileTypes;
    std::string message;
    std::string nameFieldStringValue;
};

struct PanelAnswer {
    int response = kModalResponseCancel;
    std::vector<std::string> paths;  // chosen paths for OK (UTF-8)
};

using PanelHandler = std::function<PanelAnswer(const PanelRequest&)>;
void setPanelHandler(PanelHandler h);

// Hold panels by shared_ptr when a sheet is used: the pending answer keeps the panel alive.
class SavePanel : public std::enable_shared_from_this<SavePanel> {
public:
    SavePanel() { req_.kind = PanelRequest::Save; }
    virtual ~SavePanel() = default;
    PanelRequest& request() { return req_; }
    void setMessage(const std::string& m) { req_.message = m; }
    void setNameFieldStringValue(const std::string& n) { req_.nameFieldStringValue = n; }
    void setAllowedFileTypes(const std::vector<std::string>& t) { req_.allowedFileTypes = t; }
    void setAllowsOtherFileTypes(bool on) { req_.allowsOtherFileTypes = on; }
    void setExtensionHidden(bool on) { req_.extensionHidden = on; }
    void setCanCreateDirectories(bool on) { req_.canCreateDirectories = on; }

    // Asks the host and waits for its answer.
    int runModal();
    // Asks the host later, on the main run loop, and calls done with the response there; the
    // pending sheet keeps the panel alive. A panel not owned by a shared_ptr cannot be kept: the
    // host is asked at once (path() is then set) and only done runs later.
    void beginSheetModalForWindow(const std::shared_ptr<Window>& w, std::function<void(int)> done);
    // The first chosen path after OK, else empty.
    std::string path() const { return paths_.empty() ? std::string() : paths_.front(); }
    std::vector<std::string> paths() const { return paths_; }

protected:
    PanelRequest req_;
    std::vector<std::string> paths_;
};

class OpenPanel : public SavePanel {
public:
    OpenPanel() { req_.kind = PanelRequest::Open; }
    void setCanChooseFiles(bool on) { req_.canChooseFiles = on; }
    void setCanChooseDirectories(bool on) { req_.canChooseDirectories = on; }
    void setAllowsMultipleSelection(bool on) { req_.allowsMultipleSelection = on; }
};

// Opening a URL, or a file in the file manager, goes through the host. Every request is recorded;
// the handler decides the result. Without a handler: a URL succeeds, a file succeeds when it
// exists. xdgOpen is a handler for a desktop.
struct OpenRequest {
    enum Kind { Url, File } kind = Url;
    std::string target;
    std::string bundleIdentifier;
};
using OpenHandler = std::function<bool(const OpenRequest&)>;
void setOpenHandler(OpenHandler h);  // any thread
bool openURL(const std::string& url, const std::string& bundleIdentifier = "");  // any thread
bool openFile(const std::string& path);  // any thread
std::vector<OpenRequest> openRequests();
void clearOpenRequests();
bool xdgOpen(const OpenRequest& r);

// The system log (syslog, ident "kestrova"). Any thread. A sink, when installed, receives the
// lines instead (tests, a host).
void systemLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void setSystemLogSink(std::function<void(const std::string&)> sink);

}  // namespace kp
