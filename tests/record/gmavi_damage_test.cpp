// Damaged files: truncated at every length, sizes larger than the file, index entries pointing
// past the end. Each is refused at open or read within its bounds (ASan checks the bounds).
#include "avi_read_all.h"
#include "avi_test_util.h"

using namespace avitest;

namespace {

constexpr int kVideoFrames = 6;

// 6 video frames (keys at 0 and 3), a sound block after each, a JUNK extra before frame 2.
Bytes sampleFile(const std::string& path) {
    // Video chunk sizes are 101 + 30i (101 to 251), all within the 300-byte pattern buffer. Key
    // frames are those with i % 3 == 0, the 12-byte extra goes only with frame 2, and each frame
    // is followed by a 64-byte audio chunk.
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_CREATE, 0);
    EXPECT_NE(h, nullptr);
    tagAviMainHeader mh;
    tagAviStreamHeader vh, ah;
    GmAviStreamFormatTag vf, af;
    GMAVIFillAviMainHeaderValues(&mh, 320, 240, 25, 1 << 20, kVideoFrames);
    GMAVIFillVideoStreamHeaderValues(&vh, &vf, "H264", 320, 240, 25, 0, kVideoFrames);
    GMAVIFillAudioStreamHeaderValues(&ah, &af, "PCM ", 1, 8000, 0, 0);
    int vid, aid;
    GMAVISetAviMainHeader(h, &mh);
    GMAVISetStreamHeader(h, &vh, &vf, &vid);
    GMAVISetStreamHeader(h, &ah, &af, &aid);
    char buf[300];
    for (int i = 0; i < 300; ++i) buf[i] = static_cast<char>(i);
    for (int i = 0; i < kVideoFrames; ++i) {
        const char extra[12] = {5};
        EXPECT_EQ(GMAVISetStreamDataAndIndex(h, vid, buf, 101 + i * 30, i % 3 == 0, i == 2 ? extra : nullptr,
                                             12, 1 << 28), 0);
        EXPECT_EQ(GMAVISetStreamDataAndIndex(h, aid, buf, 64, 0, nullptr, 0, 1 << 28), 0);
    }
    EXPECT_EQ(GMAVIClose(h), 0);
    return readFile(path);
}

// The index is the last chunk: an 8-byte header plus two 16-byte entries per frame, so size - 8 -
// 192. The tests assert the idx1 tag at this position before relying on it.
size_t idx1Pos(const Bytes& f) { return f.size() - 8 - 2 * kVideoFrames * 16; }

// Every prefix from the empty file up to the full length is written and read.
TEST(GmaviDamage, TruncatedAtEveryLength) {
    TempDir dir;
    Bytes full = sampleFile(dir / "full.avi");
    ASSERT_EQ(tag(full, idx1Pos(full)), "idx1");
    const std::string cut = dir / "cut.avi";
    for (size_t len = 0; len <= full.size(); ++len) {
        writeFile(cut, Bytes(full.begin(), full.begin() + len));
        avifuzz::ReadSummary s = avifuzz::readAll(cut.c_str(), static_cast<int64_t>(len));
        // The header lists and the movi list must be whole; an index cut short keeps what is left.
        ASSERT_EQ(s.opened, len >= idx1Pos(full) + 8) << "length " << len;
        if (s.opened) {
            EXPECT_EQ(s.chunks, 2 * kVideoFrames) << "length " << len;
            EXPECT_EQ(s.lastResult, GMAVI_END);
            EXPECT_EQ(s.streams, 2);
        }
    }
}

// One damage case: a 32-bit value written over one field, plus the expected open result, chunk
// count and final read result.
struct Patch {
    const char* name;
    bool inIndex;  // at counts from the idx1 chunk, else from the file's start
    size_t at;
    uint32_t value;
    bool opens;
    int chunks;  // -1: not checked
    int last;
};

