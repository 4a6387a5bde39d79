// Files written by GMAVI, read back by ffprobe/ffmpeg as the independent peer: complete files,
// recordings cut off by SIGKILL, and recordings that run into a full disk.
#include "avi_test_util.h"

#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>

using namespace avitest;

namespace {

struct Codec {
    const char* name;
    const char* handler;
    const char* ffCodec;
    const char* copyFormat;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

const Codec kCodecs[] = {
    {"H264", "H264", "h264", "h264"},
    {"MJPEG", "MJPG", "mjpeg", "mjpeg"},
};

class AviPeer : public ::testing::TestWithParam<Codec> {
protected:
    void SetUp() override {
        media_ = makeMedia(dir_.path());
        ASSERT_EQ(media_.h264.size(), 50u);
        ASSERT_EQ(media_.mjpeg.size(), 50u);
        ASSERT_EQ(media_.pcm.size(), 32000u);
    }
    const std::vector<Frame>& frames() const {
        return std::string(GetParam().name) == "H264" ? media_.h264 : media_.mjpeg;
    }
    // ffmpeg's copy of the video stream, as the stream's own format.
    Bytes copyOut(const std::string& avi) {
        std::string out, dst = dir_ / "copy.out";
        int rc = run(std::string("ffmpeg -nostdin -v error -y -i '") + avi + "' -map 0:v:0 -c copy -f " +
                         GetParam().copyFormat + " '" + dst + "'",
                     &out);
        EXPECT_EQ(rc, 0) << out;
        return readFile(dst);
    }
    TempDir dir_;
    Media media_;
};

TEST_P(AviPeer, CompleteFileReadsBackExactly) {
    const std::string avi = dir_ / "rec.avi";
    WriteResult w = record(avi, frames(), media_.pcm, GetParam().handler, 320, 240, 25);
    ASSERT_EQ(w.firstError, 0);
    ASSERT_EQ(w.closeResult, 0);
    ASSERT_EQ(w.videoWritten, 50);
    EXPECT_TRUE(exists(avi + "_idx")) << "the temporary index stays for the caller to remove";

    auto p = probe(avi);
    EXPECT_EQ(p["v.codec_name"], GetParam().ffCodec);
    EXPECT_EQ(p["v.codec_tag_string"], GetParam().handler);
    EXPECT_EQ(p["v.width"], "320");
    EXPECT_EQ(p["v.height"], "240");
    EXPECT_EQ(p["v.r_frame_rate"], "25/1");
    EXPECT_EQ(p["v.nb_frames"], "50");
    EXPECT_EQ(p["v.nb_read_frames"], "50");
    EXPECT_EQ(p["a.codec_name"], "pcm_s16le");
    EXPECT_EQ(p["a.sample_rate"], "8000");
    EXPECT_EQ(p["a.channels"], "1");
    EXPECT_EQ(p["a.nb_frames"], "16000") << "audio length counts samples";
    EXPECT_NEAR(std::atof(p["v.duration"].c_str()), 2.0, 0.001);
    EXPECT_NEAR(std::atof(p["f.duration"].c_str()), 2.0, 0.001);

    std::string out;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -xerror -i '" + avi + "' -f null -", &out), 0) << out;
    EXPECT_EQ(out, "");

    EXPECT_EQ(copyOut(avi), concat(frames(), 50)) << "copied video differs from what was written";

    std::vector<bool> want;
    for (auto& f : frames()) want.push_back(f.key);
    EXPECT_EQ(probeKeyFlags(avi), want);

    // The index itself: 100 entries, key flags on the video entries that are key frames.
    Bytes file = readFile(avi);
    uint32_t riff = le32(file, 4);
    EXPECT_EQ(riff, file.size() - 8);
    size_t idx = file.size() - 8 - 100 * 16;
    ASSERT_EQ(tag(file, idx), "idx1");
    EXPECT_EQ(le32(file, idx + 4), 1600u);
    for (int i = 0; i < 100; ++i) {
        size_t e = idx + 8 + i * 16;
        EXPECT_EQ(tag(file, e), i % 2 ? "01wb" : "00dc");
        EXPECT_EQ(le32(file, e + 4), (i % 2 == 0 && want[i / 2]) ? 16u : 0u) << "entry " << i;
    }
}

TEST_P(AviPeer, ReadsWhatFfmpegWrote) {
    const bool h264 = std::string(GetParam().name) == "H264";
    const std::string ref = dir_ / "ffmpeg.avi";
    const std::string input = h264 ? "-f h264 -framerate 25 -i '" + dir_ / "v.h264" + "'"
                                   : "-framerate 25 -i '" + dir_ / "j%04d.jpg" + "'";
    std::string out;
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y " + input + " -f s16le -ar 8000 -ac 1 -i '" + dir_ / "a.pcm" +
                      "' -c copy -f avi '" + ref + "'", &out), 0) << out;
    tagGMAviHandle* h = GMAVIOpen(ref.c_str(), GMAVI_MODE_READ, 0);
    ASSERT_NE(h, nullptr);
    int streams = 0;
    EXPECT_EQ(GMAVIGetStreamHeaderNum(h, &streams), 0);
    EXPECT_EQ(streams, 2);
    std::vector<char> buf(1 << 20);
    Bytes video, audio;
    std::vector<bool> keys;
    for (;;) {
        int id = 0, len = static_cast<int>(buf.size()), key = 0;
        int rc = GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, &key, nullptr, nullptr);
        if (rc == GMAVI_END) break;
        ASSERT_EQ(rc, 0);
        Bytes& dst = (id & 0xFFFF0000) == ('d' << 16 | 'c' << 24) ? video : audio;
        dst.insert(dst.end(), buf.begin(), buf.begin() + len);
        // ffmpeg fills time gaps with empty video chunks; they carry no frame.
        if (&dst == &video && len > 0) keys.push_back(key != 0);
    }
    GMAVIClose(h);
    EXPECT_EQ(video, concat(frames(), 50));
    EXPECT_EQ(audio, media_.pcm);
    // Key flags as ffmpeg put them in its index.
    EXPECT_EQ(keys, probeKeyFlags(ref));
}

