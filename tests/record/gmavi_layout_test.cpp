// Byte layout of GMAVI files, the header fillers, argument checks, the movi limit, and reading,
// seeking and index search through the library's own reader; the preallocated and append modes.
#include "avi_test_util.h"

using namespace avitest;

namespace {

// Records through one GMAVI handle with fixed settings: a 640x480 video stream at 25 frames per
// second and an 8000 Hz audio stream. Tests that need other inputs call the library directly on h
// or on the header fields.
struct Writer {
    tagGMAviHandle* h = nullptr;
    int vid = 0, aid = 0;
    tagAviMainHeader mh{};
    tagAviStreamHeader vh{}, ah{};
    GmAviStreamFormatTag vf{}, af{};

    // Opens the file and fills the three headers, but installs none of them; streams() must run
    // before any put, since the library refuses stream headers once data has been written. A
    // failed open is only recorded as a test failure, so h may stay null and later calls then get
    // the null-handle errors.
    explicit Writer(const std::string& path, int mode = GMAVI_MODE_CREATE, int prealloc = 0) {
        h = GMAVIOpen(path.c_str(), mode, prealloc);
        EXPECT_NE(h, nullptr);
        GMAVIFillAviMainHeaderValues(&mh, 640, 480, 25, 4194304, 0);
        // Made-up frame bytes under a codec tag ffmpeg does not decode, so it only counts packets.
        GMAVIFillVideoStreamHeaderValues(&vh, &vf, "ZZZZ", 640, 480, 25, 0, 0);
        GMAVIFillAudioStreamHeaderValues(&ah, &af, "PCM ", 1, 8000, 128000, 0);
    }
    // Main header first, then video, then audio. This order sets the ids: video gets 00dc and
    // audio gets 01wb, as the layout test checks. A failing ASSERT here only leaves this helper,
    // so the calling test goes on.
    void streams() {
        ASSERT_EQ(GMAVISetAviMainHeader(h, &mh), 0);
        ASSERT_EQ(GMAVISetStreamHeader(h, &vh, &vf, &vid), 0);
        ASSERT_EQ(GMAVISetStreamHeader(h, &ah, &af, &aid), 0);
    }
    // Writes one chunk and its index entry, passing the optional extra bytes and a movi limit. The
    // default limit of 1 << 28 (268435456 bytes) is far above anything these tests write, so
    // GMAVI_ERR_FULL is reached only where a test lowers it or the file is preallocated.
    int put(int id, const Bytes& d, bool key = false, const Bytes* extra = nullptr, int limit = 1 << 28) {
        return GMAVISetStreamDataAndIndex(h, id, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()),
                                          key, extra ? extra->data() : nullptr,
                                          extra ? static_cast<int>(extra->size()) : 0, limit);
    }
    // Clearing h keeps the destructor from closing the handle a second time. The destructor closes
    // only handles a test never closed itself, and it drops the result.
    int close() {
        int rc = GMAVIClose(h);
        h = nullptr;
        return rc;
    }
    ~Writer() {
        if (h) GMAVIClose(h);
    }
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds and
// lengths give each chunk its own content, which lets the read tests tell chunks apart.
Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Counts the packets ffprobe reads from the first video stream. Trailing newlines and carriage
// returns are stripped so the result compares with a plain number such as "2". The path is put in
// single quotes for the shell.
std::string videoPackets(const std::string& file) {
    std::string out;
    run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
            file + "'", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Copies the four characters in memory order into an int, the form in which stream ids and codec
// tags are compared with the library's values. s must hold at least four bytes.
int fcc(const char* s) {
    int v;
    std::memcpy(&v, s, 4);
    return v;
}

// The avih chunk of 8 + 56 bytes runs from 24 to 88. The video strl list spans 8 + 116 bytes to
// 212 and the audio one to 336, where LIST movi starts. That makes hdrl 336 - 20 = 316 bytes and
// puts the first chunk at 348.
TEST(GmaviLayout, RecordingFileHasTheDocumentedLayout) {
    TempDir dir;
    const std::string path = dir / "a.avi";
    Writer w(path);
    w.streams();
    EXPECT_EQ(w.vid, fcc("00dc"));
    EXPECT_EQ(w.aid, fcc("01wb"));
    ASSERT_EQ(w.put(w.vid, filled(1000, 1), true), 0);
    ASSERT_EQ(w.put(w.vid, filled(1001, 2)), 0);
    ASSERT_EQ(w.put(w.vid, filled(4, 3)), 0);
    ASSERT_EQ(w.put(w.aid, filled(640, 4)), 0);
    // Before close: zero sizes, entries only in the temporary index.
    Bytes open = readFile(path);
    EXPECT_EQ(le32(open, 4), 0u);
    EXPECT_EQ(le32(open, 16), 0u);
    EXPECT_EQ(le32(open, 340), 0u);
    // 64 bytes are four index entries of 16 bytes, one for each put.
    EXPECT_EQ(readFile(path + "_idx").size(), 64u);
    ASSERT_EQ(w.close(), 0);

    Bytes f = readFile(path);
    EXPECT_EQ(tag(f, 0), "RIFF");
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(tag(f, 8), "AVI ");
    EXPECT_EQ(tag(f, 12), "LIST");
    EXPECT_EQ(le32(f, 16), 316u);
    EXPECT_EQ(tag(f, 20), "hdrl");
    EXPECT_EQ(tag(f, 24), "avih");
    // Each strl list holds a strh chunk of 8 + 56 bytes from +12 to +76, then strf with a 40-byte
    // format, filling 8 + 116 bytes.
    for (size_t at : {88u, 212u}) {
        EXPECT_EQ(tag(f, at), "LIST");
        EXPECT_EQ(le32(f, at + 4), 116u);
        EXPECT_EQ(tag(f, at + 8), "strl");
        EXPECT_EQ(tag(f, at + 12), "strh");
        EXPECT_EQ(tag(f, at + 76), "strf");
        EXPECT_EQ(le32(f, at + 80), 40u);
    }
    EXPECT_EQ(tag(f, 336), "LIST");
    EXPECT_EQ(tag(f, 344), "movi");
    // Index offsets count from the movi tag at 344, so this first chunk is at offset 4.
    const size_t movi = 348;
    EXPECT_EQ(tag(f, movi), "00dc");
    // Chunk sizes are exact; an odd chunk is followed by a zero pad byte.
    EXPECT_EQ(le32(f, movi + 4), 1000u);
    // The first chunk takes 8 + 1000 bytes, so the second starts at offset 1012 and its size field
    // sits 4 bytes further.
    EXPECT_EQ(le32(f, movi + 1012 - 4 + 4), 1001u);
    // The 1001 data bytes are padded to 1002, so the second chunk takes 1010 bytes and the third
    // starts at offset 2022. The third takes 8 + 4 bytes, which puts the audio chunk at 2034.
    EXPECT_EQ(f[movi - 4 + 1012 + 8 + 1001], 0);
    EXPECT_EQ(le32(f, movi - 4 + 2022 + 4), 4u);
    EXPECT_EQ(tag(f, movi - 4 + 2034), "01wb");
    EXPECT_EQ(le32(f, movi - 4 + 2034 + 4), 640u);
    // Each chunk's header plus its padded data: 1008 + 1010 + 12 + 648 = 2678. The movi list size
    // adds 4 for the movi tag itself.
    const uint32_t moviBytes = 1008 + 1010 + 12 + 648;
    EXPECT_EQ(le32(f, 340), moviBytes + 4);
    // idx1 follows the last chunk at 348 + 2678 = 3026 and holds four 16-byte entries, which end
    // the file.
    const size_t idx = movi + moviBytes;
    EXPECT_EQ(tag(f, idx), "idx1");
    EXPECT_EQ(le32(f, idx + 4), 64u);
    ASSERT_EQ(f.size(), idx + 8 + 64);
    const char* ids[] = {"00dc", "00dc", "00dc", "01wb"};
    // Only the first frame was written as a key, and it carries flag 16. Offsets are chunk starts
    // relative to the movi tag, and sizes are unpadded, so the odd chunk shows 1001 and not 1002.
    const uint32_t flags[] = {16, 0, 0, 0}, offsets[] = {4, 1012, 2022, 2034}, sizes[] = {1000, 1001, 4, 640};
    for (int i = 0; i < 4; ++i) {
        size_t e = idx + 8 + i * 16;
        EXPECT_EQ(tag(f, e), ids[i]);
        EXPECT_EQ(le32(f, e + 4), flags[i]);
        EXPECT_EQ(le32(f, e + 8), offsets[i]);
        EXPECT_EQ(le32(f, e + 12), sizes[i]);
    }
    // The temporary index file is still present after a successful close.
    EXPECT_TRUE(exists(path + "_idx"));
}

TEST(GmaviLayout, HeaderFillers) {
    tagAviMainHeader mh;
    // At 25 frames per second the frame time is 1000000 / 25 = 40000 microseconds, and 524288 is
    // 4194304 / 8. The last argument, 7, lands in dwTotalFrames.
    ASSERT_EQ(GMAVIFillAviMainHeaderValues(&mh, 1280, 720, 25, 4194304, 7), 0);
    EXPECT_EQ(std::string(mh.fcc, 4), "avih");
    EXPECT_EQ(mh.cb, 56);
    EXPECT_EQ(mh.dwMicroSecPerFrame, 40000);
    EXPECT_EQ(mh.dwMaxBytesPerSec, 524288);
    EXPECT_EQ(mh.dwFlags, 0x10030);
    EXPECT_EQ(mh.dwTotalFrames, 7);
    EXPECT_EQ(mh.dwStreams, 2);
    // 1280 * 720 * 3 = 2764800 bytes.
    EXPECT_EQ(mh.dwSuggestedBufferSize, 1280 * 720 * 3);
    EXPECT_EQ(mh.dwWidth, 1280);
    EXPECT_EQ(mh.dwHeight, 720);
    // With a frame rate of 0 (and 1 in the fourth place) the filler returns GMAVI_ERR_PARAM.
    EXPECT_EQ(GMAVIFillAviMainHeaderValues(&mh, 1280, 720, 0, 1, 0), GMAVI_ERR_PARAM);

    tagAviStreamHeader sh;
    GmAviStreamFormatTag sf;
    // The last argument, 3, becomes dwLength, and 99 is not checked here. The handler tag is also
    // written as the bitmap compression tag.
    ASSERT_EQ(GMAVIFillVideoStreamHeaderValues(&sh, &sf, "MJPG", 640, 480, 15, 99, 3), 0);
    EXPECT_EQ(std::string(sh.fccType, 4), "vids");
    EXPECT_EQ(std::string(sh.fccHandler, 4), "MJPG");
    EXPECT_EQ(sh.dwScale, 1);
    EXPECT_EQ(sh.dwRate, 15);
    EXPECT_EQ(sh.dwLength, 3);
    EXPECT_EQ(sh.dwQuality, -1);
    EXPECT_EQ(sh.dwSampleSize, 0);
    EXPECT_EQ(sh.rcFrame.right, 640);
    EXPECT_EQ(sh.rcFrame.bottom, 480);
    EXPECT_EQ(sf.video_format.bmiHeader.biSize, 40);
    EXPECT_EQ(sf.video_format.bmiHeader.biPlanes, 1);
    EXPECT_EQ(sf.video_format.bmiHeader.biBitCount, 24);
    EXPECT_EQ(sf.video_format.bmiHeader.biCompression, fcc("MJPG"));

    // sh and sf are reused from the video fill. 128000 / 8000 gives 16 bits per sample, so a
    // sample takes 2 bytes, which is both dwSampleSize and nBlockAlign. 8000 * 2 = 16000 bytes per
    // second.
    ASSERT_EQ(GMAVIFillAudioStreamHeaderValues(&sh, &sf, "PCM ", 1, 8000, 128000, 0), 0);
    EXPECT_EQ(std::string(sh.fccType, 4), "auds");
    EXPECT_EQ(std::string(sh.fccHandler, 4), std::string(4, '\0'));
    EXPECT_EQ(sh.dwRate, 8000);
    EXPECT_EQ(sh.dwSampleSize, 2);
    EXPECT_EQ(sf.audio_format.wFormatTag, 1);
    EXPECT_EQ(sf.audio_format.nAvgBytesPerSec, 16000);
    EXPECT_EQ(sf.audio_format.nBlockAlign, 2);
    EXPECT_EQ(sf.audio_format.wBitsPerSample, 16);
    // The audio format fills the first 18 bytes. The rest of the 40 bytes the video fill used must
    // come back zero, so no bitmap fields are left behind.
    for (int i = 18; i < 40; ++i) EXPECT_EQ(sf.bytes[i], 0);
}

// Each entry point refuses a null handle with GMAVI_ERR_PARAM. A live recording then refuses
// misuse without changing a byte of its file.
TEST(GmaviLayout, NullAndMisuseAreRefusedWithoutTouchingTheFile) {
    char buf[16] = {};
    int id = 0, pos[2] = {0, 0}, n = 0, len = 16;
    tagAviMainHeader mh{};
    tagAviStreamHeader sh{};
    GmAviStreamFormatTag sf{};
    EXPECT_EQ(GMAVIOpen(nullptr, 1, 0), nullptr);
    EXPECT_EQ(GMAVISetAviMainHeader(nullptr, &mh), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVISetStreamHeader(nullptr, &sh, &sf, &id), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIUpdateStreamHeader(nullptr, 0, &sh, &sf), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVISetStreamDataAndIndex(nullptr, id, buf, 1, 0, nullptr, 0, 100), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIGetAviMainHeader(nullptr, &mh), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIClose(nullptr), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVISeek(nullptr, 0, pos), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVITell(nullptr, 0, pos), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIGetStreamHeaderNum(nullptr, &n), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIGetStreamDataAndIndex(nullptr, &id, buf, &len, nullptr, nullptr, nullptr), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVISeekToFrame(nullptr, 0, &n), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIConditionIndexSearch(nullptr, pos, 3, id, 0), GMAVI_ERR_PARAM);

    TempDir dir;
    const std::string path = dir / "m.avi";
    Writer w(path);
    w.streams();
    ASSERT_EQ(w.put(w.vid, filled(10, 0), true), 0);
    Bytes before = readFile(path);
    EXPECT_EQ(GMAVISetStreamHeader(w.h, &w.vh, &w.vf, &id), GMAVI_ERR_PARAM) << "streams come before data";
    // Stream numbers 2 and -1 are refused on a recording with two streams.
    EXPECT_EQ(GMAVIUpdateStreamHeader(w.h, 2, &w.vh, &w.vf), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIUpdateStreamHeader(w.h, -1, &w.vh, &w.vf), GMAVI_ERR_PARAM);
    // A null data pointer and a negative length are both refused.
    EXPECT_EQ(GMAVISetStreamDataAndIndex(w.h, w.vid, nullptr, 1, 0, nullptr, 0, 100), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVISetStreamDataAndIndex(w.h, w.vid, buf, -1, 0, nullptr, 0, 100), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIGetStreamDataAndIndex(w.h, &id, buf, &len, nullptr, nullptr, nullptr), GMAVI_ERR_PARAM)
        << "a recording handle does not read";
    // The file is byte for byte what it was after the one successful put.
    EXPECT_EQ(readFile(path), before);
    // Opening a missing file to read, or creating one in a directory that does not exist, yields
    // no handle.
    EXPECT_EQ(GMAVIOpen((dir / "missing.avi").c_str(), GMAVI_MODE_READ, 0), nullptr);
    EXPECT_EQ(GMAVIOpen((dir / "nodir/x.avi").c_str(), GMAVI_MODE_CREATE, 0), nullptr);
}

// The limit is compared with where a chunk would start in the movi data, not where it would end.
// The first chunk ends at 8 + 1000 = 1008, so the second starts exactly at the limit and is
// written, while the third would start at 2016 and is refused.
TEST(GmaviLayout, MoviLimitRefusesOnlyChunksStartingPastIt) {
    TempDir dir;
    const std::string path = dir / "l.avi";
    Writer w(path);
    w.streams();
    const int limit = 1008;  // exactly where the second chunk begins
    ASSERT_EQ(w.put(w.vid, filled(1000, 0), true, nullptr, limit), 0);
    ASSERT_EQ(w.put(w.vid, filled(1000, 1), false, nullptr, limit), 0) << "a chunk at the limit is written";
    Bytes before = readFile(path);
    EXPECT_EQ(w.put(w.vid, filled(10, 2), false, nullptr, limit), GMAVI_ERR_FULL);
    EXPECT_EQ(readFile(path), before);
    // The refused chunk left the temporary index at two 16-byte entries.
    EXPECT_EQ(readFile(path + "_idx").size(), 32u);
    ASSERT_EQ(w.close(), 0);
    // After close, ffprobe finds only the two frames that were written.
    EXPECT_EQ(videoPackets(path), "2");
}

// A file with 30 video frames (key every 5, odd and even lengths, some with 12 bytes of JUNK extra
// holding a time stamp) and sound blocks in between.
struct Sample {
    // One chunk as written, kept in write order: its stream id, data, key flag, and extra bytes
    // (empty when none were given).
    int id;
    Bytes data;
    bool key;
    Bytes extra;
};

// Frame i is 100 + 13 * i bytes, so odd frames have odd lengths. Frames 0, 5, ... 25 are keys, and
// each carries 12 extra bytes whose first four hold i * 40 in host byte order, so frame 15 holds
// 600. A 640-byte audio block follows each odd frame, which gives 30 + 15 = 45 samples.
std::vector<Sample> writeSample(const std::string& path) {
    Writer w(path);
    w.streams();
    std::vector<Sample> s;
    for (int i = 0; i < 30; ++i) {
        Bytes extra;
        if (i % 5 == 0) {
            extra.resize(12, 0);
            int32_t stamp = i * 40;
            std::memcpy(extra.data(), &stamp, 4);
        }
        s.push_back({w.vid, filled(100 + i * 13, static_cast<uint8_t>(i)), i % 5 == 0, extra});
        EXPECT_EQ(w.put(w.vid, s.back().data, s.back().key, extra.empty() ? nullptr : &extra), 0);
        if (i % 2) {
            s.push_back({w.aid, filled(640, static_cast<uint8_t>(100 + i)), false, {}});
            EXPECT_EQ(w.put(w.aid, s.back().data), 0);
        }
    }
    EXPECT_EQ(w.close(), 0);
    return s;
}

TEST(GmaviRead, OwnReaderReturnsWhatWasWritten) {
    TempDir dir;
    const std::string path = dir / "r.avi";
    auto samples = writeSample(path);
    Bytes before = readFile(path);
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_READ, 0);
    ASSERT_NE(h, nullptr);
    tagAviMainHeader mh;
    EXPECT_EQ(GMAVIGetAviMainHeader(h, &mh), 0);
    EXPECT_EQ(mh.dwWidth, 640);
    int n = 0;
    ASSERT_EQ(GMAVIGetStreamHeaderNum(h, &n), 0);
    EXPECT_EQ(n, 2);
    tagAviStreamHeader sh;
    GmAviStreamFormatTag sf;
    int id = 0;
    // Stream headers are numbered from 1: 1 is video, 2 is audio, and 3 is past the end.
    ASSERT_EQ(GMAVIGetStreamHeader(h, 1, &sh, &sf, &id), 0);
    EXPECT_EQ(std::string(sh.fccType, 4), "vids");
    EXPECT_EQ(id, fcc("00dc"));
    EXPECT_EQ(sf.video_format.bmiHeader.biWidth, 640);
    ASSERT_EQ(GMAVIGetStreamHeader(h, 2, &sh, &sf, &id), 0);
    EXPECT_EQ(id, fcc("01wb"));
    EXPECT_EQ(sf.audio_format.nSamplesPerSec, 8000);
    EXPECT_EQ(GMAVIGetStreamHeader(h, 3, &sh, &sf, &id), GMAVI_ERR_PARAM);

    std::vector<char> buf(4096), extra(64);
    for (size_t i = 0; i < samples.size(); ++i) {
        // key starts at -1 so the test can see the reader write it. elen is reset on each pass
        // because the reader sets it to the length of the extra it returned.
        int len = 10, elen = static_cast<int>(extra.size()), key = -1;
        if (i == 0) {
            // Too small a buffer: the size needed comes back and the position stays.
            ASSERT_EQ(GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, &key, extra.data(), &elen), GMAVI_ERR_BUFFER);
            // 100 is the length of frame 0, and the next call with the full buffer still returns
            // that same sample.
            EXPECT_EQ(len, 100);
        }
        len = static_cast<int>(buf.size());
        ASSERT_EQ(GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, &key, extra.data(), &elen), 0) << i;
        EXPECT_EQ(id, samples[i].id) << i;
        ASSERT_EQ(len, static_cast<int>(samples[i].data.size())) << i;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), samples[i].data) << i;
        EXPECT_EQ(key, samples[i].key ? 1 : 0) << i;
        // Non-key frames come back with elen 0, which matches their empty extra.
        EXPECT_EQ(Bytes(extra.begin(), extra.begin() + elen), samples[i].extra) << i;
    }
    int len = static_cast<int>(buf.size());
    // After all 45 samples the reader reports GMAVI_END.
    EXPECT_EQ(GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, nullptr, nullptr, nullptr), GMAVI_END);
    EXPECT_EQ(GMAVIClose(h), 0);
    EXPECT_EQ(readFile(path), before) << "closing a file opened for reading leaves it unchanged";
}

