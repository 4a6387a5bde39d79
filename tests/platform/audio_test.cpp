// Audio queues: the WAV backend plays exactly what was queued at real-time pace, the input backend
// feeds a WAV file in blocks of the requested size, ALSA only where there is a sound card.
#include <kp/audio.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kp::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One directory per test program, made once and shared by all tests; if mkdtemp fails, /tmp itself
// is used.
std::string tempDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kp-audio-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// Reads the whole file; a missing file gives an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Captures the command's standard output, trailing newlines included; if popen fails the result is
// empty.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Records what the output queue hands back, on which thread.
struct Played {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Buffer*> buffers;
    std::vector<std::thread::id> threads;
    Clock::time_point last;

    // Output completion callback: records the buffer pointer, the calling thread and the time of
    // the latest return, then wakes waiters.
    static void cb(void* user, Queue*, Buffer* b) {
        auto* p = static_cast<Played*>(user);
        std::lock_guard<std::mutex> g(p->m);
        p->buffers.push_back(b);
        p->threads.push_back(std::this_thread::get_id());
        p->last = Clock::now();
        p->cv.notify_all();
    }
    bool waitFor(size_t n, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, d, [&] { return buffers.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return buffers.size();
    }
};

// A ramp that differs per buffer, so order and content are both checked.
void fill(Buffer* b, uint32_t bytes, int seed) {
    auto* s = static_cast<int16_t*>(b->data);
    for (uint32_t i = 0; i < bytes / 2; ++i) s[i] = static_cast<int16_t>(seed * 1000 + static_cast<int>(i) * 7 - 12000);
    b->size = bytes;
}

TEST(AudioWav, PlaysExactlyWhatWasQueuedAtRealTimePace) {
    std::string path = tempDir() + "/out.wav";
    Played played;
    Queue* q = nullptr;
    ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Wav, path}), kOk);
    EXPECT_EQ(q->backend(), Backend::Wav);
    EXPECT_EQ(q->wavPath(), path);
    std::vector<uint8_t> expected;
    // At 8000 Hz mono 16-bit the stream is 16000 bytes a second, so 3200 bytes last 0.2 s; masking
    // off the low bit turns 3199 into 3198, keeping whole samples.
    const uint32_t sizes[] = {3200, 1600, 3199 & ~1u, 1600};  // 0.2 + 0.1 + 0.2 + 0.1 s
    std::vector<Buffer*> bufs;
    for (int i = 0; i < 4; ++i) {
        Buffer* b = nullptr;
        ASSERT_EQ(q->allocateBuffer(9600, &b), kOk);
        fill(b, sizes[i], i);
        const uint8_t* d = static_cast<const uint8_t*>(b->data);
        expected.insert(expected.end(), d, d + sizes[i]);
        bufs.push_back(b);
        // All four are queued before start so playback runs through them back to back.
        ASSERT_EQ(q->enqueueBuffer(b), kOk);
    }
    auto t0 = Clock::now();
    ASSERT_EQ(q->start(), kOk);
    ASSERT_TRUE(played.waitFor(4, 10s));
    // Measured from just before start to the last buffer's return.
    double seconds = std::chrono::duration<double>(played.last - t0).count();
    // 9598 bytes at 16000 bytes a second is about 0.6 s, so the lower bound below is about 0.48 s.
    double should = expected.size() / 16000.0;
    EXPECT_GE(seconds, should * 0.8) << "faster than real time";
    EXPECT_LE(seconds, should + 3.0) << "far slower than real time";
    // Handed back in order, on one thread that is not ours.
    EXPECT_EQ(played.buffers, bufs);
    for (auto& id : played.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, played.threads[0]);
    }
    EXPECT_EQ(Queue::dispose(q, true), kOk);

    std::vector<uint8_t> file = readFile(path);
    // The data follows a 44-byte header, the size of a plain PCM WAV header.
    ASSERT_EQ(file.size(), 44 + expected.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()), expected);
    // An independent reader agrees on the format and length.
    std::string info;
    // soxi prints rate, channels, bits and sample count, one per line; the count is bytes / 2,
    // here 4799.
    for (const char* flag : {"-r", "-c", "-b", "-s"}) info += run(std::string("soxi ") + flag + " '" + path + "' 2>/dev/null");
    EXPECT_EQ(info, "8000\n1\n16\n" + std::to_string(expected.size() / 2) + "\n");
}