TEST_P(AviPeer, CutOffRecordingStaysReadable) {
    const std::string avi = dir_ / "cut.avi";
    // The child announces every frame; the first 60 wait for the parent's answer, after which it
    // runs free and is killed a moment later, wherever it is.
    int note[2], ack[2];
    ASSERT_EQ(pipe(note), 0);
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(note[0]);
        close(ack[1]);
        record(avi, frames(), media_.pcm, GetParam().handler, 320, 240, 25, 1000000, [&](int i) {
            char c = 'f';
            if (write(note[1], &c, 1) != 1) return false;
            return i >= 59 || read(ack[0], &c, 1) == 1;
        });
        _exit(0);
    }
    close(note[1]);
    close(ack[0]);
    int seen = 0;
    char c = 'a';
    while (seen < 60 && read(note[0], &c, 1) == 1) {
        ++seen;
        if (seen < 60 && write(ack[1], &c, 1) != 1) break;
    }
    usleep(20000);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    close(note[0]);
    close(ack[1]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the recorder must still have been running";
    ASSERT_EQ(seen, 60);

    Bytes file = readFile(avi);
    ASSERT_GT(file.size(), 348u);
    EXPECT_EQ(le32(file, 4), 0u) << "sizes are only put in place at close";
    // Whole chunks in the file, walked from the first one.
    const size_t dataStart = 348;
    size_t pos = dataStart;
    int videoChunks = 0, chunks = 0;
    std::vector<std::pair<uint32_t, uint32_t>> chunkAt;  // (offset from movi code, length)
    while (pos + 8 <= file.size()) {
        uint32_t len = le32(file, pos + 4);
        if (pos + 8 + len > file.size()) break;
        chunkAt.push_back({static_cast<uint32_t>(pos - (dataStart - 4)), len});
        if (tag(file, pos) == "00dc") ++videoChunks;
        ++chunks;
        pos += 8 + len + (len & 1);
    }
    ASSERT_GE(videoChunks, 60);

    auto p = probe(avi);
    EXPECT_EQ(p["v.codec_name"], GetParam().ffCodec);
    EXPECT_EQ(p["v.nb_read_frames"], std::to_string(videoChunks));
    // Headers were rewritten after every frame: the count is the last one announced or the next.
    int headerCount = std::atoi(p["v.nb_frames"].c_str());
    EXPECT_TRUE(headerCount == videoChunks || headerCount == videoChunks - 1) << headerCount;
    std::string out;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -xerror -i '" + avi + "' -f null -", &out), 0) << out;
    EXPECT_EQ(copyOut(avi), concat(frames(), videoChunks));

    // The temporary index is left next to the file and describes the chunks written so far.
    ASSERT_TRUE(exists(avi + "_idx"));
    Bytes idx = readFile(avi + "_idx");
    ASSERT_EQ(idx.size() % 16, 0u);
    size_t entries = idx.size() / 16;
    EXPECT_TRUE(entries == static_cast<size_t>(chunks) || entries + 1 == static_cast<size_t>(chunks))
        << entries << " entries for " << chunks << " chunks";
    for (size_t i = 0; i < entries && i < chunkAt.size(); ++i) {
        EXPECT_EQ(le32(idx, i * 16 + 8), chunkAt[i].first) << "entry " << i;
        EXPECT_EQ(le32(idx, i * 16 + 12), chunkAt[i].second) << "entry " << i;
    }
}

