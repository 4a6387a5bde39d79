// Decode plus conversion to YUYV on one thread through VL_GetYUV420Data, beside
// `ffmpeg -threads 1 -i same.h264 -f null -` on the same stream in the same run. The figure is
// our frames per second over ffmpeg's, with ffmpeg timed as a whole process and by its own
// -benchmark clock (without start-up).
#include "support/files.h"
#include <benchmark/benchmark.h>
#include <kestrova/vldecoder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One generated test file and its access units in stream order; Get fills both once per height.
struct Stream {
    std::string path;
    std::vector<Bytes> units;
};

// Temporary directory made in main before any benchmark runs; every generated stream and the
// ffmpeg log live under it, and main removes it at exit.
std::string gDir;
// Frames per generated stream. BM_DecodeConvert expects exactly this many pictures per iteration,
// and both ffmpeg rates count this many per run.
const int kFrames = 150;

Bytes ReadFile(const std::string& path) { return ReadBinaryFile(path); }

// Access units as a camera sends them: a new one at a parameter set, SEI or delimiter after a
// slice, or at a slice that starts a picture.
std::vector<Bytes> Split(const Bytes& b) {
    std::vector<Bytes> units;
    size_t start = 0;
    bool slice = false;
    // Scans for the three-byte start code 00 00 01. A cut is made only once a slice has been seen,
    // so parameter sets and SEI before the first slice stay in that slice's unit.
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] || b[i + 1] || b[i + 2] != 1) continue;
        // A zero byte just before the start code makes it the four-byte form, so the cut lands
        // before that zero.
        size_t sc = (i && !b[i - 1]) ? i - 1 : i;
        // The low five bits of the byte after the start code are the NAL type; types 1 to 5 are
        // slices.
        int type = b[i + 3] & 0x1F;
        bool vcl = type >= 1 && type <= 5;
        // The top bit of the first slice-header byte is set when first_mb_in_slice is 0, whose
        // Exp-Golomb code is a single 1 bit. That marks the first slice of a picture.
        bool first = vcl && i + 4 < b.size() && (b[i + 4] & 0x80);
        // Types 6 to 9 are SEI, SPS, PPS and access unit delimiter. After a slice, any of these or
        // a new picture's first slice closes the unit, so SPS PPS IDR P gives [SPS PPS IDR] then
        // [P].
        if (slice && ((type >= 6 && type <= 9) || first)) {
            units.emplace_back(b.begin() + long(start), b.begin() + long(sc));
            start = sc;
            slice = false;
        }
        if (vcl) slice = true;
        // Skips the start code; with the loop's ++i, scanning resumes at the byte after the NAL
        // header.
        i += 3;
    }
    // The tail from the last cut is always the final unit, so input with no start code comes back
    // as one unit.
    units.emplace_back(b.begin() + long(start), b.end());
    return units;
}

// Makes the stream for a height with ffmpeg on first use and caches it for the rest of the run.
// The returned reference stays valid because std::map never moves its nodes.
const Stream& Get(int height) {
    static std::map<int, Stream> streams;
    auto it = streams.find(height);
    if (it != streams.end()) return it->second;
    // 16:9 width from the height, e.g. 1080 gives 1920 and 720 gives 1280.
    int width = height * 16 / 9;
    Stream s;
    s.path = gDir + "/" + std::to_string(height) + ".h264";
    char cmd[1024];
    // Camera-like: Main profile, no B-frames, a key frame every two seconds.
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d -pix_fmt yuv420p "
                  "-c:v libx264 -preset veryfast -profile:v main -bf 0 -g 50 -b:v %dk -f h264 '%s'",
                  width, height, kFrames, height >= 1080 ? 4000 : 2000, s.path.c_str());
    // A failed encode ends the program, since every benchmark at that size needs the file.
    if (std::system(cmd) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd);
        std::exit(1);
    }
    s.units = Split(ReadFile(s.path));
    return streams[height] = s;
}

