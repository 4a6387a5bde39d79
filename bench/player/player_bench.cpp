// The channel player's measurements, one program (compare ratios; absolute numbers depend on the
// machine):
// 1. The frame path per picture (decode under the process-wide lock, then the upload into a displayed
//    renderer) against the decoder alone and against `ffmpeg -threads 1 -f null` on the same stream,
//    at 720p25 and 1080p25.
// 2. Nine channels at once from a virtual camera in another process, at 640x360@25 and 1280x720@25,
//    with and without the decode lock: pictures per second per channel, frame-arrival-to-upload
//    latency (median, p99), CPU of this process, memory per channel.
// 3. Open-to-first-picture against the camera's first key frame; listen and talk latency.
#include "media/media_harness.h"

#include "media/playCtrl.h"
#include "media/VXOutputAudio.h"
#include "view/Display.h"
#include "view/PlayView.h"

#include <kestrova/g726.h>
#include <kestrova/vldecoder.h>
#include <kp/compositor.h>
#include <kp/run_loop.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

using namespace kestrova::plugin;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Nearest rank on a sorted copy, with the index rounding p*(n-1). For n=10, p=0.5 gives index 5
// and p=0.9 gives index 8. An empty input gives T(), zero for numbers.
template <typename T>
T percentile(std::vector<T> v, double p) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Runs the main run loop for ms milliseconds.
void pumpFor(int ms) { kp::RunLoop::main().runFor(std::chrono::milliseconds(ms)); }

// A camera stream of moving test pictures, as a camera's encoder would make it.
std::vector<std::string> stream(const TempDir& dir, int w, int h, int frames, std::string* file) {
    std::string name = dir.file("s" + std::to_string(w) + "x" + std::to_string(h) + ".h264");
    // testsrc2 at 25 fps, key frame every 50 frames, no B-frames, headers repeated, one encoder
    // thread, with stderr folded into the command's output.
    RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
               std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
               " -c:v libx264 -preset veryfast -profile:v main -threads 1 -g 50 -bf 0 -x264-params repeat-headers=1"
               " -pix_fmt yuv420p -f h264 " + name + " 2>&1");
    if (file) *file = name;
    // When file is non-null it receives the path, so ffmpeg can read the stream again.
    return camsim::SplitAccessUnits(ReadFile(name));
}

// ---- the controller's part, as small as the player needs ----

struct Channel {
    // One player attached to its own root layer, sized to the channel.
    std::shared_ptr<kp::Layer> root;
    std::shared_ptr<playCtrl> player;
    std::atomic<bool> selected{true};
    // The player is opened with a pointer to this copy, so the Channel must stay alive and in
    // place while the player is open.
    tagCtrlThreadParam param{};

    Channel(const tagCtrlThreadParam& p, int w, int h) : param(p) {
        root = kp::Layer::make();
        root->setFrame(kp::Rect(0, 0, w, h));
        player = playCtrl::create();
        player->setSelectPoint(&selected);
        player->SetSuperLayer(root);
        player->setMAvNetType(4);
        player->setMCanOpen(true);
    }
    // Members are destroyed in reverse order, which would free selected before player. The
    // explicit reset destroys the player first, while the pointer it was given is still valid.
    ~Channel() { player.reset(); }
    // Waits for the first picture and composites once, which gives the renderer its context.
    bool display(int ms) {
        auto view = player->mlayer();
        // Runs the loop until the view holds something and a picture has been decoded, or until ms
        // passes. It composites only on success.
        bool ok = kp::RunLoop::main().runUntil([&] { return !view->isClear() && player->decodedPictures() > 0; },
                                               std::chrono::milliseconds(ms));
        if (ok) kp::composite(root);
        return ok;
    }
};

// Parameters for a camera on this host at port, with a free port as the web port.
tagCtrlThreadParam paramFor(unsigned short port) {
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    p.port = port;
    std::strcpy(p.userName, "admin");
    p.accessMode = 1;
    p.webPort = UnusedPort();
    return p;
}

// ---- 1. the frame path per picture ----

