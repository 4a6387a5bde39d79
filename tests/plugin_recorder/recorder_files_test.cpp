// Recordings read back by ffprobe/ffmpeg: codec, picture size per file across a size change, frame
// counts, the sound's rate and duration, the exact bytes of both streams, the headers' rates, odd
// frame rates, and a new file at the size limit.
#include "recorder_fixture.h"

using namespace rectest;

namespace {

struct Codec {
    const char* name;
    int type;
    const char* ffCodec;
    const char* tag;
    const char* copyFormat;
};
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }
const Codec kCodecs[] = {
    {"H264", FRAME_TYPE_VIDEO, "h264", "H264", "h264"},
    {"MJPEG", FRAME_TYPE_MJPEG, "mjpeg", "MJPG", "mjpeg"},
};

// What ffprobe must find in one recording.
struct Expect {
    int width, height;
    size_t firstFrame, endFrame;  // the frames of the stream written to it
    size_t audioBlocks;           // 640-byte sound blocks written to it
    int64_t elapsedMs;            // from the file's opening to its last frame
};

class RecorderFiles : public ::testing::TestWithParam<Codec> {
protected:
    bool h264() const { return GetParam().type == FRAME_TYPE_VIDEO; }
    Stream make(int w, int h, int count) {
        return h264() ? makeH264(dir_.path(), w, h, count, 12) : makeJpegs(dir_.path(), w, h, count);
    }
    void checkFile(const std::string& avi, const Stream& s, const Expect& e, const Bytes& pcm, size_t pcmFrom) {
        SCOPED_TRACE(avi);
        auto p = probePackets(avi);
        const size_t frames = e.endFrame - e.firstFrame;
        EXPECT_EQ(p["v.codec_name"], GetParam().ffCodec);
        EXPECT_EQ(p["v.codec_tag_string"], GetParam().tag);
        EXPECT_EQ(p["v.width"], std::to_string(e.width));
        EXPECT_EQ(p["v.height"], std::to_string(e.height));
        EXPECT_EQ(p["v.nb_read_packets"], std::to_string(frames));
        EXPECT_EQ(p["v.nb_frames"], std::to_string(frames));
        // The file's rate is the average received since it was opened.
        EXPECT_EQ(p["v.r_frame_rate"], std::to_string(frames * 1000 / e.elapsedMs) + "/1");
        EXPECT_EQ(p["a.codec_name"], "pcm_s16le");
        EXPECT_EQ(p["a.sample_rate"], "8000");
        EXPECT_EQ(p["a.channels"], "1");
        EXPECT_EQ(p["a.nb_read_packets"], std::to_string(e.audioBlocks));
        EXPECT_NEAR(audioEnd(avi), e.audioBlocks * 0.04, 1e-6) << "8000 samples per second";
        expectDecodesCleanly(avi);
        EXPECT_EQ(copyVideo(avi, GetParam().copyFormat, dir_.path()), concat(s.frames, e.firstFrame, e.endFrame))
            << "the video copied out differs from the frames written";
        std::string out;
        const std::string a = dir_ / "audio.out";
        EXPECT_EQ(avitest::run("ffmpeg -nostdin -v error -y -i '" + avi + "' -map 0:a -c copy -f s16le '" + a + "'",
                               &out), 0) << out;
        EXPECT_EQ(avitest::readFile(a), Bytes(pcm.begin() + pcmFrom, pcm.begin() + pcmFrom + e.audioBlocks * 640));
        std::vector<bool> keys;
        for (size_t i = e.firstFrame; i < e.endFrame; ++i) keys.push_back(h264() ? s.frames[i].key : true);
        EXPECT_EQ(avitest::probeKeyFlags(avi), keys) << "JPEG pictures are all key frames";
        EXPECT_FALSE(avitest::exists(avi + "_idx"));
    }
    avitest::TempDir dir_;
};

