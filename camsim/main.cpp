// kestrova-camsim: the virtual camera as a program, on 127.0.0.1 only.
//   kestrova-camsim [--http-port N] [--https-port N] [--swflag ROW] [--user U] [--password P]
#include "Camera.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: kestrova-camsim [--http-port N] [--https-port N] [--swflag ROW] [--user U] [--password P]\n"
                 "  ROW: ");
    for (camsim::SwFlagRow row : camsim::kAllSwFlagRows) std::fprintf(stderr, "%s ", camsim::SwFlagRowName(row));
    std::fprintf(stderr, "\n");
}

bool ParsePort(const char* text, unsigned short* port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < 0 || v > 65535) return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    camsim::CameraOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (a == "--http-port" && ok) {
            ok = ParsePort(value, &options.httpPort);
        } else if (a == "--https-port" && ok) {
            options.https = true;
            ok = ParsePort(value, &options.httpsPort);
        } else if (a == "--swflag" && ok) {
            ok = camsim::ParseSwFlagRow(value, &options.web.swFlag);
        } else if (a == "--user" && ok) {
            options.web.user = value;
        } else if (a == "--password" && ok) {
            options.web.password = value;
        } else {
            ok = false;
        }
        if (!ok) {
            Usage();
            return 2;
        }
        ++i;
    }

    // Wait for a stop signal in this thread only; every other thread has it blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    camsim::VirtualCamera camera(options);
    if (!camera.Start()) {
        std::fprintf(stderr, "kestrova-camsim: cannot listen on the requested ports\n");
        return 1;
    }
    std::printf("http 127.0.0.1:%u\n", camera.web().httpPort());
    if (options.https) std::printf("https 127.0.0.1:%u\n", camera.web().httpsPort());
    std::printf("swflag %s\n", camsim::SwFlagRowName(options.web.swFlag));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    camera.Stop();
    return 0;
}
