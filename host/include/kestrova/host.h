// The stand-in browser: loads a plug-in library through its browser-interface entry points,
// creates instances, hands them windows, events and the page's window object, and runs page
// scripts (JavaScript, Duktape) that drive the instances' scriptable objects.
//
// Threads: everything here is main-thread work (the thread that owns kp::RunLoop::main()). One
// Host exists at a time in a process; the browser functions given to the plug-in reach it.
#pragma once

#include <kestrova/npapi.h>
#include <kp/compositor.h>
#include <kp/layer.h>
#include <kp/ui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {
namespace host {

using EmbedAttributes = std::vector<std::pair<std::string, std::string>>;

// What happens when the plug-in calls a main-thread browser function from another thread. The
// call is always reported and counted; Abort then stops the process (the default in debug
// builds), Refuse makes the call fail without touching browser state (the default otherwise).
// One exception under Refuse: NPN_RetainObject still takes its reference, since the plug-in will
// use the object as its own either way (a refused NPN_ReleaseObject only keeps it alive).
enum class ThreadPolicy { Abort, Refuse };

struct Options {
    bool supportsCoreAnimation = true;  // answers to NPNVsupportsCoreAnimationBool
    bool supportsCocoa = true;          // answers to NPNVsupportsCocoaBool
    // Size field of the table handed to NP_GetEntryPoints; 0 means the whole table.
    uint16_t pluginFuncsSize = 0;
#ifdef NDEBUG
    ThreadPolicy threadPolicy = ThreadPolicy::Refuse;
#else
    ThreadPolicy threadPolicy = ThreadPolicy::Abort;
#endif
    std::string mimeType = "application/x-kestrova";
    // Values the page reads as host.args (kestrova-host --arg NAME=VALUE).
    std::vector<std::pair<std::string, std::string>> pageArgs;
    // Page output (console.log and friends) and host diagnostics. Defaults: stdout and stderr.
    std::function<void(const std::string&)> pageLog;
    std::function<void(const std::string&)> diagnostic;
    // The page's window object for one instance, handed over with a reference for the plug-in
    // (NPNVWindowNPObject). Unset, or null for that instance: the script's global object. Lets a
    // host whose instances live in different pages route each one's reports to its own page.
    std::function<NPObject*(NPP)> windowObject;
    // Seconds between display passes.
    double displayInterval = 0.033;
    // Main thread, after a display pass: instance `index` had OpenGL content redrawn in it; -1:
    // a visible window of the plug-in had.
    std::function<void(int index)> instanceDrawn;
    // Main thread, in a display pass: true leaves instance `index`'s OpenGL layers undrawn (their
    // pictures are shown some other way); they are drawn again at the first pass that says false.
    std::function<bool(int index)> skipOpenGL;
};

// Counters for tests and leak reports.
struct Stats {
    long liveObjects = 0;          // objects made by createobject and not yet deallocated
    long outstandingMemory = 0;    // memalloc blocks not yet given back with memfree
    long threadViolations = 0;     // browser functions called off the main thread
    long badReleases = 0;          // releases of objects that are not alive
    long badFrees = 0;             // memfree of blocks the browser did not allocate
};

struct InstanceInfo {
    std::string name;              // the "name" attribute, empty when absent
    std::string pluginName;        // NPPVpluginNameString and NPPVpluginDescriptionString, asked
    std::string pluginDescription; // right after NPP_New
    int x = 0, y = 0;              // place on the page, from its upper left corner
    int width = 0, height = 0;
    int drawingModel = -1;         // as selected by the plug-in; -1 when it selected none
    int eventModel = -1;
    bool hasLayer = false;
    bool hasScriptableObject = false;
};

// A window of the plug-in (snapshot, full screen), as the host sees it.
struct WindowInfo {
    std::string title;
    kp::Rect frame;  // screen coordinates of the platform: origin lower left of the main screen
    int level = 0;
    bool visible = false;
    bool key = false;
};

class Host {
public:
    explicit Host(Options options = Options());
    ~Host();  // shutdown()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // dlopen, NP_GetEntryPoints, NP_Initialize. False with lastError() on any failure.
    bool load(const std::string& libraryPath);
    // The same with entry points linked into the program (a plug-in's static core, for tests).
    bool loadLinked(NP_GetEntryPointsFunc getEntry, NP_InitializeFunc init, NP_ShutdownFunc shut);
    const std::string& lastError() const;