// 320×240 from frame 5 (an H.264 file then starts at the key frame 12), then 160×120 from frame 3:
// two files, each with its own pictures' size, each starting with a key frame; sound after each
// frame (from the key frame on for H.264, as the player's PCM branch does; always for JPEG, as its
// IMA branch does).
TEST_P(RecorderFiles, PictureSizeChangeGivesTwoFilesThatReadBackExactly) {
    const Stream big = make(320, 240, 36), small = make(160, 120, 30);
    const Bytes pcm = makePcm(dir_.path(), 4);
    ASSERT_EQ(pcm.size(), 64000u);
    const std::string folder = dir_ / "rec/192.168.0.9";
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    size_t pcmPos = 0;
    std::vector<size_t> pcmStart;
    std::vector<size_t> blocks;
    std::vector<int64_t> openedAt, lastAt;
    auto feed = [&](const Stream& s, size_t from) {
        for (size_t i = from; i < s.frames.size(); ++i) {
            h.mono += 40;
            const bool wasOpen = h.rec.isFileOpen();
            const std::string before = h.rec.fileName();
            EXPECT_TRUE(h.video(s.frames[i], s.width, s.height, i == from, GetParam().type));
            if (!wasOpen || h.rec.fileName() != before) {
                openedAt.push_back(h.mono);
                lastAt.push_back(h.mono);
                pcmStart.push_back(pcmPos);
                blocks.push_back(0);
            }
            const bool written = h.rec._bFirstIFrame;
            if (written) lastAt.back() = h.mono;
            h.rec.recordAudio(reinterpret_cast<const char*>(pcm.data() + pcmPos), 640, h264());
            if (written) {
                pcmPos += 640;
                ++blocks.back();
            }
        }
    };
    feed(big, 5);
    feed(small, 3);
    EXPECT_TRUE(h.rec.CloseRecord());
    EXPECT_FALSE(h.rec.mbRecord);
    EXPECT_EQ(h.rec.mFrameRate, Recorder::kNewFile);
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 500, 501}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false}));
    EXPECT_EQ(listDir(folder),
              (std::vector<std::string>{"manual_20140302140509.avi", "manual_20140302140509_2.avi"}));
    ASSERT_EQ(openedAt.size(), 2u);
    const size_t first = h264() ? 12 : 5, second = h264() ? 12 : 3;
    checkFile(folder + "/manual_20140302140509.avi", big,
              {320, 240, first, big.frames.size(), blocks[0], lastAt[0] - openedAt[0]}, pcm, pcmStart[0]);
    checkFile(folder + "/manual_20140302140509_2.avi", small,
              {160, 120, second, small.frames.size(), blocks[1], lastAt[1] - openedAt[1]}, pcm, pcmStart[1]);
    EXPECT_EQ(blocks[0], big.frames.size() - first);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderFiles, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

struct Headers {
    tagAviMainHeader main;
    tagAviStreamHeader video, audio;
    GmAviStreamFormatTag videoFormat;
};
Headers readHeaders(const std::string& avi) {
    Headers r{};
    tagGMAviHandle* h = GMAVIOpen(avi.c_str(), GMAVI_MODE_READ, 0);
    EXPECT_NE(h, nullptr) << avi;
    if (!h) return r;
    EXPECT_EQ(GMAVIGetAviMainHeader(h, &r.main), 0);
    EXPECT_EQ(GMAVIGetStreamHeader(h, 1, &r.video, &r.videoFormat, nullptr), 0);
    EXPECT_EQ(GMAVIGetStreamHeader(h, 2, &r.audio, nullptr, nullptr), 0);
    GMAVIClose(h);
    return r;
}

// 25 frames over the first 1000 ms of a file give 25 frames per second; a clock far beyond 32
// bits of milliseconds changes nothing; 640 bytes of sound are 320 samples.
TEST(RecorderHeaders, RatesSizesAndLengths) {
    avitest::TempDir dir;
    const Stream s = makeH264(dir.path(), 176, 144, 25, 25);
    Harness h;
    const int64_t base = int64_t{5} << 32;
    h.mono = base;
    const std::string folder = dir / "cam";
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    std::vector<char> sound(640, 1);
    for (int k = 0; k < 25; ++k) {
        h.mono = base + k * 1000 / 24;
        h.video(s.frames[k], 176, 144, k == 0, FRAME_TYPE_VIDEO, 30);
        h.rec.recordAudio(sound.data(), 640, true);
    }
    EXPECT_EQ(h.rec.mFrameRate, 30) << "the file was started with the frame's rate";
    const std::string avi = h.rec.fileName();
    h.rec.CloseRecord();
    Headers r = readHeaders(avi);
    EXPECT_EQ(r.video.dwRate, 25);
    EXPECT_EQ(r.video.dwScale, 1);
    EXPECT_EQ(r.video.dwLength, 25);
    EXPECT_EQ(std::string(r.video.fccHandler, 4), "H264");
    EXPECT_EQ(r.video.rcFrame.right, 176);
    EXPECT_EQ(r.video.rcFrame.bottom, 144);
    EXPECT_EQ(r.videoFormat.video_format.bmiHeader.biWidth, 176);
    EXPECT_EQ(r.videoFormat.video_format.bmiHeader.biHeight, 144);
    EXPECT_EQ(r.main.dwTotalFrames, 25);
    EXPECT_EQ(r.main.dwWidth, 176);
    EXPECT_EQ(r.main.dwHeight, 144);
    EXPECT_EQ(r.main.dwMicroSecPerFrame, 1000000 / 30);
    EXPECT_EQ(r.main.dwMaxBytesPerSec, 500000);
    EXPECT_EQ(r.audio.dwLength, 25 * 320);
    EXPECT_EQ(r.audio.dwRate, 8000);
    EXPECT_EQ(r.audio.dwSampleSize, 2);
}

