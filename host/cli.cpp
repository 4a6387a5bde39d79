// kestrova-host's command line.
#include "internal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrova {
namespace host {

namespace {

// Printed by -h and --help on standard output.
const char* const kUsage = R"(usage: kestrova-host PAGE.js [options]
       kestrova-host --demo [--plugin PATH]

Runs a camera page's script against the Kestrova plug-in the way a browser would: the plug-in
library is loaded, instances are embedded (attribute "name" = 0, 1, ...), and the script drives
them through their scriptable objects and receives their reports.

options:
  --plugin PATH      the plug-in library (default: $KESTROVA_PLUGIN, else libkestrova.so
                     beside this program, in ../plugin or ../lib, else the system's search)
  --instances N      embed N instances (1 to 16, default 1), laid out left to right
  --size WxH         size of each instance in points (default 640x480)
  --attr NAME=VALUE  one more embed attribute for every instance (repeatable)
  --arg NAME=VALUE   a value the page reads as host.args.NAME (repeatable)
  --timeout SECONDS  end a page still running after this long (exit code 4)
  --xdg-open         open the URLs and files the plug-in asks for with xdg-open
  --demo             the built-in demo page (needs the plug-in library)
  -h, --help         this text

What the page script has:
  plugins[i], plugin     the instances' scriptable objects (plugin is plugins[0]):
                         plugin.Login(...), plugin.RecordPath = "/tmp/rec", x = plugin.Areas
  function PluginCallBack(code, ...) {...}       define these two to get the plug-in's
  function PluginCallBackCGI(text, length) {...} reports (window is the global object)
  console.log/info/warn/error, print, setTimeout, setInterval, clearTimeout, clearInterval
  host.screenshot(path[, i])        PNG of the page, or of instance i; returns {width, height}
  host.screenshot(path, "screen")   PNG of the whole screen: the page at its upper left, the
                                    plug-in's visible windows (snapshot, full screen) over it
                                    by level
  host.pixel(x, y[, i | "screen"])  [r, g, b, a] at (x, y) of the page (or screen), from its upper left
  host.pixels([[x, y], ...][, i])   the same for many points of one picture (null outside it)
  host.click(x, y[, opts])          press and release; opts {instance, clickCount, button, modifiers}
  host.doubleClick(x, y[, opts])    host.mouseDown(x, y[, opts])  host.mouseUp(x, y[, opts])
  host.drag(x1, y1, x2, y2[, opts]) press, opts.steps drags (default 4), release
  host.scroll(x, y, deltaY[, opts]) scroll wheel; opts.deltaX
  host.rightClick(x, y[, opts])     right press and release
                                    With opts.screen the mouse helpers take screen coordinates
                                    (origin upper left) and the event goes to the topmost
                                    visible window under the point, else to the page
  host.windows()                    the plug-in's windows: [{title, x, y, width, height, level,
                                    visible, key}] (frames on the screen, from its upper left)
  host.answerMenu(index | null)     choice for the next context menu (null dismisses it)
  host.menus()                      the context menus shown: [{title, items}]
  host.answerPanel(path | [paths] | null)  answer for the next open or save panel (null cancels)
  host.panelRequests(), host.openRequests() the panels shown (kind, message, name,
                                    allowedFileTypes and flags), the URLs and files opened
  host.wait(ms), host.waitFor(fn, ms)       let timers and callbacks run meanwhile
  host.resize(w, h[, i]), host.instanceInfo(i), host.stats(), host.keepAlive(on), host.gc()
  host.destroy(i)                   destroy instance i (NPP_Destroy) while the page goes on
  host.include(file)                run another script (a path relative to the page's folder)
  host.args                         the --arg values, by name
  host.exit(code)                   end the page with that exit code
  Mouse coordinates are the plug-in's: origin at its upper left corner, y downward.
  While the page runs, pictures are drawn as they arrive (every 33 ms, as a browser displays),
  so a screenshot shows the latest picture without an earlier one.
  A plug-in method that fails (returns false) throws an Error in the script.

The page ends with host.exit(code), when nothing is left to do (no timer set and no callback
pending; host.keepAlive(true) keeps it running), or at --timeout.

exit codes: 0 done, 1 script error, 2 usage, 3 the plug-in cannot be loaded or refused an
            instance, 4 time-out; otherwise the code given to host.exit

example (with the virtual camera kestrova-camsim running on this machine):
  function PluginCallBack(code) { console.log("report", code); }
  plugin.Login("127.0.0.1", 88, 88, "admin", "", 0, 0);
  setTimeout(function () { host.screenshot("page.png"); host.exit(0); }, 5000);
saved as page.js and run with:
  kestrova-host page.js --plugin build/release/plugin/libkestrova.so
)";

// Run instead of a page file when --demo is given. It ends itself with host.exit(0), so runPage
// returns 0 when it completes.
const char* const kDemoPage = R"JS(
var info = host.instanceInfo(0);
console.log("kestrova-host demo: " + info.pluginName + " " + info.pluginDescription + ", " + plugins.length + " instance(s)");
var shot = host.screenshot("kestrova-demo.png");
console.log("screenshot kestrova-demo.png: " + shot.width + "x" + shot.height);
host.exit(0);
)JS";

