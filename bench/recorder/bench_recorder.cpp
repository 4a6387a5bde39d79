// CPU of the local recorder for an hour of 1080p25 H.264 (about 4 Mbit/s, frames of a libx264
// fixture repeated) with 8 kHz 16-bit PCM (a 640-byte block after each frame), against the same
// stream written with bare GMAVI calls (once with the recorder's header rewrites, once chunks
// only) and against `ffmpeg -c copy` muxing it into one AVI, all in the same run; then nine
// recorders writing at once. Files rotate at 256 MiB as the recorder's do.
//
// KESTROVA_BENCH_REC_SECONDS shortens the hour; KESTROVA_BENCH_NINE_SECONDS sets the stream
// length of each of the nine (default 600 s); KESTROVA_BENCH_DIR moves the scratch folder.
#include "media/Recorder.h"
#include "support/files.h"

#include <kestrova/gmavi.h>
#include <kestrova/vlnet.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestrova::plugin::Recorder;
using Bytes = std::vector<uint8_t>;
// One access unit of the fixture; key is set when it holds an IDR slice (NAL type 5).
struct Frame {
    Bytes data;
    bool key;
};

// Access units at start codes: a new one at an SPS/PPS/SEI/AUD or a slice with first_mb 0.
std::vector<Frame> splitAccessUnits(const Bytes& s) {
    std::vector<Frame> aus;
    size_t auStart = 0;
    bool haveVcl = false, key = false;
    // s[i + 4], the first slice-header byte, must exist, so the scan stops four bytes before the
    // end; the last NAL then stays inside the final unit.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) continue;
        // A zero byte before 00 00 01 belongs to a four-byte start code, so the cut moves back to
        // include it.
        size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        int type = s[i + 3] & 0x1f;
        bool vcl = type == 1 || type == 5;
        // The first slice-header field, first_mb_in_slice, is Exp-Golomb coded; 0 is the single
        // bit 1, so a set top bit marks the first slice of a picture.
        bool starts = type == 6 || type == 7 || type == 8 || type == 9 || (vcl && (s[i + 4] & 0x80));
        // A unit closes only once it holds a slice, so parameter sets, SEI and AUD ahead of a
        // picture join that picture. Example: SPS PPS IDR P yields two units, the first keyed.
        if (haveVcl && starts) {
            aus.push_back({Bytes(s.begin() + auStart, s.begin() + start), key});
            auStart = start;
            haveVcl = key = false;
        }
        haveVcl = haveVcl || vcl;
        key = key || type == 5;
        // Together with the loop's ++i, this skips the start code and the scan resumes after the
        // NAL header byte.
        i += 2;
    }
    // The remainder becomes the last unit; input with no slice gives an empty vector.
    if (haveVcl) aus.push_back({Bytes(s.begin() + auStart, s.end()), key});
    return aus;
}

// User plus system time in seconds; the two microsecond fields are added, then divided by 1e6.
double cpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Total bytes under a folder, read from `du -sb`, or 0 when du cannot run or prints no number. It
// counts every file a writer left, whatever the writer named it.
int64_t treeBytes(const std::string& dir) {
    int64_t total = 0;
    FILE* p = popen(("du -sb '" + dir + "' 2>/dev/null").c_str(), "r");
    if (p) {
        long long n = 0;
        if (fscanf(p, "%lld", &n) == 1) total = n;
        pclose(p);
    }
    return total;
}

// Wall and CPU seconds, bytes on disk, file count, and success of one writer.
struct Run {
    double wall = 0, cpu = 0;
    int64_t bytes = 0;
    int files = 0;
    bool ok = true;
};