// Frame rates a camera may send that make no sense still give one valid file, not a new file per
// frame (-100 is the "new file" mark) and not an unfilled header (0).
TEST(RecorderHeaders, OddFrameRatesStillGiveAValidFile) {
    avitest::TempDir dir;
    const Stream s = makeH264(dir.path(), 128, 96, 12, 6);
    for (uint32_t rate : {0u, 0xFFFFFF9Cu, 0xFFFFFFFFu, 1000000u, 241u}) {
        SCOPED_TRACE(rate);
        const std::string folder = dir / ("cam" + std::to_string(rate));
        Harness h;
        ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
        for (size_t k = 0; k < s.frames.size(); ++k) {
            h.mono += 40;
            h.video(s.frames[k], 128, 96, k == 0, FRAME_TYPE_VIDEO, rate);
            EXPECT_NE(h.rec.mFrameRate, Recorder::kNewFile);
        }
        const std::string avi = h.rec.fileName();
        h.rec.CloseRecord();
        EXPECT_EQ(listDir(folder).size(), 1u);
        auto p = probePackets(avi);
        EXPECT_EQ(p["v.codec_name"], "h264");
        EXPECT_EQ(p["v.nb_read_packets"], "12");
        EXPECT_EQ(p["v.width"], "128");
        expectDecodesCleanly(avi);
        Headers r = readHeaders(avi);
        EXPECT_GT(r.main.dwMicroSecPerFrame, 0);
        EXPECT_EQ(r.main.dwMicroSecPerFrame, 1000000 / 30);
        EXPECT_EQ(r.video.dwRate, 12 * 1000 / (11 * 40));
    }
}

// A file that reaches 256 MiB of data takes no more chunks; the next picture starts a new file,
// which begins at the next key frame.
TEST(RecorderHeaders, NewFileAfter256MiB) {
    avitest::TempDir dir;
    if (freeBytes(dir.path()) < (1ull << 30)) GTEST_SKIP() << "needs 1 GiB free in /tmp";
    const Stream s = makeH264(dir.path(), 128, 96, 4, 4);
    // Big access units: a real one followed by zero bytes (allowed after a NAL unit).
    std::vector<Frame> big;
    for (const Frame& f : s.frames) {
        Frame b = f;
        b.data.resize(9 << 20, 0);
        big.push_back(b);
    }
    const std::string folder = dir / "cam";
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    int k = 0;
    for (; k < 40 && h.messages().size() < 2; ++k) h.video(big[k % 4], 128, 96, k == 0);
    // 29 chunks of 9 MiB: the 30th finds more than 256 MiB written and is dropped; the 31st starts
    // a new file but is not a key frame, so that file's first frame is the 33rd.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 500}));
    EXPECT_EQ(k, 31);
    for (int j = 0; j < 4; ++j, ++k) h.video(big[k % 4], 128, 96);
    h.rec.CloseRecord();
    auto files = listDir(folder);
    ASSERT_EQ(files.size(), 2u);
    auto p = probePackets(folder + "/" + files[0]);
    EXPECT_EQ(p["v.nb_read_packets"], "29");
    p = probePackets(folder + "/" + files[1]);
    EXPECT_EQ(p["v.nb_read_packets"], "3");
    EXPECT_EQ(avitest::probeKeyFlags(folder + "/" + files[1]), (std::vector<bool>{true, false, false}));
}

}  // namespace
