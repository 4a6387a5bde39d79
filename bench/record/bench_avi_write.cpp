// An hour of 1080p25 H.264 (4 Mbit/s, frames of a libx264 fixture repeated) plus 8 kHz 16-bit PCM
// written to local disk the way the recorder writes it (headers rewritten after every frame, a new
// file at 256 MiB of data), against `ffmpeg -c copy` muxing the same frames into one AVI.
// KESTROVA_BENCH_AVI_SECONDS shortens the hour; KESTROVA_BENCH_DIR moves the scratch folder.
#include "support/files.h"
#include <kestrova/gmavi.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// One access unit of the fixture stream; key is set when the unit holds an IDR slice (NAL type 5).
struct Frame {
    Bytes data;
    bool key;
};

Bytes readFile(const std::string& path) { return ReadBinaryFile(path); }

// Returns the file's size in bytes, or 0 when stat fails, so a missing output counts as empty
// rather than stopping the run.
int64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Access units at start codes: a new one at an SPS/PPS/SEI/AUD or a slice with first_mb 0.
std::vector<Frame> splitAccessUnits(const Bytes& s) {
    std::vector<Frame> aus;
    size_t auStart = 0;
    bool haveVcl = false, key = false;
    // The bound i + 4 < size keeps s[i + 4], the first slice-header byte, in range. A start code
    // in the last four bytes is never examined, so it stays inside the last unit.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) continue;
        // When the byte before 00 00 01 is also zero, the cut moves back one byte so that a
        // four-byte start code travels with the unit it opens.
        size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        int type = s[i + 3] & 0x1f;
        bool vcl = type == 1 || type == 5;
        // first_mb_in_slice is the first field of a slice header and is Exp-Golomb coded, so the
        // value 0 is the single bit 1. A set top bit therefore marks the slice that begins a
        // picture, and later slices of the same picture do not cut.
        bool starts = type == 6 || type == 7 || type == 8 || type == 9 || (vcl && (s[i + 4] & 0x80));
        // A unit is cut only after it holds a slice, so the SPS, PPS, SEI and AUD units ahead of a
        // picture stay with that picture. Example: AUD SPS PPS IDR AUD P gives two units, the
        // first keyed and holding four NALs.
        if (haveVcl && starts) {
            aus.push_back({Bytes(s.begin() + auStart, s.begin() + start), key});
            auStart = start;
            haveVcl = key = false;
        }
        haveVcl = haveVcl || vcl;
        key = key || type == 5;
        // Skips the rest of the start code; with the loop's ++i, the scan resumes at the byte
        // after the NAL header.
        i += 2;
    }
    // The tail from the last cut to the end becomes the final unit. Data with no slice yields an
    // empty vector.
    if (haveVcl) aus.push_back({Bytes(s.begin() + auStart, s.end()), key});
    return aus;
}

// Adds user and system time, with the microsecond fields summed apart. Example: 2 s 700000 µs user
// plus 1 s 500000 µs system gives 3 + 1.2 = 4.2 s.
double cpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Result of one writer: wall and CPU seconds, bytes on disk, number of output files, and whether
// every step succeeded.
struct Run {
    double wall = 0, cpu = 0;
    int64_t bytes = 0;
    int files = 0;
    bool ok = true;
};

