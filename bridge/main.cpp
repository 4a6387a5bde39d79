// kestrova-bridge --camera http://ADDRESS:PORT [--port N] [--plugin PATH] [--downloads DIR]
// Hosts the plug-in for one camera's pages and prints the one URL to open in a browser.
#include "plugin_side.h"
#include "server.h"

#include <kp/run_loop.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kestrova {
namespace bridge {
// Its text is handed to the server as server.script before the server starts.
const std::string& pageScript();
}
}  // namespace kestrova

namespace {

const char* const kUsage =
    "usage: kestrova-bridge --camera http://ADDRESS:PORT [options]\n"
    "\n"
    "Serves the camera's web pages on 127.0.0.1 with the Kestrova plug-in working in them, for a\n"
    "browser without plug-ins. Prints the one URL to open (it works once: it sets the session).\n"
    "\n"
    "options:\n"
    "  --camera URL       the camera's web interface, http://ADDRESS:PORT (the only place requests go)\n"
    "  --port N           listen on 127.0.0.1:N (default: a free port)\n"
    "  --plugin PATH      the plug-in library (default: $KESTROVA_PLUGIN, else libkestrova.so beside\n"
    "                     this program, in ../plugin or ../lib)\n"
    "  --downloads DIR    where files the plug-in saves go before the browser downloads them\n"
    "                     (default: a new folder under $TMPDIR or /tmp)\n"
    "  --bundle DIR       the plug-in's bundle folder (its config.ini with the record folder);\n"
    "                     sets KESTROVA_BUNDLE_DIR\n"
    "  -h, --help         this text\n";

bool parseCamera(const std::string& url, std::string* host, unsigned short* port) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
    size_t colon = rest.rfind(':');
    *port = 80;
    if (colon != std::string::npos) {
        char* end = nullptr;
        long p = std::strtol(rest.c_str() + colon + 1, &end, 10);
        if (!end || *end || p < 1 || p > 65535) return false;
        *port = static_cast<unsigned short>(p);
        rest = rest.substr(0, colon);
    }
    for (char c : rest)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    *host = rest;
    return !rest.empty();
}

// Reads the /proc/self/exe link, a Linux path; readlink does not terminate the buffer, hence the
// size minus one and the explicit zero. Gives "." when the link cannot be read.
std::string programDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// A non-empty KESTROVA_PLUGIN is used as given; next comes the first readable candidate beside the
// program, then in ../plugin, then in ../lib; last, the bare file name.
std::string findPlugin() {
    if (const char* e = std::getenv("KESTROVA_PLUGIN"); e && *e) return e;
    std::string dir = programDir();
    for (const char* rel : {"/libkestrova.so", "/../plugin/libkestrova.so", "/../lib/libkestrova.so"}) {
        std::string p = dir + rel;
        if (access(p.c_str(), R_OK) == 0) return p;
    }
    return "libkestrova.so";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova::bridge;
    ServerConfig server;
    PluginSettings plugin;
    bool haveCamera = false;
    // -h or --help prints the usage and exits 0 as soon as it is reached; every other argument
    // must have a value after it, checked before its name, so an unknown option given last reports
    // a missing value.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!v) {
            std::fprintf(stderr, "kestrova-bridge: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        ++i;
        if (a == "--camera") {
            if (!parseCamera(v, &server.cameraHost, &server.cameraPort)) {
                std::fprintf(stderr, "kestrova-bridge: --camera takes http://ADDRESS:PORT, not %s\n", v);
                return 2;
            }
            haveCamera = true;
        } else if (a == "--port") {
            char* end = nullptr;
            long p = std::strtol(v, &end, 10);
            // Unlike the camera's port, 0 is accepted here.
            if (!end || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "kestrova-bridge: bad port %s\n", v);
                return 2;
            }
            server.port = static_cast<unsigned short>(p);
        } else if (a == "--plugin") {
            plugin.pluginPath = v;
        } else if (a == "--downloads") {
            plugin.downloadDir = v;
        } else if (a == "--bundle") {
            // Overwrite is 1, so --bundle replaces a KESTROVA_BUNDLE_DIR inherited from the
            // environment.
            setenv("KESTROVA_BUNDLE_DIR", v, 1);
        } else {
            std::fprintf(stderr, "kestrova-bridge: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (!haveCamera) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (plugin.pluginPath.empty()) plugin.pluginPath = findPlugin();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access; when it
    // fails, downloadDir stays empty.
    if (plugin.downloadDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-bridge-XXXXXX";
        if (mkdtemp(&templ[0])) plugin.downloadDir = templ;
    } else {
        // A given folder is created with mode 0700 when missing; any error, including that it
        // already exists, is ignored.
        mkdir(plugin.downloadDir.c_str(), 0700);
    }

    // Stop signals reach the one thread that waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the thread below starts, so threads created from here on inherit the mask.
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    PluginSide side(plugin);
    std::string error;
    // Exit codes: 2 for bad arguments, 3 when the plug-in does not load, 1 when the server does
    // not start (after the plug-in side is shut down).
    if (!side.load(&error)) {
        std::fprintf(stderr, "kestrova-bridge: %s\n", error.c_str());
        return 3;
    }
    server.script = pageScript();
    Server web(server, &side);
    if (!web.start(&error)) {
        std::fprintf(stderr, "kestrova-bridge: %s\n", error.c_str());
        side.shutdown();
        return 1;
    }
    std::fprintf(stderr, "kestrova-bridge: camera http://%s:%u, plug-in %s, downloads in %s\n",
                 server.cameraHost.c_str(), server.cameraPort, plugin.pluginPath.c_str(), plugin.downloadDir.c_str());
    // Only the entry URL goes to stdout, flushed at once so that a program reading the pipe gets
    // it while the bridge keeps running; all other messages go to stderr.
    std::printf("%s\n", web.entryUrl().c_str());
    std::fflush(stdout);

    // The waiter only stops the main run loop; run() then returns on the main thread, where the
    // shutdown steps run. It is detached because sigwait may not return before the process exits.
    std::thread waiter([&stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        kp::RunLoop::main().stop();
    });
    waiter.detach();
    kp::RunLoop::main().run();
    web.stop();
    // Work the network thread handed over and that has not run yet holds its sessions: run it
    // now (its answers are dropped), so they go while the network's sockets still can.
    kp::RunLoop::main().runOnce();
    // The plug-in side shuts down last, after the server has stopped and the queued work has had
    // its pass.
    side.shutdown();
    return 0;
}