void framePath(const TempDir& dir, int w, int h) {
    std::string file;
    auto units = stream(dir, w, h, 100, &file);
    if (units.empty()) {
        printf("  %dx%d: ffmpeg made no stream\n", w, h);
        return;
    }
    // The player's frame path: a session to an idle camera gives it its decoder; frames are handed in
    // as the session's thread would.
    Camera cam(false);
    Channel ch(cam.param, w, h);
    ch.player->Open(nullptr, &ch.param);
    FRAME_HEAD f{};
    f.type = FRAME_TYPE_VIDEO;
    f.frameRate = 25;
    // Points the reused FRAME_HEAD at the unit's bytes, so the string must outlive the call;
    // keyFrame comes from IsKeyUnit.
    auto feed = [&](const std::string& u) {
        f.frame = reinterpret_cast<unsigned char*>(const_cast<char*>(u.data()));
        f.length = static_cast<uint32_t>(u.size());
        f.keyFrame = camsim::IsKeyUnit(u);
        ch.player->vlframeCall(FRAME_TYPE_VIDEO, &f, static_cast<int>(u.size()));
    };
    for (auto& u : units) feed(u);  // first pass: sizes known, view shown
    ch.display(2000);
    // Three more units after display show whether the displayed renderer now holds a picture; if
    // not, the line reports NO CONTEXT.
    for (int i = 0; i < 3; ++i) feed(units[static_cast<size_t>(i)]);
    bool uploading = ch.player->mlayer()->_display()->hasPicture();

    VL_DECODER_HANDLE dec = VL_Create_Decoder();
    VL_Register_Decoder(dec, DEC_TYPE_H264, nullptr, nullptr);
    // Five rounds of each, interleaved; the best round of each counts (the machine is shared).
    double decoderMs = 1e9, pathMs = 1e9, ffmpegMs = 1e9;
    // Each round times the decoder alone, then the player path on the same units, then one ffmpeg
    // run by its rtime. The smallest per-picture time of each is kept.
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        int pics = 0;
        for (auto& u : units) pics += VL_GetYUV420Data(dec, u.data(), static_cast<int>(u.size())) != nullptr;
        // Divides by the pictures actually returned, at least 1, e.g. 250 ms for 100 pictures
        // gives 2.5 ms.
        decoderMs = std::min(decoderMs, seconds(t0, Clock::now()) * 1000 / std::max(1, pics));

        uint64_t before = ch.player->decodedPictures();
        t0 = Clock::now();
        for (auto& u : units) feed(u);
        // Per picture by the player's own decode-count difference, at least 1.
        pathMs = std::min(pathMs, seconds(t0, Clock::now()) * 1000 /
                                      static_cast<double>(std::max<uint64_t>(1, ch.player->decodedPictures() - before)));
        // One turn of the run loop between rounds lets work queued on the main thread run.
        kp::RunLoop::main().runOnce();

        std::string out = RunCommand("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -f h264 -i " + file +
                                     " -f null - 2>&1");
        size_t at = out.find("rtime=");
        // atof reads the seconds after "rtime=" and stops at the unit letter. This time is divided
        // by units, not pictures, and ffmpegMs stays 1e9 if rtime never appears.
        if (at != std::string::npos)
            ffmpegMs = std::min(ffmpegMs, atof(out.c_str() + at + 6) * 1000 / static_cast<double>(units.size()));
    }
    VL_Release_Decoder(dec);
    ch.player->Close();

    printf("  %4dx%-4d  decoder alone %6.2f ms  frame path (decode under lock + upload%s) %6.2f ms  "
           "ffmpeg -threads 1 %6.2f ms  | path/decoder %.2f  decoder/ffmpeg %.2f  (best of 5 rounds of %d)\n",
           w, h, decoderMs, uploading ? "" : ", NO CONTEXT", pathMs, ffmpegMs, pathMs / decoderMs,
           decoderMs / ffmpegMs, static_cast<int>(units.size()));
}

// ---- 2. nine channels ----