// Runs argv as a child; its wall time and its CPU time from wait4.
Run runChild(const std::vector<std::string>& args) {
    Run r;
    std::vector<char*> argv;
    // execvp wants char* const[]; the pointers refer to args' strings, which stay alive until the
    // child has been waited for.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // A failed exec exits the child with 127, which the status check turns into ok == false.
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    // The rusage from wait4 is the child's alone, so the ffmpeg figures exclude this process.
    wait4(pid, &st, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSeconds(ru);
    // Only a normal exit with status 0 is a success; a signal or a non-zero status is a failure.
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return r;
}

// Scratch folder, split video frames, raw PCM and the NUT file that ffmpeg loops over; ok is set
// only when all were made with the expected sizes.
struct Fixture {
    std::string dir;
    std::vector<Frame> video;
    Bytes pcm;
    std::string nut;
    bool ok = false;
};

Fixture makeFixture() {
    Fixture f;
    const char* dirEnv = std::getenv("KESTROVA_BENCH_DIR");
    std::string tmpl = std::string(dirEnv && *dirEnv ? dirEnv : "/var/tmp") + "/kestrova-rec-bench-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    // When mkdtemp fails, dir stays empty and ok false, which tells callers there is nothing to
    // remove.
    if (!mkdtemp(t.data())) return f;
    f.dir = t.data();
    const std::string h264 = f.dir + "/fixture.h264", pcm = f.dir + "/fixture.pcm";
    f.nut = f.dir + "/fixture.nut";
    // Two seconds at 25 fps with GOP 25 and no B-frames, giving the 50 access units checked below.
    Run a = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                      "-t", "2", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize",
                      "4M", "-bf", "0", "-g", "25", "-f", "h264", h264});
    // Two seconds of 8 kHz mono s16le: 16000 samples, 32000 bytes.
    Run b = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "2", "-ac", "1", "-f", "s16le", pcm});
    // The same frames in a container ffmpeg can loop over without touching them.
    Run c = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-f", "h264", "-i", h264, "-f",
                      "s16le", "-ar", "8000", "-ac", "1", "-i", pcm, "-c", "copy", f.nut});
    f.video = splitAccessUnits(ReadBinaryFile(h264));
    f.pcm = ReadBinaryFile(pcm);
    f.ok = a.ok && b.ok && c.ok && f.video.size() == 50 && f.pcm.size() == 32000;
    return f;
}

void removeTree(const std::string& dir) { runChild({"rm", "-rf", dir}); }

// The stream through a recorder: every frame through the frame path, a sound block after each.
// The clocks step 40 ms per frame, as a live stream's would.
struct RecorderRun {
    RecorderRun(const Fixture& fx, const std::string& folder, int frames) : fx_(fx), folder_(folder), frames_(frames) {}
    bool operator()() {
        std::atomic<int> failures{0};
        // Any message other than codes 500 and 501 counts as a failure; the run succeeds only when
        // none arrived.
        Recorder rec([&](uint32_t m, int64_t, int64_t) {
                         if (m != 500 && m != 501) ++failures;
                     },
                     nullptr);
        // ms drives both clocks handed to the recorder, so its calendar time and its millisecond
        // clock advance together.
        int64_t ms = 0;
        std::time_t start = 1393769109;
        rec.setClocks(
            [&] {
                // Calendar time is the fixed start plus the whole seconds in ms; for example, ms =
                // 1040 gives start + 1.
                std::time_t t = start + ms / 1000;
                std::tm out{};
                localtime_r(&t, &out);
                return out;
            },
            [&] { return ms; });
        // If the recorder rejects the folder, the run fails before any frame is written.
        if (!rec.CheckCanRecord(folder_.c_str(), true)) return false;
        size_t apos = 0;
        for (int i = 0; i < frames_; ++i) {
            // The clock steps before each frame, so frame n is stamped at 40·(n+1) ms and an hour
            // of 90000 frames ends at 3600000 ms.
            ms += 40;
            const Frame& f = fx_.video[i % fx_.video.size()];
            rec.recordVideoFrame(1920, 1080, false, FRAME_TYPE_VIDEO, 25, 4000000, f.data.data(),
                                 static_cast<uint32_t>(f.data.size()), f.key, 0);
            // 32000 bytes of PCM are exactly 50 blocks of 640, so the position wraps after the
            // fiftieth block.
            if (apos + 640 > fx_.pcm.size()) apos = 0;
            rec.recordAudio(reinterpret_cast<const char*>(fx_.pcm.data() + apos), 640, true);
            apos += 640;
        }
        // Closing here finishes the last file, so measure's du sees its full size.
        rec.CloseRecord();
        return failures == 0;
    }
    const Fixture& fx_;
    std::string folder_;
    int frames_;
};