TEST(AudioWav, VolumeScalesTheSamples) {
    std::string path = tempDir() + "/volume.wav";
    Played played;
    Queue* q = nullptr;
    ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Wav, path}), kOk);
    // 1.5 is accepted but read back as 1.0, so volume is clamped at full scale.
    EXPECT_EQ(q->setVolume(1.5f), kOk);
    EXPECT_EQ(q->volume(), 1.0f);
    EXPECT_EQ(q->setVolume(0.5f), kOk);
    Buffer* b = nullptr;
    ASSERT_EQ(q->allocateBuffer(320, &b), kOk);
    auto* s = static_cast<int16_t*>(b->data);
    // Every sample is a multiple of 200, so halving is exact: sample 1 is -15800 and must come out
    // as -7900.
    for (int i = 0; i < 160; ++i) s[i] = static_cast<int16_t>(i * 200 - 16000);
    b->size = 320;
    q->enqueueBuffer(b);
    q->start();
    ASSERT_TRUE(played.waitFor(1, 5s));
    Queue::dispose(q, true);
    auto file = readFile(path);
    ASSERT_EQ(file.size(), 44u + 320u);
    const int16_t* out = reinterpret_cast<const int16_t*>(&file[44]);
    for (int i = 0; i < 160; ++i) EXPECT_EQ(out[i], (i * 200 - 16000) / 2);
}

TEST(AudioQueue, StopAndResetDiscardWhatIsQueuedWithoutCallbacks) {
    // Runs once with stop(true) and once with reset; both must drop the queued buffers without
    // handing them back.
    for (bool useReset : {false, true}) {
        Played played;
        Queue* q = nullptr;
        ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Null, ""}), kOk);
        std::vector<Buffer*> bufs;
        for (int i = 0; i < 5; ++i) {
            Buffer* b = nullptr;
            // Five 0.6 s buffers hold 3 s, so 20 ms after start the first is still playing and no
            // callback can be due yet.
            q->allocateBuffer(9600, &b);  // 0.6 s each
            fill(b, 9600, i);
            q->enqueueBuffer(b);
            bufs.push_back(b);
        }
        q->start();
        std::this_thread::sleep_for(20ms);
        if (useReset) q->reset();
        else q->stop(true);
        EXPECT_EQ(q->isRunning(), useReset) << "reset keeps running, stop does not";
        // Gives a late callback time to show up before the count is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(played.count(), 0u) << (useReset ? "reset" : "stop");
        // They are the owner's again: they can be queued anew and play.
        fill(bufs[0], 320, 9);
        EXPECT_EQ(q->enqueueBuffer(bufs[0]), kOk);
        q->start();
        EXPECT_TRUE(played.waitFor(1, 5s));
        Queue::dispose(q, true);
    }
}

