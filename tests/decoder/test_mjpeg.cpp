// Motion JPEG through the VL_ decoder service, against ffmpeg's own decode and conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decoder_fixtures.h"

using namespace dectest;

namespace {

// Full-range JPEG pictures become video-range YUYV like every other stream; ffmpeg's conversion
// takes the same path, so the pictures are expected to be equal.
TEST(Mjpeg, BaselinePicturesMatchFfmpeg) {
    struct Case {
        const char* name;
        int width, height;
        const char* pixFmt;
    } cases[] = {{"vga420", 640, 480, "yuvj420p"}, {"cif422", 352, 288, "yuvj422p"}, {"q444", 320, 240, "yuvj444p"}};
    for (const Case& c : cases) {
        auto paths = MakeJpegs(c.name, c.width, c.height, c.pixFmt, 2);
        Decoder d(DEC_TYPE_MJPEG);
        for (const std::string& p : paths) {
            auto ref = ReferencePictures(p, c.width, c.height);
            ASSERT_EQ(ref.size(), 1u) << p;
            const uint8_t* picture = d.Feed(ReadFile(p));
            ASSERT_NE(picture, nullptr) << p;
            double psnr = Psnr(picture, ref[0].data(), ref[0].size());
            EXPECT_EQ(std::memcmp(picture, ref[0].data(), ref[0].size()), 0) << c.name << " PSNR " << psnr;
        }
        ASSERT_EQ(d.log.calls.size(), 1u);
        EXPECT_EQ(d.log.calls[0].width, c.width);
        EXPECT_EQ(d.log.calls[0].height, c.height);
        EXPECT_EQ(d.log.calls[0].size, c.width * c.height * 2);
    }
}

void WriteFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Odd sizes from another encoder: a YUYV row holds whole pixel pairs, so rows of odd-width
// pictures carry one extra pixel, as in ffmpeg's own output.
TEST(Mjpeg, OddSizesFromLibjpeg) {
    for (auto size : {std::make_pair(321, 241), std::make_pair(17, 9)}) {
        Bytes jpeg = MakeLibjpeg(size.first, size.second, false);
        std::string path = TempDir() + "/odd" + std::to_string(size.first) + ".jpg";
        WriteFile(path, jpeg);
        auto ref = ReferencePictures(path, size.first, size.second);
        ASSERT_EQ(ref.size(), 1u);
        Decoder d(DEC_TYPE_MJPEG);
        const uint8_t* picture = d.Feed(jpeg);
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(d.current()->size, (size.first + 1) / 2 * 4 * size.second);
        EXPECT_EQ(std::memcmp(picture, ref[0].data(), ref[0].size()), 0)
            << size.first << " PSNR " << Psnr(picture, ref[0].data(), ref[0].size());
    }
}

// The header is plain C: c_api_check.c uses every function.
extern "C" int kestrova_decoder_c_check(const unsigned char* jpeg, int length);

TEST(Mjpeg, UsableFromC) {
    Bytes jpeg = ReadFile(MakeJpegs("small", 320, 240, "yuvj420p", 1)[0]);
    EXPECT_EQ(kestrova_decoder_c_check(jpeg.data(), int(jpeg.size())), 320 * 240 * 2);
}

TEST(Mjpeg, SizeChangesCallBack) {
    Bytes big = ReadFile(MakeJpegs("big", 640, 480, "yuvj420p", 1)[0]);
    Bytes small = ReadFile(MakeJpegs("small", 320, 240, "yuvj420p", 1)[0]);
    const Bytes* order[] = {&big, &big, &small, &small, &small, &big};
    int expectedCalls[] = {1, 1, 2, 2, 2, 3};
    Decoder d(DEC_TYPE_MJPEG);
    for (size_t i = 0; i < 6; ++i) {
        const uint8_t* picture = d.Feed(*order[i]);
        ASSERT_NE(picture, nullptr) << i;
        ASSERT_EQ(int(d.log.calls.size()), expectedCalls[i]) << i;
        EXPECT_EQ(d.current()->width, order[i] == &big ? 640 : 320);
        EXPECT_EQ(picture, d.current()->frame);
    }
    EXPECT_EQ(d.log.calls[0].picturesBefore, 0);
    EXPECT_EQ(d.log.calls[1].picturesBefore, 2);
    EXPECT_EQ(d.log.calls[2].picturesBefore, 5);
}

// Progressive pictures carry no baseline frame header: before any size they are refused; once a
// baseline picture of the same size has opened the decoder they are decoded (ffmpeg reads them);
// one of another size is refused rather than written into the wrong buffer.
TEST(Mjpeg, ProgressiveIsDecodedOrRefusedSoundly) {
    Bytes progressive = MakeLibjpeg(320, 240, true);
    std::string path = TempDir() + "/progressive.jpg";
    WriteFile(path, progressive);
    auto ref = ReferencePictures(path, 320, 240);
    ASSERT_EQ(ref.size(), 1u);

    Decoder d(DEC_TYPE_MJPEG);
    EXPECT_EQ(d.Feed(progressive), nullptr);
    EXPECT_TRUE(d.log.calls.empty());

    ASSERT_NE(d.Feed(ReadFile(MakeJpegs("small", 320, 240, "yuvj420p", 1)[0])), nullptr);
    const uint8_t* picture = d.Feed(progressive);
    ASSERT_NE(picture, nullptr);
    EXPECT_GT(Psnr(picture, ref[0].data(), ref[0].size()), 45.0);

    ASSERT_NE(d.Feed(ReadFile(MakeJpegs("big", 640, 480, "yuvj420p", 1)[0])), nullptr);
    EXPECT_EQ(d.Feed(progressive), nullptr);
    EXPECT_EQ(d.log.calls.size(), 2u);
}

TEST(Mjpeg, DamagedPictures) {
    Bytes good = ReadFile(MakeJpegs("vga420", 640, 480, "yuvj420p", 2)[0]);
    Decoder d(DEC_TYPE_MJPEG);
    // Prefixes, each in a buffer of exactly that size.
    for (size_t n = 0; n < good.size(); n += (n < 700 ? 7 : 1499)) {
        Bytes cut(good.begin(), good.begin() + long(n));
        d.Feed(cut);
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 100; ++i) {
        Bytes junk(size_t(rng() % 2000));
        for (auto& b : junk) b = uint8_t(rng());
        if (i % 2 && junk.size() > 2) junk[0] = 0xFF, junk[1] = 0xD8;
        d.Feed(junk);
    }
    // A good picture with its entropy data scrambled.
    Bytes scrambled = good;
    for (size_t i = scrambled.size() / 2; i < scrambled.size() - 2; i += 13) scrambled[i] ^= 0x5A;
    d.Feed(scrambled);
    for (const SizeLog::Entry& e : d.log.calls) EXPECT_TRUE(e.width == 640 && e.height == 480);
    EXPECT_NE(d.Feed(good), nullptr);
}

}  // namespace
