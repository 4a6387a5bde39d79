// Live frame latency (camera's last byte written -> frame callback) at 1080p25, plain and
// encrypted, TCP and UDT, against a bare framed reader on the same stream as the reference; and
// throughput of one session with the camera sending as fast as it can.
#include "media/media_harness.h"
#include "support/vlra_test_channel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace {

// Monotonic microseconds from steady_clock, taken at each frame arrival and for throughput
// intervals.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Two seconds of 1080p25 made once on first call and kept for the process, with a key frame every
// 25 frames and no B-frames. The TempDir is static, so the file outlives the lambda.
const std::vector<std::string>& HdFrames() {
    static std::vector<std::string> frames = [] {
        static TempDir dir;
        RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=1920x1080:rate=25 -t 2 -c:v libx264"
                   " -preset ultrafast -threads 1 -g 25 -bf 0 -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264 " +
                   dir.file("hd.h264"));
        return camsim::SplitAccessUnits(ReadFile(dir.file("hd.h264")));
    }();
    return frames;
}

// Arrival times of video frames keyed by stamp. The callback writes them and Match reads them,
// both under the mutex.
struct Arrivals {
    std::mutex lock;
    std::map<uint64_t, int64_t> at;  // stamp -> callback time
    static void onFrame(int type, FRAME_HEAD* f, void* user, int) {
        if (type != FRAME_TYPE_VIDEO) return;
        auto* a = static_cast<Arrivals*>(user);
        std::lock_guard<std::mutex> g(a->lock);
        // emplace keeps the first arrival when a stamp repeats.
        a->at.emplace(f->stamp, nowUs());
    }
    static void onMsg(int, void*, void*, int) {}
};

// Sorts, then sets median, p99 and count; with no matched frame no counter is set. For p99, 100
// values give index 99 and 50 values give index 49.
void Report(benchmark::State& state, std::vector<double> lat) {
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) return;
    state.counters["median_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["frames"] = double(lat.size());
}

// Pairs each video frame the camera recorded as sent with its arrival by stamp. Frames that never
// arrived are left out rather than counted.
std::vector<double> Match(Camera& cam, Arrivals& a) {
    std::vector<double> lat;
    std::lock_guard<std::mutex> g(a.lock);
    for (auto& s : cam.state->sent()) {
        auto it = a.at.find(s.stamp);
        if (s.video && it != a.at.end()) lat.push_back(double(it->second - s.sentUs));
    }
    return lat;
}

// The session: args (udt, encrypted).
void BM_LiveLatencySession(benchmark::State& state) {
    // The first argument picks UDT over TCP; the second makes the session encrypted.
    bool udt = state.range(0), encrypted = state.range(1);
    for (auto _ : state) {
        ProbeServer probe;
        Camera cam;
        if (encrypted) cam.param.webPort = probe.port();
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = HdFrames(); });
        Arrivals a;
        CClient client(nullptr, &cam.param, 0, &Arrivals::onMsg, &Arrivals::onFrame, &a, 65536);
        client.CreateSock(udt ? 1 : 0);
        client.StartThread();
        // The session runs for four seconds of wall time; arrivals are matched only after
        // CloseThread.
        usleep(4000 * 1000);
        client.CloseThread();
        Report(state, Match(cam, a));
    }
}
// ArgsProduct runs all four transport and encryption combinations. Iterations(1) runs each once,
// since one iteration already streams for seconds.
BENCHMARK(BM_LiveLatencySession)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// Reference: a bare framed reader (no session, no decryption) on the same plain stream.
void BM_LiveLatencyReference(benchmark::State& state) {
    bool udt = state.range(0);
    for (auto _ : state) {
        Camera cam;
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = HdFrames(); });
        Arrivals a;
        // Reads the framed channel directly. The stamp is taken from bytes 12 to 19 of a
        // video-frame message, low 32-bit word first.
        struct Reader : VlraTestChannel {
            Arrivals* a;
            explicit Reader(Arrivals* arr) : VlraTestChannel(nullptr, false), a(arr) {}
            void ParseMsg(void* m) override {
                const char* p = static_cast<const char*>(m);
                if (VlraCommand(p) != MEDIA_VIDEO_FRAME) return;
                uint64_t stamp = uint64_t(ReadLE32(p + 12)) | uint64_t(ReadLE32(p + 16)) << 32;
                std::lock_guard<std::mutex> g(a->lock);
                a->at.emplace(stamp, nowUs());
            }
        } r(&a);
        r.CreateSock(udt ? 1 : 0);
        // The socket is set up by hand in this order: create, set options, then connect to the
        // camera's local port.
        r.socket()->_createsocket();
        r.socket()->_setsocketsomeopt();
        r.socket()->_connect("127.0.0.1", short(cam.server.port()));
        std::string open(kMediaAccessPayload, '\0');
        std::string msg = VlraBytes(MEDIA_OPEN_LIVE, open);
        r.SendCmdData(msg.data(), int(msg.size()), 100);
        char chunk[CDataBase::kChunkSize];
        // Receives for four seconds of ticks, stopping early on a negative return.
        int64_t end = GetTickCount() + 4000;
        while (GetTickCount() < end) {
            int counter = 0;
            if (r.RecvData(chunk, counter) < 0) break;
        }
        Report(state, Match(cam, a));
    }
}
BENCHMARK(BM_LiveLatencyReference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Throughput: a recording sent as fast as the camera can, delivered directly.
void BM_Throughput(benchmark::State& state) {
    bool udt = state.range(0);
    for (auto _ : state) {
        Camera cam;
        camsim::Recording r;
        // Loops the HD frames as a recording. Sent frames are not kept, since this benchmark never
        // calls Match.
        r.frames = HdFrames();
        r.totalFrames = 100000;
        r.durationMs = 4000000;
        r.loop = true;
        cam.configure([&](camsim::MediaConfig& c) {
            c.recordings["rec.avi"] = r;
            c.playbackSpeedup = 0;
            c.keepSent = false;
        });
        std::atomic<size_t> frames{0}, bytes{0};
        struct Count {
            std::atomic<size_t>*f, *b;
        } count{&frames, &bytes};
        // No captures, so the lambda converts to the plain function pointer CClient takes. The
        // counters are atomic because they are read here while the callback may be adding to them.
        auto onFrame = [](int, FRAME_HEAD* f, void* user, int) {
            auto* c = static_cast<Count*>(user);
            ++*c->f;
            *c->b += f->length;
        };
        CClient client("1:http://127.0.0.1:88/rec.avi", &cam.param, 0, &Arrivals::onMsg, onFrame, &count, 2);
        client.CreateSock(udt ? 1 : 0);
        client.StartThread();
        // The first half second is left out as start-up; the rates come from counter differences
        // over the next three seconds.
        usleep(500 * 1000);
        size_t f0 = frames, b0 = bytes;
        int64_t t0 = nowUs();
        usleep(3000 * 1000);
        double secs = (nowUs() - t0) / 1e6;
        size_t f1 = frames, b1 = bytes;
        client.CloseThread();
        // E.g. 7500 frames over 3.0 s gives 2500 frames_per_s; MB_per_s counts 1e6 bytes per MB.
        state.counters["frames_per_s"] = (f1 - f0) / secs;
        state.counters["MB_per_s"] = (b1 - b0) / secs / 1e6;
    }
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