TEST(GmaviRead, SeekAndIndexSearch) {
    TempDir dir;
    const std::string path = dir / "s.avi";
    auto samples = writeSample(path);
    std::vector<size_t> videoAt;  // sample number of each video frame
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].id == fcc("00dc")) videoAt.push_back(i);
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_READ, 0);
    ASSERT_NE(h, nullptr);
    std::vector<char> buf(4096);
    // Reads the next sample of any stream into buf, without key or extra, and returns its bytes.
    auto next = [&](int* id) {
        int len = static_cast<int>(buf.size());
        EXPECT_EQ(GMAVIGetStreamDataAndIndex(h, id, buf.data(), &len, nullptr, nullptr, nullptr), 0);
        return Bytes(buf.begin(), buf.begin() + len);
    };
    int id = 0, skipped = -1;
    // Frame 7 is not a key frame: the seek lands on the next one, frame 10.
    ASSERT_EQ(GMAVISeekToFrame(h, 7, &skipped), 0);
    // skipped holds the number of the frame the seek landed on.
    EXPECT_EQ(skipped, 10);
    EXPECT_EQ(next(&id), samples[videoAt[10]].data);
    ASSERT_EQ(GMAVISeekToFrame(h, 25, &skipped), 0);
    EXPECT_EQ(skipped, 25);
    EXPECT_EQ(next(&id), samples[videoAt[25]].data);
    EXPECT_EQ(GMAVISeekToFrame(h, 26, &skipped), GMAVI_ERR_NOKEY) << "no key frame after 25";
    // Only frames 0 to 29 exist, so 30 also reports that no key frame follows.
    EXPECT_EQ(GMAVISeekToFrame(h, 30, &skipped), GMAVI_ERR_NOKEY);

    int pos[2] = {0, 0}, out[2] = {0, 0};
    // Mode 0 rewinds and accepts a null position pair.
    ASSERT_EQ(GMAVISeek(h, 0, nullptr), 0);
    ASSERT_EQ(GMAVITell(h, 0, pos), 0);
    EXPECT_EQ(pos[0], 0);
    EXPECT_EQ(pos[1], 0);
    next(&id);
    ASSERT_EQ(GMAVITell(h, 0, pos), 0);
    // After one read, pos[1] is the index offset of the next entry, one 16-byte entry in. pos[0]
    // is the movi offset: frame 0's JUNK chunk of 8 + 12 bytes plus its own 8 + 100.
    EXPECT_EQ(pos[1], 16);
    EXPECT_EQ(pos[0], 8 + 12 + 8 + 100) << "the JUNK extra and the first chunk";
    ASSERT_EQ(GMAVISeek(h, 0, nullptr), 0);
    EXPECT_EQ(next(&id), samples[0].data);
    // Mode 2 goes to a pair taken from GMAVITell, here the one just past frame 0, so sample 1
    // comes next.
    ASSERT_EQ(GMAVISeek(h, 2, pos), 0);
    EXPECT_EQ(next(&id), samples[1].data);
    int bad[2] = {1 << 30, 0};
    // A movi offset of 1 << 30 bytes lies past the end of this file.
    EXPECT_EQ(GMAVISeek(h, 2, bad), GMAVI_ERR_SEEK);
    // 7 is not a seek mode.
    EXPECT_EQ(GMAVISeek(h, 7, pos), GMAVI_ERR_PARAM);
    // Mode 1 goes to the end, so the next read finds no more data.
    ASSERT_EQ(GMAVISeek(h, 1, nullptr), 0);
    int len = static_cast<int>(buf.size());
    EXPECT_EQ(GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, nullptr, nullptr, nullptr), GMAVI_END);

    // how 1: the JUNK time stamp of frame 15 (600) is the first >= 550.
    ASSERT_EQ(GMAVIConditionIndexSearch(h, out, 1, 0, 550), 0);
    // This search's result pair goes straight to mode 2. Frame 10 holds 400, which is below 550.
    ASSERT_EQ(GMAVISeek(h, 2, out), 0);
    std::vector<char> extra(64);
    int elen = 64;
    len = static_cast<int>(buf.size());
    ASSERT_EQ(GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, nullptr, extra.data(), &elen), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), samples[videoAt[15]].data);
    EXPECT_EQ(elen, 12);
    // The largest stamp is 25 * 40 = 1000, so nothing reaches 5000.
    EXPECT_EQ(GMAVIConditionIndexSearch(h, out, 1, 0, 5000), GMAVI_ERR_NOTFOUND);
    // how 3: first key frame from entry 3 on is video frame 5.
    ASSERT_EQ(GMAVIConditionIndexSearch(h, out, 3, fcc("00dc"), 3), 0);
    // Frames 0 to 4 have two audio blocks between them, so frame 5 is sample 7 and its entry sits
    // at 7 * 16 = 112 bytes. Entry 3, where the search starts, is frame 2.
    EXPECT_EQ(out[0], static_cast<int>(videoAt[5]) * 16);
    // Here out[0] is the index offset, so the pair is swapped into the order GMAVISeek takes, movi
    // offset first, as GMAVITell showed.
    int p[2] = {out[1], out[0]};
    ASSERT_EQ(GMAVISeek(h, 2, p), 0);
    EXPECT_EQ(next(&id), samples[videoAt[5]].data);
    // No stream has the id 02gm.
    EXPECT_EQ(GMAVIConditionIndexSearch(h, out, 3, fcc("02gm"), 0), GMAVI_ERR_NOTFOUND);
    // how 2: backwards from the entry of video frame 10 (a key frame) to the last plain one, 9.
    ASSERT_EQ(GMAVIConditionIndexSearch(h, out, 2, fcc("00dc"), static_cast<int>(videoAt[10]) * 16), 0);
    // Frame 10 is sample 15 and frame 9 is sample 13. The audio entry at 14 between them is passed
    // over because the id asked for is 00dc.
    EXPECT_EQ(out[0], static_cast<int>(videoAt[9]) * 16);
    // 9 is not a search mode.
    EXPECT_EQ(GMAVIConditionIndexSearch(h, out, 9, fcc("00dc"), 0), GMAVI_ERR_PARAM);
    EXPECT_EQ(GMAVIClose(h), 0);
}