TEST(AudioQueue, PauseHoldsAndStartGoesOn) {
    Played played;
    Queue* q = nullptr;
    ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Null, ""}), kOk);
    Buffer* bufs[3];
    for (auto& b : bufs) {
        // 800 bytes is 50 ms at 16000 bytes a second.
        q->allocateBuffer(800, &b);  // 50 ms each
        fill(b, 800, 1);
        q->enqueueBuffer(b);
    }
    q->start();
    ASSERT_TRUE(played.waitFor(1, 5s));
    q->pause();
    size_t held = played.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(played.count(), held + 1);  // at most the buffer being played when paused
    EXPECT_FALSE(q->isRunning());
    q->start();
    EXPECT_TRUE(played.waitFor(3, 5s));
    // Stopping without immediate plays what is queued, then the queue stops by itself.
    Buffer* b = played.buffers[0];
    fill(b, 800, 2);
    q->enqueueBuffer(b);
    q->stop(false);
    EXPECT_TRUE(played.waitFor(4, 5s));
    // Polls for up to one second for the queue to stop itself after draining.
    for (int i = 0; i < 100 && q->isRunning(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(q->isRunning());
    Queue::dispose(q, true);
}

TEST(AudioQueue, RefusesWhatItCannotPlay) {
    Queue* q = nullptr;
    StreamFormat f = pcm8kMono16();
    f.bitsPerChannel = 8;
    EXPECT_EQ(Queue::newOutput(f, Played::cb, nullptr, &q, Options{Backend::Null, ""}), kErrFormatNotSupported);
    f = pcm8kMono16();
    f.formatFlags |= kFlagIsFloat;
    EXPECT_EQ(Queue::newOutput(f, Played::cb, nullptr, &q, Options{Backend::Null, ""}), kErrFormatNotSupported);
    // A refused creation leaves the out pointer null.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, nullptr, &q, Options{Backend::Wav, "/nonexistent/dir/x.wav"}),
              kErrFile);

    Played played;
    ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Null, ""}), kOk);
    Buffer* b = nullptr;
    EXPECT_EQ(q->allocateBuffer(0, &b), kErrBadArgument);
    ASSERT_EQ(q->allocateBuffer(100, &b), kOk);
    // The size set here exceeds the 100 bytes allocated, which enqueue must reject.
    b->size = 200;  // more than it holds
    EXPECT_EQ(q->enqueueBuffer(b), kErrBadArgument);
    b->size = 100;
    EXPECT_EQ(q->enqueueBuffer(b), kOk);
    EXPECT_EQ(q->enqueueBuffer(b), kErrBadArgument) << "already queued";
    // Points at the queue's memory but was not allocated by the queue, so it counts as not owned,
    // like null.
    Buffer foreign(b->data, 100);
    EXPECT_EQ(q->enqueueBuffer(&foreign), kErrBufferNotOwned);
    EXPECT_EQ(q->enqueueBuffer(nullptr), kErrBufferNotOwned);
    EXPECT_EQ(Queue::dispose(q, true), kOk);
    EXPECT_EQ(Queue::dispose(nullptr, true), kErrBadArgument);
}

struct Captured {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> sizes, packets;
    std::vector<double> sampleTimes;

    // Input callback: copies what arrived, with its size, packet count and starting sample time,
    // then re-enqueues the buffer after the lock is released; without re-enqueueing, capture would
    // stop after three buffers (2880 bytes) and the wait for 9600 would time out.
    static void cb(void* user, Queue* q, Buffer* b, const TimeStamp* t, uint32_t n) {
        auto* c = static_cast<Captured*>(user);
        {
            std::lock_guard<std::mutex> g(c->m);
            const uint8_t* d = static_cast<const uint8_t*>(b->data);
            c->bytes.insert(c->bytes.end(), d, d + b->size);
            c->sizes.push_back(b->size);
            c->packets.push_back(n);
            c->sampleTimes.push_back(t->sampleTime);
            c->cv.notify_all();
        }
        q->enqueueBuffer(b);
    }
};

