// The stream-header readers: exp-Golomb codes, H.264 sequence parameter sets, JPEG frame headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "MediaConvert.h"
#include "decoder_fixtures.h"

using kestrova::GetGolombValue;
using kestrova::MediaConvert;
using dectest::Bytes;

namespace {

// MSB-first bit writer that builds test inputs: n counts the bits written so far, and a fresh zero
// byte is appended whenever n reaches a byte boundary, so bits are only ever ORed into the last
// byte.
struct Bits {
    Bytes bytes;
    int n = 0;
    // Writes the low count bits of v, highest first; a count of 0 writes nothing.
    void put(uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (n % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n % 8));
            ++n;
        }
    }
    // Unsigned exp-Golomb: with k = v + 1 and len = floor(log2 k), it writes len zeros and then k
    // in len + 1 bits. For v = 6, k = 7 and len = 2, giving 00111, the third table case below. The
    // 64-bit k keeps v + 1 from wrapping.
    void ue(uint32_t v) {
        uint64_t k = uint64_t(v) + 1;
        int len = 0;
        while ((k >> len) > 1) ++len;
        put(0, len);
        put(uint32_t(k), len + 1);
    }
    // Signed mapping: positive v becomes 2v - 1 and zero or negative v becomes -2v, so se(1)
    // writes 010 and se(-1) writes 011.
    void se(int64_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // Stop bit and zero padding to the next byte, so the payload ends on a whole byte as an
    // encoder writes it.
    void trailing() {
        put(1, 1);
        while (n % 8) put(0, 1);
    }
};

// GetGolombValue returns the code's length in bits and 0 on failure. v starts at 12345, and its
// value is checked only when a length came back.
TEST(Golomb, CodesAndBounds) {
    struct Case {
        Bytes data;
        int bitPos, bitCount, length;
        uint32_t value;
    } cases[] = {
        {{0x80}, 0, 8, 1, 0},           // 1
        {{0x40}, 0, 8, 3, 1},           // 010
        {{0x38}, 0, 8, 5, 6},           // 00111
        {{0xA0}, 1, 8, 3, 1},           // x010 from an odd position
        {{0xFF, 0x20}, 8, 16, 5, 3},    // 00100 in the second byte
        {{0x00, 0x01, 0xFF, 0xFE}, 0, 32, 31, 65534},  // 15 zeros, 1, 15 ones
        {{0x00, 0x00, 0x00, 0x00}, 0, 32, 0, 0},  // no 1 bit at all
        {{0x40}, 0, 2, 0, 0},           // code runs past the readable bits
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 72, 0, 0},  // 39 zeros: too long
    };
    // &c - cases gives the case's index, so a failure names its row.
    for (const Case& c : cases) {
        uint32_t v = 12345;
        int len = GetGolombValue(c.data.data(), c.bitPos, &v, c.bitCount);
        EXPECT_EQ(len, c.length) << "case at " << &c - cases;
        if (len) { EXPECT_EQ(v, c.value) << "case at " << &c - cases; }
    }
    // 70000 gives k = 70001, so len = 16 and the code is 33 bits long, past any 32-bit window. A
    // null output pointer must still report that length.
    Bits b;
    b.ue(70000);
    uint32_t v = 0;
    EXPECT_EQ(GetGolombValue(b.bytes.data(), 0, &v, b.n), b.n);
    EXPECT_EQ(v, 70000u);
    EXPECT_EQ(GetGolombValue(b.bytes.data(), 0, nullptr, b.n), b.n);

    // u reads count bits at pos and advances pos. 0xA0 starts 101, so three bits read 5. Six more
    // bits would pass bit 8, so the read returns -1 and pos stays at 3.
    int pos = 0;
    const uint8_t five[] = {0xA0};
    EXPECT_EQ(kestrova::u(0, five, pos, 8), 0);
    EXPECT_EQ(kestrova::u(3, five, pos, 8), 5);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(kestrova::u(6, five, pos, 8), -1);
    EXPECT_EQ(pos, 3);
}

struct SpsCase {
    const char* name;
    int profile;
    int chroma;        // for the high profiles
    // Bit i set means scaling list i is sent: 0xB5 sends lists 0, 2, 4, 5 and 7, and 0xFFF sends
    // all twelve of 4:4:4.
    int scalingLists;  // bit mask of lists present; -1 for none
    int pocType;
    int widthMbs, heightUnits;
    int frameMbsOnly;
    int crop[4];  // left right top bottom; all -1 for no cropping
    bool cutAfterHeight;
    int spsId;
    bool ok;
    int width, height;
};

