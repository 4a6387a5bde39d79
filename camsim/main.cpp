// kestrova-camsim: the virtual camera as a program, on 127.0.0.1 only.
//   kestrova-camsim [--http-port N] [--https-port N] [--swflag ROW] [--user U] [--password P]
//                   [--port N [--video FILE.h264]] [--search-port N]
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
                 "                       [--port N [--video FILE.h264]] [--search-port N]\n"
                 "  --port N         the binary protocol (control and media, TCP and UDT) on port N (0: any)\n"
                 "  --video FILE     H.264 elementary stream looped as the live picture (default: a test\n"
                 "                   pattern made with ffmpeg at start)\n"
                 "  --search-port N  answer LAN search requests on 127.0.0.1:N\n"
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

// A few seconds of test pattern, one key frame a second, for cameras started without a video.
std::string MakeTestPattern() {
    char dir[] = "/tmp/kestrova-camsim-XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    std::string file = std::string(dir) + "/live.h264";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 4 "
                      "-c:v libx264 -profile:v main -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + file;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return file;
}

std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    camsim::CameraOptions options;
    std::string video;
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
        } else if (a == "--port" && ok) {
            options.binary = true;
            ok = ParsePort(value, &options.binaryPort);
        } else if (a == "--video" && ok) {
            video = value;
        } else if (a == "--search-port" && ok) {
            options.search = true;
            ok = ParsePort(value, &options.searchPort);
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

    if (options.binary) {
        std::string generated;
        if (video.empty()) video = generated = MakeTestPattern();
        options.media.liveFrames = camsim::SplitAccessUnits(ReadFile(video));
        if (!generated.empty()) {
            std::remove(generated.c_str());
            std::remove(generated.substr(0, generated.rfind('/')).c_str());
        }
        if (options.media.liveFrames.empty()) {
            std::fprintf(stderr, "kestrova-camsim: no H.264 frames for the live picture (%s)\n",
                         video.empty() ? "ffmpeg could not make a test pattern" : video.c_str());
            return 1;
        }
        options.media.keepSent = false;
    }
    camsim::VirtualCamera camera(options);
    if (!camera.Start()) {
        std::fprintf(stderr, "kestrova-camsim: cannot listen on the requested ports\n");
        return 1;
    }
    std::printf("http 127.0.0.1:%u\n", camera.web().httpPort());
    if (options.https) std::printf("https 127.0.0.1:%u\n", camera.web().httpsPort());
    if (options.binary) std::printf("binary 127.0.0.1:%u\n", camera.device().port());
    if (options.search) std::printf("search 127.0.0.1:%u\n", camera.search().port());
    std::printf("swflag %s\n", camsim::SwFlagRowName(options.web.swFlag));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    camera.Stop();
    return 0;
}
