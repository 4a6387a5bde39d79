// kestrova-camsim: the virtual camera as a program, on 127.0.0.1 only.
//   kestrova-camsim [--http-port N] [--https-port N] [--swflag ROW] [--user U] [--password P]
//                   [--port N [--video FILE.h264]] [--search-port N]
#include "Camera.h"
#include "legacy/LegacyCamera.h"
#include "media/Pictures.h"

#include <atomic>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the options to standard error, ending with the names of every software-flag row that
// --swflag accepts; main calls it for any bad or incomplete argument and then exits with status 2.
void Usage() {
    std::fprintf(stderr,
                 "usage: kestrova-camsim [--http-port N] [--https-port N] [--swflag ROW] [--user U] [--password P]\n"
                 "                       [--port N [--video FILE.h264]] [--search-port N]\n"
                 "  --port N         the binary protocol (control and media, TCP and UDT) on port N (0: any)\n"
                 "  --video FILE     H.264 elementary stream looped as the live picture (default: a test\n"
                 "                   pattern made with ffmpeg at start)\n"
                 "  --search-port N  answer LAN search requests on 127.0.0.1:N\n"
                 "  --legacy-port N  the legacy MJPEG family (control, media, credential page) on port N (0: any)\n"
                 "  --snapshot FILE  the JPEG the camera answers \"snapPicture\" with (default: a test picture)\n"
                 "  --quadrants WxH  the live picture: four quadrants of known colours (red, green / blue, white)\n"
                 "  --pages DIR      the camera's web pages (default: the source tree's pages/)\n"
                 "  --fps N          live frames a second (default 25)\n"
                 "  --frame-log FILE a line per live frame sent: time in ms after its last byte, size, hash\n"
                 "commands on standard input, one per line (\"help\" lists them)\n"
                 "  ROW: ");
    for (camsim::SwFlagRow row : camsim::kAllSwFlagRows) std::fprintf(stderr, "%s ", camsim::SwFlagRowName(row));
    std::fprintf(stderr, "\n");
}

// Accepts only a whole decimal number from 0 to 65535: "8080x" fails because strtol stops at the
// 'x', and "70000" fails the range check. 0 asks for any free port.
bool ParsePort(const char* text, unsigned short* port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < 0 || v > 65535) return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

// The text "help" prints; Command below carries out each of these verbs.
const char* const kCommands =
    "event ID [HEX]      send control event ID with the payload bytes HEX (default: a pattern of its size)\n"
    "stall / resume      stop sending media frames on the open connections / send again on new ones\n"
    "close               close the newest control connection\n"
    "cgi CMD ignore      never answer the CGI command CMD\n"
    "cgi CMD answer [MS] answer CMD again (after MS milliseconds)\n"
    "snapshot            send the snapshot picture as event 116\n"
    "status              print the connections and logins seen\n"
    "talk                print the talk packets received and how many differ from each other\n"
    "quit                stop the camera\n";

// Reads two characters at a time, so "0a1" yields the single byte 0x0a and the odd trailing digit
// is dropped.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// One command line; false for "quit".
bool Command(camsim::VirtualCamera& camera, const std::string& snapshot, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return true;
    bool ok = true;
    if (verb == "quit") return false;
    if (verb == "help") {
        std::fputs(kCommands, stdout);
    } else if (verb == "event") {
        int id = 0;
        std::string hex;
        in >> id >> hex;
        // The event id must be positive. Without hex digits the control side picks the payload
        // itself; with them, FromHex turns the digits into the payload bytes.
        ok = id > 0 && (hex.empty() ? camera.control().sendEvent(id) : camera.control().sendPayload(id, FromHex(hex)));
    } else if (verb == "stall") {
        // Fault frame 0 makes the next video frame on every open connection hit the Stall check,
        // since any frame count is at least 0. Such a connection stays stalled after "resume";
        // only connections opened later send again.
        camera.media().setFault(camsim::MediaFault::Stall, 0);
    } else if (verb == "resume") {
        camera.media().setFault(camsim::MediaFault::None, 0);
    } else if (verb == "close") {
        ok = camera.control().closeCurrent();
    } else if (verb == "cgi") {
        std::string cmd, how;
        int delay = 0;
        in >> cmd >> how >> delay;
        ok = !cmd.empty() && (how == "ignore" || how == "answer");
        if (ok) camera.control().setCgiAnswer(cmd, "<CGI_Result><result>0</result></CGI_Result>", delay, how == "answer");
    } else if (verb == "snapshot") {
        ok = !snapshot.empty() && camera.control().sendSnapshot(snapshot);
    } else if (verb == "talk") {
        // Prints the number of talk packets received and how many of them are distinct byte
        // strings.
        std::vector<std::string> packets = camera.media().talkPackets();
        std::set<std::string> distinct(packets.begin(), packets.end());
        std::printf("talk %zu %zu\n", packets.size(), distinct.size());
    } else if (verb == "status") {
        std::printf("connections %d logins %zu\n", camera.device().connectionCount(), camera.control().logins().size());
    } else {
        ok = false;
    }
    std::printf("%s %s\n", ok ? "ok" : "error", verb.c_str());
    std::fflush(stdout);
    return true;
}