TEST(AudioWav, InputFeedsTheFileInBlocksOfTheRequestedSize) {
    std::string wav = tempDir() + "/mic.wav", raw = tempDir() + "/mic.raw";
    // Half a second of speech-like sound made by sox, and its samples as sox reads them.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 0.5 sine 300-900 gain -6 2>/dev/null").c_str()), 0)
        << "sox is needed";
    ASSERT_EQ(std::system(("sox '" + wav + "' -t raw -e signed -b 16 '" + raw + "' 2>/dev/null").c_str()), 0);
    std::vector<uint8_t> expected = readFile(raw);
    // Half a second at 8000 Hz, 2 bytes a sample: 4000 samples, 8000 bytes.
    ASSERT_EQ(expected.size(), 8000u);

    Captured cap;
    Queue* q = nullptr;
    ASSERT_EQ(Queue::newInput(pcm8kMono16(), Captured::cb, &cap, &q, Options{Backend::Wav, wav}), kOk);
    for (int i = 0; i < 3; ++i) {
        Buffer* b = nullptr;
        // 960 bytes is 480 samples, 60 ms.
        ASSERT_EQ(q->allocateBuffer(960, &b), kOk);
        ASSERT_EQ(q->enqueueBuffer(b), kOk);
    }
    auto t0 = Clock::now();
    q->start();
    {
        std::unique_lock<std::mutex> g(cap.m);
        // 9600 bytes is ten blocks, 0.6 s, which runs past the 8000 bytes of the file.
        ASSERT_TRUE(cap.cv.wait_for(g, 10s, [&] { return cap.bytes.size() >= 9600; }));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Queue::dispose(q, true);
    std::lock_guard<std::mutex> g(cap.m);
    EXPECT_GE(seconds, 0.6 * 0.8) << "faster than real time";
    for (size_t i = 0; i < cap.sizes.size(); ++i) {
        EXPECT_EQ(cap.sizes[i], 960u);
        EXPECT_EQ(cap.packets[i], 480u);
        // Block i starts at sample 480*i, so block 3 starts at 1440.
        EXPECT_EQ(cap.sampleTimes[i], 480.0 * i);
    }
    ASSERT_GE(cap.bytes.size(), 9600u);
    EXPECT_EQ(std::vector<uint8_t>(cap.bytes.begin(), cap.bytes.begin() + 8000), expected);
    // After the file, silence.
    for (size_t i = 8000; i < 9600; ++i) ASSERT_EQ(cap.bytes[i], 0) << i;
}

TEST(AudioWav, InputRefusesAFileOfAnotherFormat) {
    std::string wav = tempDir() + "/mic16k.wav";
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + wav + "' synth 0.1 sine 440 2>/dev/null").c_str()), 0);
    Queue* q = nullptr;
    EXPECT_EQ(Queue::newInput(pcm8kMono16(), Captured::cb, nullptr, &q, Options{Backend::Wav, wav}), kErrFormatNotSupported);
    std::string junk = tempDir() + "/junk.wav";
    // A file that starts like a WAV but has no format chunk must be refused as a file error, not
    // read.
    std::ofstream(junk) << "RIFF\xff\xff\xff\x7fWAVEdata\xff\xff\xff\x7f";
    EXPECT_EQ(Queue::newInput(pcm8kMono16(), Captured::cb, nullptr, &q, Options{Backend::Wav, junk}), kErrFile);
    EXPECT_EQ(Queue::newInput(pcm8kMono16(), Captured::cb, nullptr, &q, Options{Backend::Wav, tempDir() + "/none.wav"}), kErrFile);
    EXPECT_EQ(q, nullptr);
}

TEST(AudioAlsa, PlaysOnARealSoundCard) {
    if (!hasSoundCard()) GTEST_SKIP() << "this machine has no sound card: the ALSA backend is not tested here";
    Played played;
    Queue* q = nullptr;
    ASSERT_EQ(Queue::newOutput(pcm8kMono16(), Played::cb, &played, &q, Options{Backend::Alsa, ""}), kOk);
    Buffer* b = nullptr;
    q->allocateBuffer(1600, &b);
    fill(b, 1600, 0);
    q->enqueueBuffer(b);
    q->start();
    EXPECT_TRUE(played.waitFor(1, 5s));
    Queue::dispose(q, true);
}

TEST(AudioQueue, AlertSoundGoesThroughTheOutput) {
    std::string path = tempDir() + "/alert-%n.wav";
    setenv("KESTROVA_AUDIO", "wav", 1);
    setenv("KESTROVA_AUDIO_OUT", path.c_str(), 1);
    EXPECT_EQ(defaultBackend(), Backend::Wav);
    // Called twice; the comment below expects both tones in one file.
    ASSERT_TRUE(playAlertSound(4096));
    ASSERT_TRUE(playAlertSound(4096));
    // Whichever serial number the alert's queue got, one alert file fills with two tones.
    std::vector<uint8_t> data;
    // Polls for up to 3 s until the first alert file holds its header plus 4800 bytes.
    for (int i = 0; i < 300 && data.size() < 44 + 4800; ++i) {
        std::this_thread::sleep_for(10ms);
        std::string found = run("ls " + tempDir() + "/alert-*.wav 2>/dev/null | head -1");
        // Drops the newline that ls appends.
        if (!found.empty()) data = readFile(found.substr(0, found.size() - 1));
    }
    EXPECT_EQ(data.size(), 44u + 4800u);
}

TEST(AudioQueue, TickCountIsInSixtiethsOfASecond) {
    uint32_t a = tickCount();
    std::this_thread::sleep_for(200ms);
    uint32_t b = tickCount();
    // 200 ms is about 12 ticks at 60 a second; the bounds leave room for scheduling slack.
    EXPECT_GE(b - a, 10u);
    EXPECT_LE(b - a, 60u);
}

}  // namespace