// Each video frame (cycling through the fixture) is followed by one 640-byte PCM block, with both
// headers rewritten after every frame. CPU comes from this whole process's rusage, so anything
// else the process does meanwhile is billed too.
Run writeOurs(const std::string& dir, const std::vector<Frame>& video, const Bytes& pcm, int frames) {
    Run r;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    tagGMAviHandle* h = nullptr;
    tagAviMainHeader mh;
    tagAviStreamHeader vh, ah;
    GmAviStreamFormatTag vf, af;
    int vid = 0, aid = 0;
    std::vector<std::string> names;
    // Each call names the next file by its index (ours_0.avi, ours_1.avi, …) and refills all three
    // headers, so each file starts with fresh header values. names keeps every path for the size
    // total and the cleanup.
    auto open = [&] {
        names.push_back(dir + "/ours_" + std::to_string(names.size()) + ".avi");
        h = GMAVIOpen(names.back().c_str(), GMAVI_MODE_CREATE, 0);
        if (!h) return false;
        GMAVIFillAviMainHeaderValues(&mh, 1920, 1080, 25, 4194304, 0);
        GMAVIFillVideoStreamHeaderValues(&vh, &vf, "H264", 1920, 1080, 25, 0, 0);
        GMAVIFillAudioStreamHeaderValues(&ah, &af, "PCM ", 1, 8000, 128000, 0);
        return GMAVISetAviMainHeader(h, &mh) == 0 && GMAVISetStreamHeader(h, &vh, &vf, &vid) == 0 &&
               GMAVISetStreamHeader(h, &ah, &af, &aid) == 0;
    };
    auto close = [&] {
        if (GMAVIClose(h) != 0) r.ok = false;
        // Removes any "_idx" file beside the AVI, so it is neither counted nor left in the scratch
        // folder.
        unlink((names.back() + "_idx").c_str());
        h = nullptr;
    };
    // 2^28 bytes, the 256 MiB of data per file; a chunk that would pass it makes
    // GMAVISetStreamDataAndIndex return GMAVI_ERR_FULL.
    const int limit = 268435456;
    size_t apos = 0;
    r.ok = open();
    for (int i = 0; r.ok && i < frames; ++i) {
        // The fixture holds 50 frames, so frame i is video[i % 50]; an hour is 90000 frames, the
        // fixture repeated 1800 times.
        const Frame& f = video[i % video.size()];
        int rc = GMAVISetStreamDataAndIndex(h, vid, reinterpret_cast<const char*>(f.data.data()),
                                            static_cast<int>(f.data.size()), f.key, nullptr, 0, limit);
        if (rc == GMAVI_ERR_FULL) {
            // A new file, starting at the next key frame, as the recorder does.
            close();
            if (!(r.ok = open())) break;
            while (!video[i % video.size()].key) ++i;
            // The while loop leaves i on the next key frame, and --i cancels the loop's ++i so
            // that this frame opens the new file. If the frame that hit the limit was itself a key
            // frame, it is retried as it is. Frames skipped here get no sound block, and i may
            // pass frames, which ends the loop.
            --i;
            continue;
        }
        if (rc != 0) {
            r.ok = false;
            break;
        }
        // The main header's frame count and the video stream's length each grow by one, and both
        // headers go back into the file after every frame.
        ++mh.dwTotalFrames;
        GMAVISetAviMainHeader(h, &mh);
        ++vh.dwLength;
        GMAVIUpdateStreamHeader(h, 0, &vh, &vf);
        // The 32000 bytes of fixture PCM hold exactly 50 blocks of 640, so the position wraps to 0
        // after the fiftieth block.
        if (apos + 640 > pcm.size()) apos = 0;
        if (GMAVISetStreamDataAndIndex(h, aid, reinterpret_cast<const char*>(pcm.data() + apos), 640, 0, nullptr, 0,
                                       limit) == 0) {
            apos += 640;
            // 640 bytes of 16-bit mono are 320 samples, or 40 ms at 8 kHz, one frame's worth at 25
            // fps. The stream length counts samples and grows only when the chunk was written.
            ah.dwLength += 320;
            GMAVIUpdateStreamHeader(h, 1, &ah, &af);
        }
    }
    // h is null only when the last reopen failed, so the last open file is closed exactly once.
    if (h) close();
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    r.cpu = cpuSeconds(after) - cpuSeconds(before);
    r.files = static_cast<int>(names.size());
    // Each file is sized, then deleted, so the scratch folder does not fill up across rounds.
    for (auto& n : names) {
        r.bytes += fileSize(n);
        unlink(n.c_str());
    }
    return r;
}