// A virtual camera in a child process streaming units at 25 fps to every connection; returns its
// port (0 on failure). The child ends when the pipe closes.
unsigned short cameraProcess(const std::vector<std::string>& units, pid_t* pid, int* keep) {
    // portPipe carries the child's listening port back. Nothing is written to lifePipe, so the
    // child's read returns 0 once the parent closes keep, and the child then exits.
    int portPipe[2], lifePipe[2];
    if (pipe(portPipe) || pipe(lifePipe)) return 0;
    pid_t child = fork();
    if (child == 0) {
        close(portPipe[0]);
        close(lifePipe[1]);
        auto state = std::make_shared<camsim::MediaState>();
        camsim::MediaConfig c;
        c.liveFrames = units;
        c.liveFps = 25;
        c.keepSent = false;
        state->setConfig(c);
        camsim::DeviceServer server;
        server.setRoleFactory(camsim::MediaRoleFactory(state));
        // Port 0 asks for any free port; the parent also gets 0 when start fails.
        unsigned short port = server.start(0, false) ? server.port() : 0;
        // _exit leaves without running the exit handlers and static destructors the child
        // inherited through fork.
        if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
        char b;
        while (read(lifePipe[0], &b, 1) > 0) {
        }
        _exit(0);
    }
    close(portPipe[1]);
    close(lifePipe[0]);
    unsigned short port = 0;
    // A short read, e.g. when the child ended before writing, gives port 0.
    if (read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
    close(portPipe[0]);
    *pid = child;
    *keep = lifePipe[1];
    return port;
}

// Resident size in KiB from the VmRSS line. It returns 0 when the file cannot be opened or has no
// such line.
long rssKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    if (f) fclose(f);
    return kb;
}

// User plus system CPU time of this process, across all its threads, in seconds.
double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void nineChannels(const char* label, unsigned short port, bool decodeLock, int measureSeconds) {
    // Sets the process-wide decode lock for this measurement; it is switched back on at the end.
    playCtrl::setDecodeLockForMeasurement(decodeLock);
    // Returns freed heap to the system first, so the RSS difference reflects the nine channels.
    malloc_trim(0);
    long rss0 = rssKiB();
    std::vector<std::unique_ptr<Channel>> chans;
    for (int i = 0; i < 9; ++i) chans.push_back(std::make_unique<Channel>(paramFor(port), 640, 360));
    for (auto& c : chans) c->player->Open(nullptr, &c->param);
    // Waits up to 10 s per channel in turn. A channel that shows no picture still takes part in
    // the figures.
    for (auto& c : chans) c->display(10000);
    pumpFor(2000);  // warm-up
    // Memory after warm-up; the per-channel figure is (rss1 - rss0) / 9.
    long rss1 = rssKiB();
    std::vector<uint64_t> start;
    for (auto& c : chans) {
        // Drains latencies gathered before the measurement, turns measuring on, and records each
        // decode count as a baseline.
        c->player->takeFrameLatencies();
        c->player->setMeasureFrames(true);
        start.push_back(c->player->decodedPictures());
    }
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    pumpFor(measureSeconds * 1000);
    double wall = seconds(t0, Clock::now());
    double cpu = cpuSeconds() - cpu0;
    std::vector<double> fps;
    std::vector<int64_t> lat;
    for (size_t i = 0; i < chans.size(); ++i) {
        // E.g. 250 pictures in 10.0 s of wall time is 25 per second, the camera's rate.
        fps.push_back(static_cast<double>(chans[i]->player->decodedPictures() - start[i]) / wall);
        auto l = chans[i]->player->takeFrameLatencies();
        lat.insert(lat.end(), l.begin(), l.end());
    }
    double minFps = *std::min_element(fps.begin(), fps.end()), maxFps = *std::max_element(fps.begin(), fps.end());
    double sum = 0;
    for (double v : fps) sum += v;
    // Latencies are divided by 1e6 to print as ms. CPU is a share of one core, e.g. 4 s of CPU
    // over 10 s of wall time prints 40%.
    printf("  %-9s lock %-3s  pictures/s per channel: mean %5.2f min %5.2f max %5.2f (camera 25)  "
           "arrival->upload median %6.2f ms p99 %6.2f ms  CPU %5.1f%% of one core  memory %5.1f MiB/channel\n",
           label, decodeLock ? "on" : "off", sum / 9, minFps, maxFps, percentile(lat, 0.5) / 1e6,
           percentile(lat, 0.99) / 1e6, cpu / wall * 100, static_cast<double>(rss1 - rss0) / 1024 / 9);
    // The channels are removed before the lock setting is restored; the short pump lets work
    // queued by their teardown run.
    chans.clear();
    pumpFor(100);
    playCtrl::setDecodeLockForMeasurement(true);
}

// ---- 3. latencies ----