// The same stream with bare GMAVI calls: chunks and index, with or without the recorder's header
// rewrites, a new file (from the next key frame) when one is full.
bool bareGmavi(const Fixture& fx, const std::string& folder, int frames, bool headers) {
    // Any mkdir failure is ignored, including the folder already existing; each bare file goes
    // straight into it.
    mkdir(folder.c_str(), 0777);
    tagGMAviHandle* h = nullptr;
    tagAviMainHeader mh;
    tagAviStreamHeader vh, ah;
    GmAviStreamFormatTag vf, af;
    int vid = 0, aid = 0, files = 0;
    std::string name;
    auto open = [&] {
        // files counts the opens, so names run bare_0.avi, bare_1.avi, … within the folder.
        name = folder + "/bare_" + std::to_string(files++) + ".avi";
        h = GMAVIOpen(name.c_str(), GMAVI_MODE_CREATE, 0);
        if (!h) return false;
        GMAVIFillAviMainHeaderValues(&mh, 1920, 1080, 25, 4194304, 0);
        GMAVIFillVideoStreamHeaderValues(&vh, &vf, "H264", 1920, 1080, 25, 0, 0);
        GMAVIFillAudioStreamHeaderValues(&ah, &af, "PCM ", 1, 8000, 128000, 0);
        return GMAVISetAviMainHeader(h, &mh) == 0 && GMAVISetStreamHeader(h, &vh, &vf, &vid) == 0 &&
               GMAVISetStreamHeader(h, &ah, &af, &aid) == 0;
    };
    auto close = [&] {
        // Reports whether GMAVIClose succeeded; the "_idx" file beside the AVI is removed
        // regardless.
        bool ok = GMAVIClose(h) == 0;
        unlink((name + "_idx").c_str());
        h = nullptr;
        return ok;
    };
    // The recorder's own data limit, so the bare files rotate at the same size as the recorder's.
    const int limit = Recorder::kFileDataLimit;
    size_t apos = 0;
    bool ok = open(), waitKey = false;
    for (int i = 0; ok && i < frames; ++i) {
        const Frame& f = fx.video[i % fx.video.size()];
        // After a rotation, frames up to the next key frame are dropped, and those frames get no
        // sound block either.
        if (waitKey && !f.key) continue;
        waitKey = false;
        int rc = GMAVISetStreamDataAndIndex(h, vid, reinterpret_cast<const char*>(f.data.data()),
                                            static_cast<int>(f.data.size()), f.key, nullptr, 0, limit);
        // The frame that hit the limit is not written again, even when it is a key frame. If close
        // or the reopen fails, ok turns false and the loop stops.
        if (rc == GMAVI_ERR_FULL) {
            ok = close() && open();
            waitKey = true;
            continue;
        }
        if (rc != 0) return false;
        // With headers false, only chunks and index are written, which isolates the cost of the
        // per-frame header rewrites.
        if (headers) {
            ++mh.dwTotalFrames;
            GMAVISetAviMainHeader(h, &mh);
            ++vh.dwLength;
            GMAVIUpdateStreamHeader(h, 0, &vh, &vf);
        }
        if (apos + 640 > fx.pcm.size()) apos = 0;
        if (GMAVISetStreamDataAndIndex(h, aid, reinterpret_cast<const char*>(fx.pcm.data() + apos), 640, 0, nullptr,
                                       0, limit) == 0 &&
            headers) {
            // The audio length counts samples: 640 bytes of 16-bit mono are 320 samples. It grows
            // only when the chunk was written and headers are on.
            ah.dwLength += 320;
            GMAVIUpdateStreamHeader(h, 1, &ah, &af);
        }
        // The position advances even when the sound chunk was not written.
        apos += 640;
    }
    // ok stays false after any earlier failure, whatever close returns.
    if (h) ok = close() && ok;
    return ok;
}

template <class Fn>
Run measure(const std::string& folder, Fn fn) {
    Run r;
    sync();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    r.ok = fn();
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    r.cpu = cpuSeconds(after) - cpuSeconds(before);
    r.bytes = treeBytes(folder);
    removeTree(folder);
    return r;
}

int envSeconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // A missing, non-numeric or non-positive value gives the fallback.
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void BM_RecorderHour1080p(benchmark::State& state) {
    const int seconds = envSeconds("KESTROVA_BENCH_REC_SECONDS", 3600);
    Fixture fx = makeFixture();
    if (!fx.ok) {
        state.SkipWithError("fixture generation failed");
        if (!fx.dir.empty()) removeTree(fx.dir);
        return;
    }
    const int frames = seconds * 25;
    Run rec, bare, chunks, ff;
    for (auto _ : state) {
        // Two rounds, the best of each kept: the first writer also pays for the first touch of the
        // page cache.
        for (int round = 0; round < 2; ++round) {
            const std::string d = fx.dir + "/out";
            // Each writer uses fx.dir/out, which is measured and deleted before the next writer
            // starts; the recorder writes into its cam subfolder.
            Run r = measure(d, RecorderRun(fx, d + "/cam", frames));
            Run b = measure(d, [&] { return bareGmavi(fx, d, frames, true); });
            Run c = measure(d, [&] { return bareGmavi(fx, d, frames, false); });
            sync();
            const std::string ref = fx.dir + "/ffmpeg.avi";
            // ffmpeg loops the NUT fixture and copies packets; -frames:v and -t stop it at the
            // same frame count and length as the other writers.
            Run f = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", fx.nut, "-map",
                              "0:v", "-map", "0:a", "-c", "copy", "-frames:v", std::to_string(frames), "-t",
                              std::to_string(seconds), "-f", "avi", ref});
            struct stat st {};
            f.bytes = stat(ref.c_str(), &st) == 0 ? st.st_size : 0;
            unlink(ref.c_str());
            auto keep = [&](Run& best, const Run& now) {
                // Keeps the run with less CPU. A failed run always replaces the kept one, and a
                // failed kept run can be replaced only in round 0, so a failure in either round
                // reaches the report.
                if (round == 0 || !now.ok || (best.ok && now.cpu < best.cpu)) best = now;
            };
            keep(rec, r);
            keep(bare, b);
            keep(chunks, c);
            keep(ff, f);
        }
    }
    removeTree(fx.dir);
    if (!rec.ok || !bare.ok || !chunks.ok || !ff.ok) {
        state.SkipWithError("a writer failed");
        return;
    }
    // Scales the measured run to an hour of stream; for example, a 600 s run gives perHour = 6.
    const double perHour = 3600.0 / seconds;
    state.counters["recorder_cpu_s_per_h"] = rec.cpu * perHour;
    state.counters["gmavi_cpu_s_per_h"] = bare.cpu * perHour;
    state.counters["chunks_cpu_s_per_h"] = chunks.cpu * perHour;
    state.counters["ffmpeg_cpu_s_per_h"] = ff.cpu * perHour;
    state.counters["recorder_vs_gmavi"] = rec.cpu / bare.cpu;
    state.counters["recorder_vs_chunks"] = rec.cpu / chunks.cpu;
    state.counters["recorder_vs_ffmpeg"] = rec.cpu / ff.cpu;
    // Share of one core while the stream plays in real time; for example, 18 s of CPU for 3600 s
    // of stream is 0.5 %.
    state.counters["core_percent"] = rec.cpu / seconds * 100;
    std::printf("%d s of 1080p25 H.264 (%.1f MB) + 8 kHz PCM, CPU per hour of stream:\n"
                "  recorder        %7.2f s (%.1f s wall)   %.4f %% of a core in real time\n"
                "  GMAVI + headers %7.2f s (%.1f s wall)   recorder/GMAVI %.2f\n"
                "  GMAVI chunks    %7.2f s (%.1f s wall)   recorder/chunks %.2f\n"
                "  ffmpeg -c copy  %7.2f s (%.1f s wall)   recorder/ffmpeg %.2f\n",
                seconds, rec.bytes / 1e6, rec.cpu * perHour, rec.wall, rec.cpu / seconds * 100, bare.cpu * perHour,
                bare.wall, rec.cpu / bare.cpu, chunks.cpu * perHour, chunks.wall, rec.cpu / chunks.cpu,
                ff.cpu * perHour, ff.wall, rec.cpu / ff.cpu);
}

void BM_NineRecorders(benchmark::State& state) {
    const int seconds = envSeconds("KESTROVA_BENCH_NINE_SECONDS", 600);
    Fixture fx = makeFixture();
    if (!fx.ok) {
        state.SkipWithError("fixture generation failed");
        if (!fx.dir.empty()) removeTree(fx.dir);
        return;
    }
    Run nine;
    for (auto _ : state) {
        const std::string d = fx.dir + "/out";
        nine = measure(d, [&] {
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            // Nine recorders run at once, each in its own folder named by index; c is captured by
            // value, and the shared fixture is only read.
            for (int c = 0; c < 9; ++c)
                threads.emplace_back([&, c] {
                    // failed is atomic because several threads may increment it at the same time.
                    if (!RecorderRun(fx, d + "/10.0.0." + std::to_string(c + 1), seconds * 25)()) ++failed;
                });
            // All threads are joined before returning, so measure's clock and rusage cover all
            // nine writers.
            for (auto& t : threads) t.join();
            return failed == 0;
        });
    }
    removeTree(fx.dir);
    if (!nine.ok) {
        state.SkipWithError("a recorder failed");
        return;
    }
    // CPU per channel per hour of stream. For example, 54 s of CPU for 600 s streams gives 54 / 9
    // × 6 = 36 s, which is 1 % of a core.
    const double perChannelHour = nine.cpu / 9 * 3600.0 / seconds;
    state.counters["cpu_s_per_channel_hour"] = perChannelHour;
    state.counters["core_percent_per_channel"] = perChannelHour / 3600 * 100;
    std::printf("nine recorders, %d s of stream each (%.1f MB in all): %.2f s CPU, %.1f s wall; per channel "
                "%.2f s CPU per hour, %.4f %% of a core in real time\n",
                seconds, nine.bytes / 1e6, nine.cpu, nine.wall, perChannelHour, perChannelHour / 3600 * 100);
}

BENCHMARK(BM_RecorderHour1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NineRecorders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
