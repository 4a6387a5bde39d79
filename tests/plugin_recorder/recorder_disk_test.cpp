// Disks that fill or refuse: a full tmpfs, a file-size limit, free space measured on the record
// folder's own file system, and a new file that cannot be started.
#include "recorder_fixture.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace rectest;

namespace {

// Whole data chunks from the start of the movi list; counts the video ones, and where they end.
struct ChunkWalk {
    int video = 0;
    size_t end = 0;
};
ChunkWalk walkChunks(const Bytes& file) {
    ChunkWalk w;
    size_t pos = 348;  // two stream lists, then the movi list's header
    while (pos + 8 <= file.size()) {
        const std::string id = avitest::tag(file, pos);
        if (id != "00dc" && id != "01wb") break;
        uint32_t len = avitest::le32(file, pos + 4);
        if (pos + 8 + len > file.size()) break;
        if (id == "00dc") ++w.video;
        pos += 8 + len + (len & 1);
    }
    w.end = pos;
    return w;
}

// Checks a recording that a failing disk ended: ffprobe reads every whole chunk, the video is
// exactly the first frames written, the file's sizes are in place and no temporary index is left.
void checkCutRecording(const std::string& folder, const std::vector<Frame>& frames, const std::string& scratch) {
    auto names = listDir(folder);
    ASSERT_EQ(names.size(), 1u) << "one recording and no temporary index";
    const std::string avi = folder + "/" + names[0];
    const Bytes file = avitest::readFile(avi);
    EXPECT_EQ(avitest::le32(file, 4), file.size() - 8) << "the file was closed";
    const ChunkWalk w = walkChunks(file);
    ASSERT_GT(w.video, 0);
    auto p = probePackets(avi);
    EXPECT_EQ(p["v.codec_name"], "h264");
    EXPECT_EQ(p["v.nb_read_packets"], std::to_string(w.video)) << "ffprobe reads up to the last whole chunk";
    expectDecodesCleanly(avi);
    Bytes want;
    for (int i = 0; i < w.video; ++i) {
        const Bytes& d = frames[i % frames.size()].data;
        want.insert(want.end(), d.begin(), d.end());
    }
    EXPECT_EQ(copyVideo(avi, "h264", scratch), want);
    std::printf("%d frames in the file, %zu bytes\n", w.video, file.size());
}

// Frames and sound until recording disarms itself (at most `limit` frames).
int recordUntilDisarmed(Harness& h, const std::vector<Frame>& frames, int limit) {
    std::vector<char> sound(640, 7);
    int n = 0;
    for (; n < limit && h.rec.mbRecord; ++n) {
        h.mono += 40;
        h.video(frames[n % frames.size()], 320, 240, n == 0);
        h.rec.recordAudio(sound.data(), 640, true);
    }
    return n;
}

class RecorderDisk : public ::testing::Test {
protected:
    void SetUp() override { stream_ = makeH264(dir_.path(), 320, 240, 24, 12); }
    avitest::TempDir dir_;
    Stream stream_;
};

// A 2 MiB tmpfs written until it is full. The free-space rule is that file system's own reading
// with the limit scaled down to 1 MiB (the reading raised by 255 MiB), so that a small file system
// can be filled.
TEST_F(RecorderDisk, FullDiskClosesTheFileAndReports502Then501) {
    SmallFs fs("2m");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    Harness h;
    std::vector<std::string> asked;
    h.rec.setFreeSpaceQuery([&](const std::string& folder, uint64_t* bytes) {
        asked.push_back(folder);
        uint64_t real = 0;
        if (!Recorder::FreeSpaceOf(folder, &real)) return false;
        *bytes = real + Recorder::kMinFreeBytes - (1 << 20);
        return true;
    });
    const std::string folder = fs.path() + "/cam";
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    const int n = recordUntilDisarmed(h, stream_.frames, 100000);
    EXPECT_LT(n, 100000);
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 502, 501, 7}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.rec.mbRecord);
    EXPECT_FALSE(h.rec.isFileOpen());
    EXPECT_EQ(h.rec.mFrameRate, Recorder::kNewFile);
    for (const auto& f : asked) EXPECT_EQ(f, folder) << "free space is read on the record folder";
    checkCutRecording(folder, stream_.frames, dir_.path());
    // Frames after the stop open nothing.
    recordUntilDisarmed(h, stream_.frames, 5);
    h.video(stream_.frames[0], 320, 240, true);
    EXPECT_EQ(listDir(folder).size(), 1u);
}