void PrintTo(const SpsCase& c, std::ostream* os) { *os << c.name; }

// Writes the body of a sequence parameter set, the bytes after the 0x67 header, in the field order
// the parser reads. The fixed bytes are constraint flags 0 and level 40.
Bytes BuildSps(const SpsCase& c) {
    Bits b;
    b.put(uint32_t(c.profile), 8);
    b.put(0, 8);
    b.put(40, 8);
    b.ue(uint32_t(c.spsId));
    // Only profiles 100 and 244 carry chroma format, bit depths, bypass flag and scaling matrix; a
    // 4:4:4 chroma value of 3 adds the separate-plane flag.
    if (c.profile == 100 || c.profile == 244) {
        b.ue(uint32_t(c.chroma));
        if (c.chroma == 3) b.put(0, 1);
        b.ue(0);
        b.ue(0);
        b.put(0, 1);
        b.put(c.scalingLists >= 0, 1);
        if (c.scalingLists >= 0) {
            int lists = c.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                bool present = (c.scalingLists >> i) & 1;
                b.put(present, 1);
                if (!present) continue;
                int entries = i < 6 ? 16 : 64;
                // Deltas that walk the scale about, then one that makes nextScale 0 (list ends).
                int last = 8;
                for (int j = 0; j < entries; ++j) {
                    // Odd-numbered lists stop halfway: a delta of -last gives nextScale (last -
                    // last + 256) % 256 = 0, which ends the list early. Even-numbered lists write
                    // every entry.
                    if (j == entries / 2 && i % 2) {
                        b.se(-last);
                        break;
                    }
                    // The first delta is 8, taking last from 8 to 16. After that the deltas run 0,
                    // +1, -1, 0, and last is kept modulo 256 as the decoder keeps it.
                    int delta = (j % 3) - 1 + (j == 0 ? 9 : 0);
                    b.se(delta);
                    last = (last + delta + 256) % 256;
                }
            }
        }
    }
    b.ue(0);  // log2_max_frame_num_minus4
    // Type 0 adds log2_max_pic_order_cnt_lsb_minus4, type 1 the offsets cycle, and type 2 nothing.
    b.ue(uint32_t(c.pocType));
    if (c.pocType == 0) b.ue(2);
    if (c.pocType == 1) {
        b.put(0, 1);
        // se(-(1 << 29)) becomes ue(1 << 30): a run of 30 zero bits, which lays whole zero bytes
        // in the payload.
        b.se(-(1 << 29));  // long codes: runs of zero bytes that need emulation prevention
        b.se(1 << 29);
        b.ue(3);
        for (int i = 0; i < 3; ++i) b.se(i == 1 ? 400000 : -2);
    }
    b.ue(1);
    b.put(0, 1);
    b.ue(uint32_t(c.widthMbs - 1));
    b.ue(uint32_t(c.heightUnits - 1));
    // When the flag is set the fields stop after the height, so the parser must still give a size
    // from a body that ends there.
    if (!c.cutAfterHeight) {
        b.put(uint32_t(c.frameMbsOnly), 1);
        if (!c.frameMbsOnly) b.put(0, 1);
        b.put(1, 1);
        bool crop = c.crop[0] >= 0;
        b.put(crop, 1);
        if (crop)
            for (int v : c.crop) b.ue(uint32_t(v));
        b.put(0, 1);  // no VUI
    }
    b.trailing();
    // Emulation prevention, as an encoder writes it.
    Bytes out;
    int zeros = 0;
    for (uint8_t byte : b.bytes) {
        // After two zero bytes, any byte of 0 to 3 gets a 0x03 inserted before it, and the zero
        // count restarts. A 0x00 written right after the 0x03 therefore counts as the first zero
        // of a new run.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

#define NOCROP {-1, -1, -1, -1}
// The expected sizes come from the macroblock counts. cropOdd is 25 x 16 = 400 wide minus 2 x 2 =
// 396. interlaced is 18 map units x 2 x 16 = 576 high. interlacedCropped is 1088 - 2 x 4 = 1080.
// cropEatsAll would crop 200 lines from 192. The coded1088, coded368 and coded192 rows expect
// 1080, 360 and 180 with no cropping.
const SpsCase kSps[] = {
    {"baseline720", 66, 1, -1, 0, 80, 45, 1, NOCROP, false, 0, true, 1280, 720},
    {"coded1088", 66, 1, -1, 0, 120, 68, 1, NOCROP, false, 0, true, 1920, 1080},
    {"cropped1080", 66, 1, -1, 2, 120, 68, 1, {0, 0, 0, 4}, false, 0, true, 1920, 1080},
    {"coded368", 66, 1, -1, 0, 40, 23, 1, NOCROP, false, 0, true, 640, 360},
    {"coded192", 66, 1, -1, 0, 20, 12, 1, NOCROP, false, 0, true, 320, 180},
    {"d1", 66, 1, -1, 0, 44, 36, 1, NOCROP, false, 0, true, 704, 576},
    {"endsAfterHeight", 66, 1, -1, 0, 120, 68, 1, NOCROP, true, 0, true, 1920, 1080},
    {"cropOdd", 66, 1, -1, 0, 25, 19, 1, {0, 2, 0, 2}, false, 0, true, 396, 300},
    {"high", 100, 1, -1, 0, 80, 45, 1, NOCROP, false, 3, true, 1280, 720},
    {"highScaling", 100, 1, 0xB5, 0, 80, 45, 1, NOCROP, false, 0, true, 1280, 720},
    {"high444Scaling12", 244, 3, 0xFFF, 0, 20, 12, 1, {0, 0, 0, 12}, false, 0, true, 320, 180},
    {"pocType1Escaped", 66, 1, -1, 1, 44, 36, 1, NOCROP, false, 0, true, 704, 576},
    {"interlaced", 100, 1, -1, 0, 45, 18, 0, NOCROP, false, 0, true, 720, 576},
    {"interlacedCropped", 100, 1, -1, 0, 120, 34, 0, {0, 0, 0, 2}, false, 0, true, 1920, 1080},
    {"cropEatsAll", 66, 1, -1, 0, 20, 12, 1, {0, 0, 50, 50}, false, 0, false, 0, 0},
    {"badSpsId", 66, 1, -1, 0, 20, 12, 1, NOCROP, false, 40, false, 0, 0},
    {"hugeWidth", 66, 1, -1, 0, 5000, 12, 1, NOCROP, false, 0, false, 0, 0},
};

class Sps : public ::testing::TestWithParam<SpsCase> {};

TEST_P(Sps, Size) {
    const SpsCase& c = GetParam();
    Bytes sps = BuildSps(c);
    if (c.pocType == 1) {
        const uint8_t epb[] = {0, 0, 3};
        ASSERT_NE(std::search(sps.begin(), sps.end(), epb, epb + 3), sps.end()) << "expected escaped bytes";
    }
    // Outputs start at -7 so that a refused set can be shown to leave them untouched.
    int w = -7, h = -7;
    EXPECT_EQ(MediaConvert::ParseSPS(sps.data(), int(sps.size()), &w, &h), c.ok);
    if (c.ok) {
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    } else {
        EXPECT_EQ(w, -7);
        EXPECT_EQ(h, -7);
    }
    // The parse stops at the next start code.
    Bytes followed = sps;
    // A following picture parameter set of 0xFF bytes must not change the result.
    followed.insert(followed.end(), {0, 0, 0, 1, 0x68, 0xFF, 0xFF});
    int w2 = -7, h2 = -7;
    EXPECT_EQ(MediaConvert::ParseSPS(followed.data(), int(followed.size()), &w2, &h2), c.ok);
    EXPECT_EQ(w2, w);
    // Every prefix, in a buffer of exactly that size: bounded reads, and no size from too few bits.
    for (size_t n = 0; n < sps.size(); ++n) {
        // A zero-length prefix still gets a one-byte allocation; the parser is given length 0.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
        std::memcpy(exact.get(), sps.data(), n);
        int pw = -1, ph = -1;
        if (MediaConvert::ParseSPS(exact.get(), int(n), &pw, &ph) && c.ok) {
            EXPECT_GT(pw, 0);
            EXPECT_GT(ph, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sps, ::testing::ValuesIn(kSps),
                         [](const ::testing::TestParamInfo<SpsCase>& i) { return std::string(i.param.name); });

// w and h are preset, so every refusal here must leave them unchanged.
TEST(SpsDamaged, AllZeroAllOnesAndNull) {
    int w = 5, h = 6;
    Bytes zeros(64, 0);
    EXPECT_FALSE(MediaConvert::ParseSPS(zeros.data(), int(zeros.size()), &w, &h));
    Bytes ones(64, 0xFF);  // profile 255 does not exist
    EXPECT_FALSE(MediaConvert::ParseSPS(ones.data(), int(ones.size()), &w, &h));
    ones[0] = 66;  // but as Baseline every field is a valid code: a 16 x 16 picture
    int ow = 0, oh = 0;
    EXPECT_TRUE(MediaConvert::ParseSPS(ones.data(), int(ones.size()), &ow, &oh));
    EXPECT_EQ(ow, 16);
    EXPECT_EQ(oh, 16);
    EXPECT_FALSE(MediaConvert::ParseSPS(nullptr, 64, &w, &h));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
}

TEST(Jpeg, HeaderReader) {
    auto paths = dectest::MakeJpegs("hdr", 640, 480, "yuvj420p", 1);
    Bytes jpeg = dectest::ReadFile(paths[0]);
    int w = -1, h = -1;
    ASSERT_TRUE(MediaConvert::ParseJpeg(jpeg.data(), int(jpeg.size()), &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    // Every prefix in an exact buffer: never a size before the frame header is whole.
    size_t sof = 0;
    // Finds the first baseline frame header (FF C0) after the FF D8 start marker.
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) { sof = i; break; }
    ASSERT_GT(sof, 0u);
    for (size_t n = 0; n < jpeg.size(); n += (n < sof + 64 ? 1 : 211)) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
        std::memcpy(exact.get(), jpeg.data(), n);
        int pw = -1, ph = -1;
        bool found = MediaConvert::ParseJpeg(exact.get(), int(n), &pw, &ph);
        // The frame header is whole after marker 2, length 2, precision 1, height 2 and width 2
        // bytes, hence sof + 9.
        EXPECT_EQ(found, n >= sof + 9) << n;
        if (!found) { EXPECT_EQ(pw, -1); }
    }

    // Height comes before width in a frame header, so fillAndRestart gives 48 x 32. In appThenSof
    // the APP0 length of 4 covers the first FF C0, which must be skipped. A segment length below
    // 2, a scan before the frame header, a C2 marker and a length past the buffer's end are each
    // refused.
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        int w, h;
    } cases[] = {
        {"notSoi", {0xFF, 0xD9, 0xFF, 0xC0, 0, 17, 8, 0, 16, 0, 16, 1}, false, 0, 0},
        {"fillAndRestart", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0xC0, 0, 17, 8, 0, 32, 0, 48, 1}, true, 48, 32},
        {"appThenSof", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0xFF, 0xC0, 0xFF, 0xC0, 0, 17, 8, 0, 2, 0, 3, 1}, true, 3, 2},
        {"zeroLengthSegment", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0xFF, 0xC0, 0, 17, 8, 0, 2, 0, 3, 1}, false, 0, 0},
        {"zeroHeight", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 0, 0, 16, 1}, false, 0, 0},
        {"scanFirst", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xC0, 0, 17, 8, 0, 16, 0, 16, 1}, false, 0, 0},
        {"progressiveOnly", {0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 0, 16, 0, 16, 1}, false, 0, 0},
        {"segmentPastEnd", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 0xFF, 0xC0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        int cw = -1, ch = -1;
        EXPECT_EQ(MediaConvert::ParseJpeg(c.data.data(), int(c.data.size()), &cw, &ch), c.ok) << c.name;
        EXPECT_EQ(cw, c.ok ? c.w : -1) << c.name;
        EXPECT_EQ(ch, c.ok ? c.h : -1) << c.name;
    }

    // A progressive picture has only a C2 frame header, so the reader gives no size and leaves w
    // untouched.
    Bytes progressive = dectest::MakeLibjpeg(320, 240, true);
    w = h = -1;
    EXPECT_FALSE(MediaConvert::ParseJpeg(progressive.data(), int(progressive.size()), &w, &h));
    EXPECT_EQ(w, -1);
}

}  // namespace