// Prints to stderr and returns the usage exit code, so each caller can return it directly.
int usageError(const std::string& msg) {
    std::fprintf(stderr, "kestrova-host: %s\n(kestrova-host --help tells how to run a page)\n", msg.c_str());
    return kExitUsage;
}

std::string exeDir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so one byte of buf is kept free for it. This works only
    // where /proc/self/exe exists, and a failure or a name without a slash gives ".".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p(buf);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string defaultPlugin() {
    // An empty KESTROVA_PLUGIN is ignored. Next come the three places near the executable, in
    // order, and last the bare name, which dlopen looks up on its search path.
    if (const char* env = std::getenv("KESTROVA_PLUGIN"); env && *env) return env;
    std::string dir = exeDir();
    for (const char* rel : {"/libkestrova.so", "/../plugin/libkestrova.so", "/../lib/libkestrova.so"}) {
        std::string p = dir + rel;
        if (access(p.c_str(), R_OK) == 0) return p;
    }
    return "libkestrova.so";
}

// The whole string must be a decimal number inside the given range. For example, "12x" fails on
// the trailing x, and "17" fails for the range 1 to 16. errno is cleared first so that an overflow
// reported by strtol is seen, and out is left unchanged on every failure.
bool parseInt(const std::string& s, long lo, long hi, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Parses the options, reads the page or the demo, loads the plug-in, creates the instances, runs
// the script and then the page, and shuts the host down. Option errors return before anything is
// loaded.
int hostMain(int argc, char** argv) {
    std::string page, plugin;
    bool demo = false, xdg = false, havePlugin = false;
    long instances = 1, width = 640, height = 480;
    double timeout = 0;
    EmbedAttributes extra;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and advances i past it, so that argument
        // is not parsed again. It returns false when the option comes last.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            // Help returns at once, even if later arguments are invalid.
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "--demo") {
            demo = true;
        } else if (a == "--xdg-open") {
            xdg = true;
        } else if (a == "--plugin") {
            if (!value(&plugin) || plugin.empty()) return usageError("--plugin needs the path of the plug-in library");
            havePlugin = true;
        } else if (a == "--instances") {
            if (!value(&v) || !parseInt(v, 1, 16, &instances)) return usageError("--instances needs a number from 1 to 16");
        } else if (a == "--size") {
            size_t x = 0;
            // Splits at the first x: "640x480" gives 640 and 480, while "640" and "x480" are
            // refused. Each side must lie in 1 to 16384.
            if (!value(&v) || (x = v.find('x')) == std::string::npos || !parseInt(v.substr(0, x), 1, 16384, &width) ||
                !parseInt(v.substr(x + 1), 1, 16384, &height))
                return usageError("--size needs WIDTHxHEIGHT, for example 640x480");
        } else if (a == "--attr") {
            size_t eq = 0;
            // A name is required (eq 0 means "=value"), but the value may be empty, as in "key=".
            if (!value(&v) || (eq = v.find('=')) == std::string::npos || eq == 0)
                return usageError("--attr needs NAME=VALUE");
            extra.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--arg") {
            size_t eq = 0;
            if (!value(&v) || (eq = v.find('=')) == std::string::npos || eq == 0)
                return usageError("--arg needs NAME=VALUE");
            options.pageArgs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--timeout") {
            char* end = nullptr;
            // The comma expression parses first, and then *end catches trailing text. !(timeout >
            // 0) rejects 0, negatives and NaN. For example, "2.5" is accepted, while "5s" and "0"
            // are refused.
            if (!value(&v) || (timeout = std::strtod(v.c_str(), &end), *end) || !(timeout > 0))
                return usageError("--timeout needs a number of seconds above 0");
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (page.empty()) {
            page = a;
        } else {
            return usageError("one page script at a time (got " + page + " and " + a + ")");
        }
    }

    std::string source, name;
    if (demo) {
        // The demo needs an explicit --plugin, even though defaultPlugin could find one.
        if (!havePlugin) {
            std::fprintf(stderr,
                         "kestrova-host: the demo needs the plug-in library (libkestrova.so), which this build "
                         "does not have yet; give its path with --demo --plugin PATH\n");
            return kExitUsage;
        }
        source = kDemoPage;
        name = "demo";
    } else {
        if (page.empty()) return usageError("no page script given");
        // Read in binary mode, so the source reaches the script engine byte for byte.
        std::ifstream in(page, std::ios::binary);
        if (!in) return usageError("cannot read " + page + ": " + std::strerror(errno));
        std::ostringstream ss;
        ss << in.rdbuf();
        source = ss.str();
        name = page;
    }
    // Only used when --plugin was not given, for the page and the demo alike.
    if (!havePlugin) plugin = defaultPlugin();
    // dlopen searches the library path for a bare name; a file of that name here is meant.
    if (plugin.find('/') == std::string::npos && access(plugin.c_str(), F_OK) == 0) plugin = "./" + plugin;
    // Without --xdg-open the plug-in's open requests go to whatever handler kp already has.
    if (xdg) kp::setOpenHandler(kp::xdgOpen);

    Host host(options);
    if (!host.load(plugin)) {
        std::fprintf(stderr, "kestrova-host: %s\n", host.lastError().c_str());
        if (!havePlugin) std::fprintf(stderr, "kestrova-host: give the plug-in's path with --plugin PATH\n");
        return kExitPluginError;
    }
    for (long i = 0; i < instances; ++i) {
        EmbedAttributes attrs;
        bool named = false;
        // If the user gives a name attribute, no automatic name is added, so every instance gets
        // the user's name. Without one, --instances 3 gives the names "0", "1" and "2".
        for (auto& kv : extra) named |= kv.first == "name";
        if (!named) attrs.emplace_back("name", std::to_string(i));
        // The automatic name comes first, followed by the extra attributes in the order given.
        attrs.insert(attrs.end(), extra.begin(), extra.end());
        // The first instance the plug-in refuses stops the run with the plug-in error code.
        if (host.createInstance(attrs, static_cast<int>(width), static_cast<int>(height)) < 0) {
            std::fprintf(stderr, "kestrova-host: %s\n", host.lastError().c_str());
            return kExitPluginError;
        }
    }
    int code;
    // A failing script gives the script error code unless it had already asked to exit. In that
    // case, as after a successful script, runPage runs the page and returns the exit code.
    if (!host.runScript(source, name) && !host.exitRequested())
        code = kExitScriptError;
    else
        code = host.runPage(timeout);
    // Shutdown runs on both paths before the code is returned.
    host.shutdown();
    return code;
}

}  // namespace host
}  // namespace kestrova