void openToFirstPicture(const std::vector<std::string>& units) {
    Camera cam(false);
    cam.configure([&](camsim::MediaConfig& c) { c.liveFrames = units; });
    std::vector<double> toKey, toPicture, keyToPicture;
    for (int i = 0; i < 10; ++i) {
        // Clearing the sent list each round makes sent[0] this open's first frame.
        cam.state->clearSent();
        Channel ch(cam.param, 640, 360);
        int64_t t0 = nowUs();
        ch.player->Open(nullptr, &ch.param);
        // Polls for up to 10 s, turning the run loop with 0.2 ms sleeps between turns.
        while (ch.player->decodedPictures() == 0 && nowUs() - t0 < 10000000) {
            kp::RunLoop::main().runOnce();
            usleep(200);
        }
        int64_t tPic = nowUs();
        auto sent = cam.state->sent();
        // A round with nothing sent or no picture is dropped from all three lists.
        if (sent.empty() || ch.player->decodedPictures() == 0) continue;
        // All three are in ms: open to first frame sent, open to picture, and first frame sent to
        // picture.
        toKey.push_back((sent[0].sentUs - t0) / 1000.0);
        toPicture.push_back((tPic - t0) / 1000.0);
        keyToPicture.push_back((tPic - sent[0].sentUs) / 1000.0);
        ch.player->Close();
    }
    printf("  open -> camera's first key frame sent: median %6.1f ms;  open -> first picture decoded: median %6.1f ms "
           "(p90 %6.1f);  key frame sent -> picture: median %5.1f ms  (%zu opens, 1280x720)\n",
           percentile(toKey, 0.5), percentile(toPicture, 0.5), percentile(toPicture, 0.9), percentile(keyToPicture, 0.5),
           toPicture.size());
}

off_t fileSize(const std::string& path) {
    struct stat st {};
    // Returns 0 when stat fails, as for a file not yet created.
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void listenLatency(const TempDir& dir) {
    std::vector<double> lat;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::string> frames;
        for (int k = 0; k < 20; ++k) {
            // Twenty G.726 code blocks, each filled with a different repeated byte.
            std::string block(G726_BLOCK_CODE_BYTES, static_cast<char>(0x55 + k));
            frames.push_back(block);
        }
        Camera cam(false);
        cam.configure([&](camsim::MediaConfig& c) {
            c.liveFrames = H264Fixture::get().small;
            c.liveAudio = frames;
        });
        Channel ch(cam.param, 640, 360);
        std::string wav = dir.file("listen" + std::to_string(i) + ".wav");
        kp::audio::Options out, in;
        // Sound goes to a WAV file and the microphone is off, so the first samples show up as the
        // file growing.
        out.backend = kp::audio::Backend::Wav;
        out.wavPath = wav;
        in.backend = kp::audio::Backend::Null;
        ch.player->setAudioOptions(out, in);
        ch.player->Open(nullptr, &ch.param);
        ch.display(5000);
        ch.player->StartAudio();
        int64_t until = nowUs() + 5000000, heard = 0;
        while (nowUs() < until && !heard) {
            // More than 44 bytes means data past a standard 44-byte WAV header, so samples have
            // been written.
            if (fileSize(wav) > 44) heard = nowUs();
            kp::RunLoop::main().runOnce();
            usleep(100);
        }
        int64_t sentAt = 0;
        // Send time of the camera's first non-video frame.
        for (auto& f : cam.state->sent())
            if (!f.video) {
                sentAt = f.sentUs;
                break;
            }
        // Runs where nothing was heard or no sound was sent are left out.
        if (heard && sentAt) lat.push_back((heard - sentAt) / 1000.0);
    }
    printf("  listen: camera sends a sound frame -> its first samples written to the speaker: median %5.2f ms, "
           "max %5.2f ms (%zu runs; the device's own buffer comes on top)\n",
           percentile(lat, 0.5), percentile(lat, 1.0), lat.size());
}