// Each iteration creates a fresh decoder, feeds every unit in order and counts the calls that
// return a picture. Decoder creation and release are therefore inside the timed loop.
void BM_DecodeConvert(benchmark::State& state) {
    const Stream& s = Get(int(state.range(0)));
    int64_t pictures = 0;
    for (auto _ : state) {
        VL_DECODER_HANDLE d = VL_Create_Decoder();
        VL_Register_Decoder(d, DEC_TYPE_H264, nullptr, nullptr);
        for (const Bytes& u : s.units)
            if (VL_GetYUV420Data(d, reinterpret_cast<const char*>(u.data()), int(u.size()))) ++pictures;
        VL_Release_Decoder(d);
    }
    // With 150 frames and 4 iterations, any count other than 600 marks the run as an error, which
    // also keeps it out of the ratio.
    if (pictures != int64_t(state.iterations()) * kFrames) state.SkipWithError("pictures missing");
    // kIsRate divides the count by the measured time, which is real time because of UseRealTime.
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

void BM_FfmpegNull(benchmark::State& state) {
    const Stream& s = Get(int(state.range(0)));
    // Decodes and discards the output. Each iteration times one whole ffmpeg process, start-up
    // included.
    std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" + s.path + "' -f null -";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

// The same run timed by ffmpeg itself (-benchmark's rtime): its decode loop without start-up.
void BM_FfmpegNullLoop(benchmark::State& state) {
    const Stream& s = Get(int(state.range(0)));
    std::string log = gDir + "/bench.txt";
    // -benchmark prints rtime at the end; stdout and stderr both go to the log, which is read back
    // after the command.
    std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -benchmark -threads 1 -i '" + s.path + "' -f null - > '" + log + "' 2>&1";
    double total = 0;
    for (auto _ : state) {
        double rtime = 0;
        Bytes text;
        if (std::system(cmd.c_str()) == 0) text = ReadFile(log);
        // The trailing zero makes the bytes a C string for strstr, even when the command failed
        // and text is empty.
        text.push_back(0);
        const char* at = std::strstr(reinterpret_cast<const char*>(text.data()), "rtime=");
        // A missing or non-positive rtime ends the benchmark with an error instead of recording a
        // zero time.
        if (!at || std::sscanf(at, "rtime=%lfs", &rtime) != 1 || rtime <= 0) {
            state.SkipWithError("no rtime from ffmpeg -benchmark");
            break;
        }
        // With UseManualTime the library times the iteration by ffmpeg's figure, not by the wall
        // time of the system call.
        state.SetIterationTime(rtime);
        total += rtime;
    }
    // Frames over the summed rtime, e.g. 3 iterations of 150 frames in 1.5 s total gives 300 fps.
    if (total > 0) state.counters["fps"] = double(state.iterations()) * kFrames / total;
}

// The argument is the stream height. MinTime and the time mode become part of the run names that
// RatioReporter looks up.
BENCHMARK(BM_DecodeConvert)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FfmpegNull)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FfmpegNullLoop)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Prints the ratio of the two rates for each size after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // After the normal console output, keeps the fps counter of each error-free run, keyed by its
    // full benchmark name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto c = r.counters.find("fps");
            if (c != r.counters.end() && !r.error_occurred) fps[r.benchmark_name()] = c->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Prints one line per size after the table. Each part appears only when both of its rates
        // were kept and the reference rate is positive.
        for (const char* size : {"1080", "720"}) {
            // These strings must match the names the library builds from the registrations above,
            // e.g. Arg 1080 with MinTime 2.0 and UseRealTime.
            std::string ours = std::string("BM_DecodeConvert/") + size + "/min_time:2.000/real_time";
            std::string ref = std::string("BM_FfmpegNull/") + size + "/min_time:2.000/real_time";
            std::string loop = std::string("BM_FfmpegNullLoop/") + size + "/min_time:2.000/manual_time";
            if (fps.count(ours) && fps.count(ref) && fps[ref] > 0)
                std::printf("%sp: decode+YUYV %.1f fps; ffmpeg -f null %.1f fps (whole process), ratio %.2f", size,
                            fps[ours], fps[ref], fps[ours] / fps[ref]);
            if (fps.count(ours) && fps.count(loop) && fps[loop] > 0)
                std::printf("; %.1f fps (its own rtime), ratio %.2f", fps[loop], fps[ours] / fps[loop]);
            std::printf("\n");
        }
    }
    std::map<std::string, double> fps;
};

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable.
    char pattern[] = "/tmp/kestrova-bench-decoder-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    gDir = pattern;
    // Initialize consumes the library's own command-line flags before the run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Removes the generated streams and the log together with the directory.
    std::system(("rm -rf '" + gDir + "'").c_str());
    return 0;
}