// Frames are written until the file system refuses; the failure must be reported and the file
// must hold exactly the frames that were reported as written.
void checkFullDisk(const std::string& avi, const WriteResult& w, const std::vector<Frame>& frames,
                   const Codec& codec, const std::string& scratch) {
    std::printf("%d frames written before the refusal; close result %d\n", w.videoWritten, w.closeResult);
    EXPECT_EQ(w.firstError, GMAVI_ERR_WRITE);
    ASSERT_GT(w.videoWritten, 0);
    auto p = probe(avi);
    EXPECT_EQ(p["v.codec_name"], codec.ffCodec);
    EXPECT_EQ(p["v.nb_read_frames"], std::to_string(w.videoWritten));
    std::string out;
    EXPECT_EQ(run("ffmpeg -nostdin -v error -xerror -i '" + avi + "' -f null -", &out), 0) << out;
    const std::string dst = scratch + "/copy.out";
    EXPECT_EQ(run("ffmpeg -nostdin -v error -y -i '" + avi + "' -map 0:v:0 -c copy -f " + codec.copyFormat +
                      " '" + dst + "'", &out), 0) << out;
    EXPECT_EQ(readFile(dst), concat(frames, w.videoWritten));
    Bytes file = readFile(avi);
    if (w.closeResult == 0) {
        // The index made it: it lists every chunk.
        EXPECT_EQ(le32(file, 4), file.size() - 8);
        EXPECT_EQ(probeKeyFlags(avi).size(), static_cast<size_t>(w.videoWritten));
    } else {
        EXPECT_EQ(w.closeResult, GMAVI_ERR_WRITE);
        EXPECT_EQ(le32(file, 4), file.size() - 8) << "sizes are valid even without the index";
    }
}

TEST_P(AviPeer, FullFileSystemIsReported) {
    TempDir mnt;
    if (mount("kestrova-avi", mnt.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the file-size-limit test covers short writes";
    const std::string avi = mnt / "full.avi";
    WriteResult w = record(avi, frames(), media_.pcm, GetParam().handler, 320, 240, 25, 100000);
    // Read from a copy so the checks have room to work.
    std::string out;
    run("cp '" + avi + "' '" + dir_.path() + "/full.avi'", &out);
    umount2(mnt.path().c_str(), MNT_DETACH);
    checkFullDisk(dir_ / "full.avi", w, frames(), GetParam(), dir_.path());
}

TEST_P(AviPeer, FileSizeLimitIsReported) {
    // RLIMIT_FSIZE makes writes past 600 KiB short (EFBIG), as a full disk would; it needs its own
    // process because the limit is per process.
    const std::string avi = dir_ / "limit.avi";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{600 * 1024, 600 * 1024};
        setrlimit(RLIMIT_FSIZE, &rl);
        WriteResult w = record(avi, frames(), media_.pcm, GetParam().handler, 320, 240, 25, 100000);
        ssize_t n = write(pipefd[1], &w, sizeof w);
        _exit(n == sizeof w ? 0 : 1);
    }
    close(pipefd[1]);
    WriteResult w;
    ssize_t n = read(pipefd[0], &w, sizeof w);
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof w));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LE(readFile(avi).size(), 600u * 1024);
    checkFullDisk(avi, w, frames(), GetParam(), dir_.path());
}

INSTANTIATE_TEST_SUITE_P(Codecs, AviPeer, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