void talkLatency(const TempDir& dir) {
    const int blocks = 60;
    std::string mic;
    // Sixty blocks of 16-bit little-endian samples, each a sine with its own frequency and
    // amplitude; index below maps each block's encoding back to its number.
    for (int k = 0; k < blocks; ++k)
        for (int i = 0; i < G726_BLOCK_SAMPLES; ++i) {
            auto v = static_cast<int16_t>((2000 + 150 * k) * std::sin(2 * M_PI * (300 + 31 * k) * i / 8000.0));
            mic.push_back(static_cast<char>(v & 0xff));
            mic.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    std::string wav;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    // A 44-byte RIFF WAVE header for the 8000 Hz samples, followed by the samples, which becomes
    // the microphone file.
    wav = "RIFF";
    put32(static_cast<uint32_t>(36 + mic.size()));
    wav += "WAVEfmt ";
    put32(16);
    wav += std::string("\x01\x00\x01\x00", 4);
    put32(8000);
    put32(16000);
    wav += std::string("\x02\x00\x10\x00", 4);
    wav += "data";
    put32(static_cast<uint32_t>(mic.size()));
    dir.write("mic.wav", wav + mic);
    std::map<std::string, int> index;
    for (int k = 0; k < blocks; ++k) {
        char code[G726_BLOCK_CODE_BYTES];
        // Encodes each block the same way the player is expected to, to map code bytes to block
        // numbers; a repeated encoding keeps the later number.
        g726_Encode(mic.data() + k * G726_BLOCK_PCM_BYTES, code);
        index[std::string(code, sizeof code)] = k;
    }

    Camera cam(false);
    cam.configure([&](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    Channel ch(cam.param, 640, 360);
    kp::audio::Options out, in;
    out.backend = kp::audio::Backend::Null;
    in.backend = kp::audio::Backend::Wav;
    in.wavPath = dir.file("mic.wav");
    ch.player->setAudioOptions(out, in);
    ch.player->Open(nullptr, &ch.param);
    ch.display(5000);
    int64_t t0 = nowUs();
    ch.player->InitTalkBuf(4);
    ch.player->StartTalk();
    // Talk runs until the camera holds 30 packets or 6 s pass.
    kp::RunLoop::main().runUntil([&] { return cam.state->talkPackets().size() >= 30; }, std::chrono::seconds(6));
    ch.player->CloseTalk();
    std::vector<double> lat;
    for (auto& p : cam.state->talkRecords()) {
        auto it = index.find(p.bytes);
        if (it == index.end()) continue;
        // Block k counts as complete (k+1)*60 ms after t0, e.g. block 0 at 60 ms. Packets that
        // match no block are skipped.
        int64_t complete = t0 + static_cast<int64_t>(it->second + 1) * 60000;
        lat.push_back((p.atUs - complete) / 1000.0);
    }
    printf("  talk: a 60 ms microphone block complete -> its G.726 packet at the camera: median %5.2f ms, p90 %5.2f "
           "ms (%zu packets; add the 60 ms block itself for mouth-to-camera)\n",
           percentile(lat, 0.5), percentile(lat, 0.9), lat.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Seconds per nine-channel measurement: the first argument, or 10.
    int measureSeconds = argc > 1 ? atoi(argv[1]) : 10;
    // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
    // program.
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    // The cameras of part 2 run in their own processes, made before this one starts any thread.
    auto s360 = stream(dir, 640, 360, 50, nullptr);
    auto s720 = stream(dir, 1280, 720, 50, nullptr);
    pid_t pid360 = 0, pid720 = 0;
    int keep360 = -1, keep720 = -1;
    unsigned short port360 = cameraProcess(s360, &pid360, &keep360);
    unsigned short port720 = cameraProcess(s720, &pid720, &keep720);

    double load[3] = {0, 0, 0};
    // Only the one-minute figure is printed.
    getloadavg(load, 3);
    printf("machine: %ld cores, load average %.2f at the start\n", sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    printf("1. Frame path per picture\n");
    framePath(dir, 1280, 720);
    framePath(dir, 1920, 1080);

    printf("2. Nine channels at once (%d s each, this process only; the cameras run elsewhere)\n", measureSeconds);
    if (port360 && port720) {
        nineChannels("640x360", port360, true, measureSeconds);
        nineChannels("1280x720", port720, true, measureSeconds);
        nineChannels("1280x720", port720, false, measureSeconds);
    } else {
        printf("  the camera processes did not start\n");
    }
    // Closing the life pipes ends both camera children, and waitpid then reaps them.
    close(keep360);
    close(keep720);
    waitpid(pid360, nullptr, 0);
    waitpid(pid720, nullptr, 0);

    printf("3. Latencies\n");
    openToFirstPicture(s720);
    listenLatency(dir);
    talkLatency(dir);
    return 0;
}