// Preallocated single file: fixed size, index inside, JUNK filling the reserves; then appended to.
// Create with append asked for: a file that is not there yet is made as a new recording.
TEST(GmaviAppend, CreateWithAppendOnAMissingFileWritesACompleteRecording) {
    TempDir dir;
    const std::string path = dir / "ca.avi";
    const int frames = 12;
    {
        Writer w(path, GMAVI_MODE_CREATE | GMAVI_MODE_APPEND);
        ASSERT_NE(w.h, nullptr);
        w.streams();
        // Frames are 300 + i bytes with seed i, with keys at 0, 4 and 8. No audio is written, so
        // every sample read back is video.
        for (int i = 0; i < frames; ++i) ASSERT_EQ(w.put(w.vid, filled(300 + i, uint8_t(i)), i % 4 == 0), 0) << i;
        ASSERT_EQ(w.close(), 0);
    }
    EXPECT_EQ(videoPackets(path), std::to_string(frames));
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_READ, 0);
    ASSERT_NE(h, nullptr);
    int n = 0;
    ASSERT_EQ(GMAVIGetStreamHeaderNum(h, &n), 0);
    EXPECT_EQ(n, 2) << "the stream lists were not overwritten by data";
    std::vector<char> buf(4096);
    int id = 0, len = 0, key = 0, count = 0;
    // The comma expression resets len to the full buffer before each read, since each read
    // overwrites it. The loop stops at the first non-zero result.
    while (len = static_cast<int>(buf.size()), GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, &key, nullptr, nullptr) == 0) {
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), filled(300 + count, uint8_t(count))) << count;
        EXPECT_EQ(key, count % 4 == 0 ? 1 : 0) << count;
        ++count;
    }
    EXPECT_EQ(count, frames);
    GMAVIClose(h);
}