const Patch kPatches[] = {
    {"riff size past end", false, 4, 0xFFFFFFFF, true, 12, GMAVI_END},
    {"hdrl size past end", false, 16, 0x7FFFFFF0, false, 0, 0},
    {"hdrl size zero", false, 16, 0, false, 0, 0},
    {"hdrl size all ones", false, 16, 0xFFFFFFFF, false, 0, 0},
    {"strl list size past end", false, 92, 0x7FFFFFFF, true, 12, GMAVI_END},
    {"strh size past its list", false, 104, 0x7FFFFFFF, true, 12, GMAVI_END},
    {"strf size past its list", false, 168, 0x7FFFFFFF, true, 12, GMAVI_END},
    {"movi size past end", false, 340, 0x7FFFFFFF, false, 0, 0},
    {"movi size too small", false, 340, 4, false, 0, 0},
    {"idx1 size past end", true, 4, 0xFFFFFFF0, true, 12, GMAVI_END},
    {"first chunk size past end", false, 352, 0x7FFFFFFF, true, 0, GMAVI_ERR_DAMAGED},
    {"first chunk size all ones", false, 352, 0xFFFFFFFF, true, 0, GMAVI_ERR_DAMAGED},
    {"index offset past end", true, 16, 0x7FFFFFF0, true, 12, GMAVI_END},
    {"index size past end", true, 20, 0x7FFFFFFF, true, 12, GMAVI_END},
};

// gtest prints the parameter through this, so failures name the case instead of dumping raw bytes.
void PrintTo(const Patch& p, std::ostream* os) { *os << p.name; }

class GmaviPatched : public ::testing::TestWithParam<Patch> {};

TEST_P(GmaviPatched, RefusedOrBounded) {
    const Patch& p = GetParam();
    TempDir dir;
    Bytes f = sampleFile(dir / "full.avi");
    size_t at = p.inIndex ? idx1Pos(f) + p.at : p.at;
    // Keeps setLe32 inside the buffer for every table row.
    ASSERT_LE(at + 4, f.size());
    setLe32(f, at, p.value);
    const std::string path = dir / "patched.avi";
    writeFile(path, f);
    avifuzz::ReadSummary s = avifuzz::readAll(path.c_str(), static_cast<int64_t>(f.size()));
    EXPECT_EQ(s.opened, p.opens);
    if (!s.opened) return;
    if (p.chunks >= 0) {
        EXPECT_EQ(s.chunks, p.chunks);
    }
    EXPECT_EQ(s.lastResult, p.last);
    // Whatever the damaged sizes claim, the total bytes read stays within the real file.
    EXPECT_LE(s.bytes, static_cast<int64_t>(f.size()));
}

// gtest names allow only letters, digits and underscores, so "riff size past end" becomes
// riff_size_past_end.
INSTANTIATE_TEST_SUITE_P(Fields, GmaviPatched, ::testing::ValuesIn(kPatches), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

TEST(GmaviDamage, IndexPointingOutsideTheDataIsASeekError) {
    TempDir dir;
    Bytes good = sampleFile(dir / "full.avi");
    // The first index entry starts after the 8-byte idx1 header; the cases write at its byte 8 or
    // 12.
    const size_t entry0 = idx1Pos(good) + 8;
    struct Case {
        const char* name;
        size_t field;
        uint32_t value;
    } cases[] = {
        {"offset past end", 8, 0x7FFFFFF0},
        {"offset before movi", 8, 0xFFFFFFF0},
        {"size past end", 12, 0x7FFFFFFF},
        {"offset inside a chunk", 8, 40},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so only one field of entry 0 differs from the good
        // file.
        Bytes f = good;
        setLe32(f, entry0 + c.field, c.value);
        const std::string path = dir / "bad.avi";
        writeFile(path, f);
        tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_READ, 0);
        ASSERT_NE(h, nullptr) << c.name;
        int skipped = 0, out[2];
        EXPECT_EQ(GMAVISeekToFrame(h, 0, &skipped), GMAVI_ERR_SEEK) << c.name;
        EXPECT_EQ(GMAVIConditionIndexSearch(h, out, 3, 0x63643030, 0), GMAVI_ERR_SEEK) << c.name;
        // A key frame further on is still found.
        EXPECT_EQ(GMAVISeekToFrame(h, 1, &skipped), 0) << c.name;
        EXPECT_EQ(skipped, 3);
        GMAVIClose(h);
    }
}

}  // namespace