// Runs argv as a child; its wall time and its CPU time from wait4.
Run runChild(const std::vector<std::string>& args) {
    Run r;
    std::vector<char*> argv;
    // execvp takes char* const[]; the pointers come from args' strings, which outlive the call.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        // If exec fails, the child exits with 127, which the status check below reports as a
        // failure.
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    // wait4 returns the child's own rusage, so ffmpeg's CPU is measured apart from this process's.
    wait4(pid, &st, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSeconds(ru);
    // ok holds only for a normal exit with status 0; death by a signal counts as a failure.
    r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return r;
}

void BM_AviHour1080p(benchmark::State& state) {
    const char* secEnv = std::getenv("KESTROVA_BENCH_AVI_SECONDS");
    // A missing, non-numeric or non-positive value falls back to 3600 s.
    const int seconds = secEnv && std::atoi(secEnv) > 0 ? std::atoi(secEnv) : 3600;
    const char* dirEnv = std::getenv("KESTROVA_BENCH_DIR");
    std::string tmpl = std::string(dirEnv && *dirEnv ? dirEnv : "/var/tmp") + "/kestrova-avi-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) {
        state.SkipWithError("cannot make a scratch folder");
        return;
    }
    const std::string dir = t.data();
    const std::string h264 = dir + "/fixture.h264", pcmPath = dir + "/fixture.pcm", ref = dir + "/ffmpeg.avi";
    // Two seconds of 1080p25 test pattern as raw Annex B H.264, with no B-frames and a GOP of 25,
    // giving the 50 frames checked below.
    Run gen = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25", "-t", "2", "-c:v", "libx264", "-preset", "veryfast",
                        "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M", "-bf", "0", "-g", "25", "-f", "h264", h264});
    // Two seconds of 8 kHz mono 16-bit sine: 16000 samples, or 32000 bytes.
    Run gena = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=8000", "-t", "2", "-ac", "1", "-f", "s16le", pcmPath});
    // The same frames in a container ffmpeg can loop over without touching them (NUT keeps the
    // Annex B stream as it is).
    const std::string nut = dir + "/fixture.nut";
    Run genn = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-f", "h264", "-i", h264,
                         "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", pcmPath, "-c", "copy", nut});
    std::vector<Frame> video = splitAccessUnits(readFile(h264));
    Bytes pcm = readFile(pcmPath);
    // Any failed ffmpeg step or unexpected fixture size skips the benchmark and removes the
    // scratch folder.
    if (!gen.ok || !gena.ok || !genn.ok || video.size() != 50 || pcm.size() != 32000) {
        state.SkipWithError("fixture generation failed");
        runChild({"rm", "-rf", dir});
        return;
    }
    const int frames = seconds * 25;
    Run ours, ff;
    for (auto _ : state) {
      // Two rounds, the best of each kept: the first writer of a run also pays for the machine's
      // first touch of the page-cache memory.
      for (int round = 0; round < 2; ++round) {
        // sync before each writer flushes the pages earlier writes left dirty, so their writeback
        // is not timed against the next writer.
        sync();
        Run o = writeOurs(dir, video, pcm, frames);
        sync();
        // -stream_loop -1 repeats the NUT fixture without end, and -frames:v and -t stop ffmpeg at
        // the same frame count and duration that GMAVI writes.
        Run f = runChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", nut, "-map", "0:v",
                       "-map", "0:a", "-c", "copy", "-frames:v", std::to_string(frames), "-t",
                       std::to_string(seconds), "-f", "avi", ref});
        f.bytes = fileSize(ref);
        unlink(ref.c_str());
        if (std::getenv("AVI_DEBUG"))
            std::fprintf(stderr, "round %d: gmavi %.2f s, ffmpeg %.2f s\n", round, o.wall, f.wall);
        // Round 0 always sets the kept result. In round 1, a failure or a shorter wall time
        // replaces it.
        if (round == 0 || !o.ok || o.wall < ours.wall) ours = o;
        if (round == 0 || !f.ok || f.wall < ff.wall) ff = f;
      }
      sync();
    }
    runChild({"rm", "-rf", dir});
    if (!ours.ok || !ff.ok) {
        state.SkipWithError(!ours.ok ? "GMAVI writing failed" : "ffmpeg muxing failed");
        return;
    }
    state.counters["gmavi_s"] = ours.wall;
    state.counters["gmavi_cpu_s"] = ours.cpu;
    state.counters["ffmpeg_s"] = ff.wall;
    state.counters["ffmpeg_cpu_s"] = ff.cpu;
    // A ratio above 1 means GMAVI took longer than ffmpeg.
    state.counters["wall_ratio"] = ours.wall / ff.wall;
    state.counters["cpu_ratio"] = ours.cpu / ff.cpu;
    std::printf("%d s of 1080p25 H.264 + 8 kHz PCM: GMAVI %.2f s wall, %.2f s CPU, %d files, %.0f MB; "
                "ffmpeg -c copy %.2f s wall, %.2f s CPU, %.0f MB; ratio GMAVI/ffmpeg wall %.3f, CPU %.3f\n",
                seconds, ours.wall, ours.cpu, ours.files, ours.bytes / 1e6, ff.wall, ff.cpu, ff.bytes / 1e6,
                ours.wall / ff.wall, ours.cpu / ff.cpu);
}

// A single iteration, since each iteration already writes the whole stream twice; UseRealTime
// reports wall time.
BENCHMARK(BM_AviHour1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