TEST(GmaviPrealloc, FixedSizeFileFillsUpAndReadsBack) {
    TempDir dir;
    const std::string path = dir / "p.avi";
    const int fileSize = 64 * 1024;
    int written = 0;
    {
        // In this mode the whole 64 KiB file exists as soon as the open returns.
        Writer w(path, GMAVI_MODE_CREATE | GMAVI_MODE_PREALLOC, fileSize);
        ASSERT_NE(w.h, nullptr);
        EXPECT_EQ(readFile(path).size(), static_cast<size_t>(fileSize));
        w.streams();
        Bytes frame = filled(1001, 9);
        EXPECT_EQ(w.put(w.vid, frame, true), GMAVI_ERR_PARAM) << "no region before the sizes are set";
        const int sizes[3] = {512, 48 * 1024, 1024};
        // Three region sizes are set. The middle one, 48 KiB, bounds the frame data, as the count
        // of frames that fit shows.
        ASSERT_EQ(GMAVISetChunkSize(w.h, sizes), 0);
        int rc;
        while ((rc = w.put(w.vid, frame, written % 10 == 0)) == 0) ++written;
        EXPECT_EQ(rc, GMAVI_ERR_FULL);
        // Each 1001-byte frame takes 8 + 1001 + 1 pad = 1010 bytes, so (49152 - 12) / 1010 = 48
        // frames fit.
        EXPECT_EQ(written, (48 * 1024 - 12) / 1010);
        ASSERT_EQ(w.close(), 0);
    }
    Bytes f = readFile(path);
    ASSERT_EQ(f.size(), static_cast<size_t>(fileSize));
    // The file keeps its preallocated size, and the RIFF size covers all of it.
    EXPECT_EQ(le32(f, 4), static_cast<uint32_t>(fileSize - 8));
    EXPECT_EQ(videoPackets(path), std::to_string(written));

    // Append: room is left in the index region but not in the movi region.
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_APPEND, 0);
    ASSERT_NE(h, nullptr);
    Bytes small = filled(4, 1), big = filled(2000, 1);
    // On reopening in append mode, a 2000-byte chunk does not fit in the frame data area.
    EXPECT_EQ(GMAVISetStreamDataAndIndex(h, fcc("00dc"), reinterpret_cast<const char*>(big.data()), 2000, 0,
                                         nullptr, 0, 0), GMAVI_ERR_FULL);
    // Start over in place: forget movi data and index, write three chunks.
    ASSERT_EQ(GMAVIReset(h, 4 | 8), 0);
    // A limit of 0 does not stop these writes, as the three successful calls show.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(GMAVISetStreamDataAndIndex(h, fcc("00dc"), reinterpret_cast<const char*>(small.data()), 4, 1,
                                             nullptr, 0, 0), 0);
    ASSERT_EQ(GMAVIClose(h), 0);
    // Closing leaves the file at its fixed size.
    EXPECT_EQ(readFile(path).size(), static_cast<size_t>(fileSize));
    h = GMAVIOpen(path.c_str(), GMAVI_MODE_READ, 0);
    ASSERT_NE(h, nullptr);
    std::vector<char> buf(2048);
    int id, len, key, count = 0;
    // Only the three chunks written after the reset come back, each 4 bytes and a key.
    while (len = static_cast<int>(buf.size()), GMAVIGetStreamDataAndIndex(h, &id, buf.data(), &len, &key, nullptr, nullptr) == 0) {
        EXPECT_EQ(len, 4);
        EXPECT_EQ(key, 1);
        ++count;
    }
    EXPECT_EQ(count, 3);
    GMAVIClose(h);
    EXPECT_EQ(videoPackets(path), "3");
    // A preallocation of 10 bytes is refused at open.
    EXPECT_EQ(GMAVIOpen((dir / "tiny.avi").c_str(), GMAVI_MODE_CREATE | GMAVI_MODE_PREALLOC, 10), nullptr);
}

}  // namespace