// A write refused for another reason (a file-size limit; the disk has room): 503, then 501.
TEST_F(RecorderDisk, WriteErrorReports503Then501) {
    const std::string folder = dir_ / "cam";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{300 * 1024, 300 * 1024};
        setrlimit(RLIMIT_FSIZE, &rl);
        Harness h;
        int ok = h.rec.CheckCanRecord(folder.c_str(), true);
        recordUntilDisarmed(h, stream_.frames, 100000);
        std::vector<uint32_t> msgs = h.messages();
        msgs.push_back(ok);
        msgs.push_back(h.rec.isFileOpen());
        msgs.push_back(h.indicators().size() == 2 && h.indicators()[0] && !h.indicators()[1]);
        ssize_t len = static_cast<ssize_t>(msgs.size() * sizeof(uint32_t));
        _exit(write(pipefd[1], msgs.data(), len) == len ? 0 : 1);
    }
    close(pipefd[1]);
    uint32_t buf[16] = {};
    ssize_t got = 0, r;
    while ((r = read(pipefd[0], reinterpret_cast<char*>(buf) + got, sizeof buf - got)) > 0) got += r;
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::vector<uint32_t> msgs(buf, buf + got / sizeof(uint32_t));
    EXPECT_EQ(msgs, (std::vector<uint32_t>{500, 503, 501, /*armed*/ 1, /*open*/ 0, /*indicators on, off*/ 1}));
    EXPECT_LE(avitest::readFile(folder + "/" + listDir(folder)[0]).size(), 300u * 1024);
    checkCutRecording(folder, stream_.frames, dir_.path());
}

// The rule: more than 256 MiB free on the record folder's file system, whatever "/" has.
TEST_F(RecorderDisk, FreeSpaceIsThatOfTheRecordFileSystem) {
    if (freeBytes("/") <= (1ull << 30)) GTEST_SKIP() << "the test needs \"/\" to have plenty free";
    {
        SmallFs fs("256m");
        if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
        ASSERT_EQ(freeBytes(fs.path()), Recorder::kMinFreeBytes);
        Harness h;
        EXPECT_FALSE(h.rec.CheckCanRecord((fs.path() + "/cam").c_str(), true)) << "exactly 256 MiB free";
        EXPECT_EQ(h.messages(), (std::vector<uint32_t>{502, 7}));
        EXPECT_FALSE(h.rec.mbRecord);
        EXPECT_EQ(h.rec.filePath(), fs.path() + "/cam") << "the folder to clean up";
    }
    SmallFs fs("260m");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    const std::string folder = fs.path() + "/cam";
    Harness h;
    EXPECT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    ASSERT_TRUE(fillUntilFree(fs.path(), Recorder::kMinFreeBytes + 4096));
    EXPECT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true)) << "one page above the limit";
    unlink((fs.path() + "/ballast").c_str());
    ASSERT_TRUE(fillUntilFree(fs.path(), Recorder::kMinFreeBytes));
    EXPECT_FALSE(h.rec.CheckCanRecord(folder.c_str(), true));
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{502, 7}));
    EXPECT_TRUE(h.rec.mbRecord) << "a refused second arming leaves the first as it was";
}

// A new file at a picture-size change finds the disk low: the old file is closed whole, and the
// recording stops with 502 then 501 and the indicators off.
TEST_F(RecorderDisk, RotationOnALowDiskStops) {
    SmallFs fs("260m");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    const std::string folder = fs.path() + "/cam";
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    for (int i = 0; i < 24; ++i) h.video(stream_.frames[i], 320, 240, i == 0);
    ASSERT_TRUE(h.rec.isFileOpen());
    // Closing the file gives back the temporary index's pages: a little below the limit.
    ASSERT_TRUE(fillUntilFree(fs.path(), Recorder::kMinFreeBytes - (64 << 10)));
    const Stream small = makeH264(dir_.path(), 160, 120, 12, 12);
    h.video(small.frames[0], 160, 120, true);
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 502, 501, 7}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.rec.mbRecord);
    EXPECT_FALSE(h.rec.isFileOpen());
    for (int i = 1; i < 12; ++i) h.video(small.frames[i], 160, 120);
    unlink((fs.path() + "/ballast").c_str());
    auto names = listDir(folder);
    ASSERT_EQ(names.size(), 1u);
    auto p = probePackets(folder + "/" + names[0]);
    EXPECT_EQ(p["v.nb_read_packets"], "24");
    EXPECT_EQ(p["v.nb_frames"], "24");
    EXPECT_EQ(p["v.width"], "320");
    EXPECT_EQ(avitest::probeKeyFlags(folder + "/" + names[0]).size(), 24u) << "the index is in place";
}

// The new file cannot be made (the folder was replaced by a file): 503 then 501.
TEST_F(RecorderDisk, RotationThatCannotMakeTheFileStops) {
    const std::string folder = dir_ / "cam";
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    for (int i = 0; i < 3; ++i) h.video(stream_.frames[i], 320, 240, i == 0);
    ASSERT_TRUE(h.rec.isFileOpen());
    ASSERT_EQ(rename(folder.c_str(), (dir_ / "moved").c_str()), 0);
    avitest::writeFile(folder, Bytes{1});
    h.rec.mFrameRate = Recorder::kNewFile;  // as the player does when sound is switched on
    h.video(stream_.frames[3], 320, 240);
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 503, 501}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(h.rec.mbRecord);
    EXPECT_FALSE(h.rec.isFileOpen());
    auto p = probePackets(dir_ / "moved/manual_20140302140509.avi");
    EXPECT_EQ(p["v.nb_read_packets"], "3");
}

}  // namespace