// A test picture for the snapshot command.
std::string MakeSnapshot() {
    // Makes one 640x360 frame with ffmpeg in a fresh temporary directory, reads it, then removes
    // the file and the directory. It returns an empty string if the directory or ffmpeg fails, and
    // the "snapshot" command then answers with an error.
    char dir[] = "/tmp/kestrova-camsim-XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    std::string file = std::string(dir) + "/snap.jpg";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360 -frames:v 1 " + file;
    std::string bytes = std::system(cmd.c_str()) == 0 ? camsim::ReadWholeFile(file) : std::string();
    std::remove(file.c_str());
    std::remove(dir);
    return bytes;
}

// A few seconds of test pattern, one key frame a second, for cameras started without a video.
std::string MakeTestPattern() {
    // Four seconds at 25 fps with -g 25 gives a key frame every second, and -bf 0 means no
    // B-frames. It returns the file's path and leaves the file in place; main reads it and then
    // removes the file and its directory.
    char dir[] = "/tmp/kestrova-camsim-XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    std::string file = std::string(dir) + "/live.h264";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 4 "
                      "-c:v libx264 -profile:v main -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + file;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return file;
}


}  // namespace

// Parses the options, blocks the stop signals, and builds the live picture for the binary
// protocol. It then starts the camera and the optional legacy camera, prints the bound ports,
// reads commands on a detached thread, and waits for SIGINT or SIGTERM.
int main(int argc, char** argv) {
    camsim::CameraOptions options;
    std::string video, snapshotFile;
    bool legacy = false;
    unsigned short legacyPort = 0;
    int quadW = 0, quadH = 0;
#ifdef KESTROVA_PAGES_DIR
    options.web.pagesDir = KESTROVA_PAGES_DIR;
#endif
    // Every option takes a value, so i advances by two each time round. An option given last, with
    // nothing after it, fails with the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (a == "--http-port" && ok) {
            ok = ParsePort(value, &options.httpPort);
        } else if (a == "--https-port" && ok) {
            // Giving a port also switches that service on; --port and --search-port work the same
            // way.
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
        } else if (a == "--legacy-port" && ok) {
            legacy = true;
            ok = ParsePort(value, &legacyPort);
        } else if (a == "--snapshot" && ok) {
            snapshotFile = value;
        } else if (a == "--quadrants" && ok) {
            // Each side must be even and between 16 and 4096, e.g. "640x360".
            ok = std::sscanf(value, "%dx%d", &quadW, &quadH) == 2 && quadW >= 16 && quadH >= 16 && quadW <= 4096 &&
                 quadH <= 4096 && quadW % 2 == 0 && quadH % 2 == 0;
        } else if (a == "--frame-log" && ok) {
            options.media.frameLog = value;
        } else if (a == "--fps" && ok) {
            // atoi gives 0 for text that is not a number, and the 1..60 range check rejects it.
            options.media.liveFps = std::atoi(value);
            ok = options.media.liveFps >= 1 && options.media.liveFps <= 60;
        } else if (a == "--pages" && ok) {
            options.web.pagesDir = value;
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
    // The mask is set before any thread starts, so every thread created later inherits it and
    // SIGINT/SIGTERM can reach only the sigwait below. With SIGPIPE ignored, writing to a socket
    // the peer closed returns an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Live frames and the SD recording are needed only by the binary protocol.
    if (options.binary) {
        std::string generated;
        // --quadrants takes precedence over --video, and its working directory is removed as soon
        // as the frames are made.
        if (quadW) {
            char dir[] = "/tmp/kestrova-camsim-XXXXXX";
            if (mkdtemp(dir)) {
                options.media.liveFrames = camsim::QuadrantH264(quadW, quadH, 100, dir);
                std::system(("rm -rf " + std::string(dir)).c_str());
            }
        } else {
            // Only a pattern generated here is recorded in "generated", so a user's --video file
            // is never removed.
            if (video.empty()) video = generated = MakeTestPattern();
            options.media.liveFrames = camsim::SplitAccessUnits(camsim::ReadWholeFile(video));
        }
        if (!generated.empty()) {
            std::remove(generated.c_str());
            // The directory is the path up to its last '/'.
            std::remove(generated.substr(0, generated.rfind('/')).c_str());
        }
        if (options.media.liveFrames.empty()) {
            std::fprintf(stderr, "kestrova-camsim: no H.264 frames for the live picture (%s)\n",
                         video.empty() ? "ffmpeg could not make a test pattern" : video.c_str());
            return 1;
        }
        // The camera may run for hours, so sent frames are counted but not kept.
        options.media.keepSent = false;
        // The SD card holds one recording made of the live picture, "sd/rec.avi", 30 s long.
        camsim::Recording rec;
        // At 25 fps, 750 frames make the 30 s. With loop on, length() is totalFrames, so the live
        // frames repeat until 750 have gone out. audioEvery 3 puts a sound frame after every third
        // video frame; with rec.audio empty, that frame is the tone. A speedup of 1 plays in real
        // time.
        rec.frames = options.media.liveFrames;
        rec.fps = 25;
        rec.totalFrames = 750;
        rec.loop = true;
        rec.audioEvery = 3;
        options.media.recordings["sd/rec.avi"] = rec;
        options.media.playbackSpeedup = 1;
    }
    // The snapshot is read once. The binary control, the legacy camera and the command thread all
    // use this same string.
    const std::string snapshot = snapshotFile.empty() ? MakeSnapshot() : camsim::ReadWholeFile(snapshotFile);
    camsim::VirtualCamera camera(options);
    if (!camera.Start()) {
        std::fprintf(stderr, "kestrova-camsim: cannot listen on the requested ports\n");
        return 1;
    }
    std::unique_ptr<camsim::LegacyCamera> legacyCamera;
    if (legacy) {
        camsim::LegacyConfig lc;
        lc.user = options.web.user;
        lc.password = options.web.password;
        // The legacy camera gets a JPEG list only when a snapshot exists.
        if (!snapshot.empty()) lc.jpegs = {snapshot};
        lc.keepSent = false;
        legacyCamera = std::make_unique<camsim::LegacyCamera>(lc);
        if (!legacyCamera->start(legacyPort)) {
            std::fprintf(stderr, "kestrova-camsim: cannot listen on the legacy port\n");
            return 1;
        }
    }
    if (options.binary && !snapshot.empty()) camera.control().setSnapshotJpeg(snapshot);
    std::printf("http 127.0.0.1:%u\n", camera.web().httpPort());
    if (legacyCamera) std::printf("legacy 127.0.0.1:%u\n", legacyCamera->port());
    if (options.https) std::printf("https 127.0.0.1:%u\n", camera.web().httpsPort());
    if (options.binary) std::printf("binary 127.0.0.1:%u\n", camera.device().port());
    if (options.search) std::printf("search 127.0.0.1:%u\n", camera.search().port());
    std::printf("swflag %s\n", camsim::SwFlagRowName(options.web.swFlag));
    std::fflush(stdout);
    // Commands on standard input; its end leaves the camera running until a stop signal.
    std::thread commands([&camera, &snapshot] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!Command(camera, snapshot, line)) {
                // "quit" raises SIGTERM so that the sigwait in main wakes and takes the same path
                // as an outside stop.
                kill(getpid(), SIGTERM);
                return;
            }
        }
    });
    commands.detach();
    int sig = 0;
    sigwait(&stop, &sig);
    if (legacyCamera) legacyCamera->stop();
    camera.Stop();
    // _Exit runs no destructors or atexit handlers and skips the stdio flush. Every earlier print
    // has already flushed its output.
    std::_Exit(0);  // the command reader may still be blocked on standard input
    return 0;
}