    // NPP_New with the attributes, the first NPP_SetWindow, then the root layer and the
    // scriptable object. Returns the instance index, or -1 with lastError(). Instances are laid
    // out left to right on the page.
    int createInstance(const EmbedAttributes& attributes, int width = 640, int height = 480);
    int instanceCount() const;
    InstanceInfo instanceInfo(int index) const;
    NPP npp(int index) const;
    // The instance's scriptable object (the host's reference; null when it has none or is gone).
    NPObject* scriptableObject(int index) const;
    std::shared_ptr<kp::Layer> layer(int index) const;
    // NPP_SetWindow with a new size.
    bool resize(int index, int width, int height);

    // A Cocoa mouse or scroll event at plug-in coordinates (origin upper left, y downward).
    // Returns the plug-in's answer; -1 when the instance cannot take events.
    int sendMouse(int index, NPCocoaEventType type, double x, double y, int clickCount = 1,
                  double deltaX = 0, double deltaY = 0, int button = 0, uint32_t modifiers = 0);
    // Any other event record.
    int sendEvent(int index, NPCocoaEvent* event);

    // The page (every instance in place) or one instance (index >= 0).
    kp::Image screenshot(int index = -1);

    // The screen as a person would see it: the page at the main screen's upper left corner, the
    // plug-in's visible windows stacked over it by level (then by order), on a dark desktop.
    kp::Image screenScreenshot();
    // Every window that exists, oldest first.
    std::vector<WindowInfo> windows() const;
    // A pointer event at screen coordinates (origin upper left, y downward, the page's own system):
    // it goes to the topmost visible window under the point, else to the instance under it, as a
    // window system routes it. Drags and releases go where the press went. Returns the plug-in's
    // answer for an instance, 1 for a window, 0 when nothing is under the point.
    int sendScreenMouse(kp::Event::Type type, double x, double y, int clickCount = 1, double deltaY = 0);
    // The answer for the next context menu shown (an item index; -1 dismisses it). Answers are used
    // in order; with none queued a menu is dismissed.
    void answerMenu(int index);
    // One display pass now (the run loop makes one every 33 ms): every visible OpenGL layer of the
    // page and of the visible windows gets its context on first display and is redrawn when it
    // asked for it.
    void displayPass();

    // Runs a page script. Its global object is the window object the plug-in sees. Returns
    // false on a script error (message in lastError()); the page has then failed (exit code 1).
    bool runScript(const std::string& source, const std::string& fileName);
    // Evaluates an expression and gives its value as text (JSON for objects).
    bool eval(const std::string& source, std::string* result);
    // Turns the main run loop until the page exits (host.exit), fails, has nothing left to do
    // (no timers, no queued work, no keep-alive) or timeoutSeconds pass (0: no limit).
    // Returns the exit code: the page's own, 1 after a script error, 4 on the time-out.
    int runPage(double timeoutSeconds = 0);
    bool exitRequested() const;
    int exitCode() const;

    // NPP_Destroy of one instance while the page goes on; false when there is no such live instance.
    bool destroyInstance(int index);
    // NPP_Destroy of every instance, the script engine, NP_Shutdown. Idempotent.
    void shutdown();

    Stats stats() const;
    const NPNetscapeFuncs* browserFuncs() const;
    const NPPluginFuncs* pluginFuncs() const;

    struct Impl;

private:
    bool start(const std::string& path, NP_GetEntryPointsFunc getEntry, NP_InitializeFunc init,
               NP_ShutdownFunc shut);
    std::unique_ptr<Impl> impl_;
};

// Exit codes of kestrova-host.
enum : int { kExitOk = 0, kExitScriptError = 1, kExitUsage = 2, kExitPluginError = 3, kExitTimeout = 4 };

// The command-line program's body (argv as given to main).
int hostMain(int argc, char** argv);

}  // namespace host
}  // namespace kestrova
