// The page arming and stopping on one thread while the frame path writes on another (run it
// under ThreadSanitizer too): every file that was opened is closed whole, and after the last stop
// no file is ever opened again.
#include "recorder_fixture.h"

#include <chrono>
#include <thread>

using namespace rectest;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RecorderThreads, StartStopThousandTimesWhileFramesAreWritten) {
    avitest::TempDir dir;
    const Stream s = makeH264(dir.path(), 96, 64, 10, 5);
    const std::string folder = dir / "cam";
    Harness h;
    // A new second for every name, so that names never run out; the real monotonic clock.
    std::atomic<int> names{0};
    h.rec.setClocks(
        [&] {
            std::time_t t = 1393769109 + names++;
            std::tm out{};
            gmtime_r(&t, &out);
            return out;
        },
        nullptr);

    std::atomic<bool> quit{false};
    std::atomic<long> frames{0};
    std::thread writer([&] {
        std::vector<char> sound(640, 5);
        for (long i = 0; !quit; ++i) {
            const Frame& f = s.frames[i % s.frames.size()];
            h.video(f, 96, 64, i % 50 == 0);
            h.rec.recordAudio(sound.data(), 640, true);
            ++frames;
        }
    });

    int reopened = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
        if (i % 4 == 0) {
            const long seen = frames;
            waitFor([&] { return frames >= seen + 2; }, std::chrono::seconds(10));
        }
        EXPECT_TRUE(h.rec.CloseRecord());
        // A frame that had seen recording armed just before the stop must not reopen a file.
        const long seen = frames;
        waitFor([&] { return frames >= seen + 2; }, std::chrono::seconds(10));
        if (h.rec.mbRecord || h.rec.isFileOpen()) ++reopened;
    }
    EXPECT_EQ(reopened, 0) << "the frame path re-armed a stopped recording";
    const auto afterStop = listDir(folder);
    const long seen = frames;
    EXPECT_TRUE(waitFor([&] { return frames >= seen + 300; }, std::chrono::seconds(30)));
    quit = true;
    writer.join();

    EXPECT_EQ(listDir(folder), afterStop) << "a file was opened after the last stop";
    EXPECT_FALSE(h.rec.isFileOpen());
    EXPECT_FALSE(h.rec.mbRecord);
    size_t files = 0;
    for (const auto& n : afterStop) {
        ASSERT_EQ(n.find("_idx"), std::string::npos) << n;
        const Bytes head = avitest::readFile(folder + "/" + n);
        struct stat st {};
        stat((folder + "/" + n).c_str(), &st);
        EXPECT_EQ(avitest::le32(head, 4), static_cast<uint32_t>(st.st_size - 8)) << n << " was not closed";
        ++files;
    }
    std::printf("%zu recordings\n", files);
    EXPECT_GE(files, 100u) << "the frame path opened files while armed";
    // A 500 per file (a size change starts a new one without a stop; a file that got no key frame
    // is removed at its close), a 501 for each stop that had one, nothing else.
    const auto msgs = h.messages();
    EXPECT_GE(std::count(msgs.begin(), msgs.end(), 500u), static_cast<long>(files));
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 500u) + std::count(msgs.begin(), msgs.end(), 501u),
              static_cast<long>(msgs.size()));
    bool open = false;
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i] == 501) {
            EXPECT_TRUE(open) << "a stop reported without a file, at " << i;
        }
        open = msgs[i] == 500;
    }
    EXPECT_FALSE(open) << "the last file was stopped without 501";
    const long stops = std::count(msgs.begin(), msgs.end(), 501u);
    const auto ind = h.indicators();
    ASSERT_EQ(ind.size(), 2 * static_cast<size_t>(stops));
    for (size_t i = 0; i < ind.size(); ++i) EXPECT_EQ(ind[i], i % 2 == 0) << i;
    // The first and the last file read back.
    EXPECT_EQ(probePackets(folder + "/" + afterStop.front())["v.codec_name"], "h264");
    expectDecodesCleanly(folder + "/" + afterStop.back());
}

// Deletion on the supervision thread, with no room ever, while frames are written and the page
// toggles recording: every closed recording goes, the open one never does.
TEST(RecorderThreads, DeletionRacesTheOpenRecording) {
    avitest::TempDir dir;
    const Stream s = makeH264(dir.path(), 96, 64, 10, 5);
    const std::string folder = dir / "cam";
    Harness h;
    std::atomic<int> names{0};
    h.rec.setClocks(
        [&] {
            std::time_t t = 1393769109 + names++;
            std::tm out{};
            gmtime_r(&t, &out);
            return out;
        },
        nullptr);
    static thread_local bool deleting = false;
    h.rec.setFreeSpaceQuery([&](const std::string&, uint64_t* b) {
        *b = deleting ? 0 : 1ull << 40;
        return true;
    });
    std::atomic<bool> quitWriter{false}, quitDeleter{false};
    std::atomic<long> frames{0};
    std::thread writer([&] {
        for (long i = 0; !quitWriter; ++i) {
            h.video(s.frames[i % s.frames.size()], 96, 64);
            ++frames;
        }
    });
    std::atomic<long> passes{0};
    std::thread deleter([&] {
        deleting = true;
        while (!quitDeleter) {
            h.rec.DelOldstRecordFile();
            ++passes;
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        h.rec.CloseRecord();
    }
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    const long seen = frames;
    ASSERT_TRUE(waitFor([&] { return frames >= seen + 100; }, std::chrono::seconds(30)));
    const long p = passes;
    ASSERT_TRUE(waitFor([&] { return passes >= p + 20; }, std::chrono::seconds(30)));
    quitDeleter = true;
    deleter.join();
    ASSERT_TRUE(h.rec.isFileOpen());
    const std::string open = h.rec.fileName();
    const std::string base = open.substr(folder.size() + 1);
    EXPECT_EQ(listDir(folder), (std::vector<std::string>{base, base + "_idx"}))
        << "closed recordings are deleted, the open one stays";
    quitWriter = true;
    writer.join();
    h.rec.CloseRecord();
    EXPECT_GT(std::atoi(probePackets(open)["v.nb_read_packets"].c_str()), 50);
    expectDecodesCleanly(open);
}

}  // namespace
