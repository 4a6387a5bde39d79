// H.264 through the VL_ decoder service, checked against ffprobe and ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "MediaConvert.h"
#include "Decoder.h"
#include "decoder_fixtures.h"

using namespace dectest;

namespace {

const H264Spec kStreams[] = {
    {"b1080", 1920, 1080, "baseline", "yuv420p", 3, 0, "", "", 3},
    {"h720", 1280, 720, "high", "yuv420p", 3, 0, "", "", 5},
    {"b360", 640, 360, "baseline", "yuv420p", 2, 0, "", "", 5},
    {"h180cqm", 320, 180, "high", "yuv420p", 3, 0, "cqm=jvt", "", 5},
    {"m576", 704, 576, "main", "yuv420p", 3, 0, "", "", 4},
    {"h576i", 720, 576, "high", "yuv420p", 4, 0, "", "-flags +ildct+ilme", 4},
    {"h300bf", 400, 300, "high", "yuv420p", 8, 2, "", "", 8},
    {"h444cqm", 320, 180, "high444", "yuv444p", 3, 0, "cqm=jvt", "", 3},
};

const H264Spec& Stream(const char* name) {
    for (const H264Spec& s : kStreams)
        if (std::strcmp(s.name, name) == 0) return s;
    throw std::runtime_error(name);
}

struct Loaded {
    std::string path;
    std::vector<Bytes> units;
    std::vector<Bytes> reference;
};

Loaded Load(const H264Spec& s) {
    Loaded l;
    l.path = MakeH264(s);
    l.units = SplitAccessUnits(ReadFile(l.path));
    l.reference = ReferencePictures(l.path, s.width, s.height);
    return l;
}

void ExpectPicture(const uint8_t* got, const Bytes& want, const char* what, size_t index) {
    ASSERT_NE(got, nullptr) << what << " picture " << index;
    EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0)
        << what << " picture " << index << " differs, PSNR " << Psnr(got, want.data(), want.size()) << " dB";
}

class H264Stream : public ::testing::TestWithParam<H264Spec> {};

// The parameter-set size equals the real size, and every picture equals ffmpeg's decode and
// conversion byte for byte; streams without B-frames give each picture from its own frame.
TEST_P(H264Stream, SizeAndPicturesMatchFfmpeg) {
    const H264Spec& s = GetParam();
    Loaded l = Load(s);
    ASSERT_EQ(ProbeSize(l.path), std::make_pair(s.width, s.height));
    ASSERT_EQ(l.units.size(), size_t(s.frames));
    ASSERT_EQ(l.reference.size(), size_t(s.frames));

    int left = 0;
    const uint8_t* sps = kestrova::FindSequenceParameterSet(l.units[0].data(), int(l.units[0].size()), &left);
    ASSERT_NE(sps, nullptr);
    int w = 0, h = 0;
    ASSERT_TRUE(kestrova::MediaConvert::ParseSPS(sps, left, &w, &h));
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);

    Decoder d(DEC_TYPE_H264);
    size_t out = 0;
    for (size_t i = 0; i < l.units.size(); ++i) {
        const uint8_t* picture = d.Feed(l.units[i]);
        if (s.bframes == 0) { ASSERT_NE(picture, nullptr) << "no picture from frame " << i; }
        if (picture) ExpectPicture(picture, l.reference[out], s.name, out), ++out;
    }
    if (s.bframes) { EXPECT_GE(out, l.units.size() - size_t(s.bframes)) << "more delay than the B-frames need"; }
    ASSERT_EQ(d.log.calls.size(), 1u) << "one size for the whole stream";
    EXPECT_EQ(d.log.calls[0].width, s.width);
    EXPECT_EQ(d.log.calls[0].height, s.height);
    EXPECT_EQ(d.log.calls[0].size, s.width * s.height * 2);
    EXPECT_EQ(d.log.calls[0].picturesBefore, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, H264Stream, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<H264Spec>& i) { return std::string(i.param.name); });

TEST(H264Service, NothingBeforeTheFirstParameterSet) {
    Loaded l = Load(Stream("h720"));  // key frames with parameter sets at 0 and 3
    Decoder d(DEC_TYPE_H264);
    EXPECT_EQ(d.Feed(l.units[1]), nullptr);
    EXPECT_EQ(d.Feed(l.units[2]), nullptr);
    EXPECT_TRUE(d.log.calls.empty());
    ExpectPicture(d.Feed(l.units[3]), l.reference[3], "first key frame", 3);
    ExpectPicture(d.Feed(l.units[4]), l.reference[4], "after it", 4);
    EXPECT_EQ(d.log.calls.size(), 1u);
}

// Main stream, sub stream, main stream: one callback per size, each before the first picture of
// that size, the description's address stable, and every picture right.
TEST(H264Service, SizeChangeCallsBackOnceBeforeThePicture) {
    Loaded main = Load(Stream("h720"));
    Loaded sub = Load(Stream("b360"));
    Decoder d(DEC_TYPE_H264);
    struct Step {
        const Loaded* stream;
        int width, height;
    } steps[] = {{&main, 1280, 720}, {&sub, 640, 360}, {&main, 1280, 720}};
    for (size_t k = 0; k < 3; ++k) {
        for (size_t i = 0; i < steps[k].stream->units.size(); ++i) {
            const uint8_t* picture = d.Feed(steps[k].stream->units[i]);
            ASSERT_EQ(d.log.calls.size(), k + 1) << "step " << k << " frame " << i;
            ASSERT_EQ(d.current()->width, steps[k].width);
            ASSERT_EQ(d.current()->height, steps[k].height);
            ASSERT_EQ(picture, d.current()->frame);
            ExpectPicture(picture, steps[k].stream->reference[i], "switched", i);
        }
        EXPECT_EQ(d.log.calls[k].width, steps[k].width);
        EXPECT_EQ(d.log.calls[k].height, steps[k].height);
        EXPECT_EQ(d.log.calls[k].frame, d.current()->frame);
    }
    EXPECT_EQ(d.log.calls[0].picturesBefore, 0);
    EXPECT_EQ(d.log.calls[1].picturesBefore, int(main.units.size()));
    EXPECT_EQ(d.log.calls[1].frame != nullptr, true);
}

TEST(H264Service, RepeatedParameterSetsOfOneSizeDoNotReopen) {
    Loaded l = Load(Stream("b360"));  // a parameter set every second frame
    Decoder d(DEC_TYPE_H264);
    const uint8_t* buffer = nullptr;
    for (size_t i = 0; i < l.units.size(); ++i) {
        const uint8_t* picture = d.Feed(l.units[i]);
        ExpectPicture(picture, l.reference[i], "b360", i);
        if (!buffer) buffer = picture;
        EXPECT_EQ(picture, buffer);
    }
    EXPECT_EQ(d.log.calls.size(), 1u);
}

TEST(H264Service, RegistrationAndHandles) {
    Loaded l = Load(Stream("b360"));
    VL_DECODER_HANDLE none = VL_Create_Decoder();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(VL_GetYUV420Data(none, reinterpret_cast<const char*>(l.units[0].data()), int(l.units[0].size())),
              nullptr);
    VL_Register_Decoder(none, DEC_TYPE_G726, nullptr, nullptr);
    EXPECT_EQ(VL_GetYUV420Data(none, reinterpret_cast<const char*>(l.units[0].data()), int(l.units[0].size())),
              nullptr);
    EXPECT_EQ(VL_GetPCMData(none, "abc", 3), nullptr);
    VL_Register_Decoder(none, DEC_TYPE_H264, nullptr, nullptr);  // no callback is fine
    EXPECT_NE(VL_GetYUV420Data(none, reinterpret_cast<const char*>(l.units[0].data()), int(l.units[0].size())),
              nullptr);
    EXPECT_EQ(VL_GetPCMData(none, "abc", 3), nullptr);
    VL_UnRegister_Decoder(none, DEC_TYPE_H264);
    VL_Release_Decoder(none);

    // A null handle is refused, not dereferenced.
    VL_Register_Decoder(nullptr, DEC_TYPE_H264, nullptr, nullptr);
    EXPECT_EQ(VL_GetYUV420Data(nullptr, "x", 1), nullptr);
    VL_Release_Decoder(nullptr);
}

// Damaged input never crashes or overruns (ASan watches), never reports a size that was not in
// the stream, and the next key frame decodes correctly again.
TEST(H264Damaged, TruncatedShortRandomAndZeroFrames) {
    Loaded l = Load(Stream("b360"));
    Decoder d(DEC_TYPE_H264);
    // Shorter than a start code and its header, before any size is known.
    const uint8_t sc[] = {0, 0, 0, 1, 0x67};
    for (int n = 0; n <= 5; ++n) {
        Bytes exact(sc, sc + n);
        EXPECT_EQ(d.Feed(exact.data(), n), nullptr);
    }
    EXPECT_EQ(d.Feed(nullptr, 10), nullptr);
    EXPECT_EQ(d.Feed(sc, -4), nullptr);
    // An all-zero parameter set, and one that is all ones.
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        Bytes zero = {0, 0, 0, 1, 0x67};
        zero.resize(64, fill);
        EXPECT_EQ(d.Feed(zero), nullptr);
    }
    EXPECT_TRUE(d.log.calls.empty());
    // Every prefix of the key frame, each in a buffer of exactly that size.
    const Bytes& key = l.units[0];
    for (size_t n = 0; n < key.size(); n += (n < 64 ? 1 : 97)) {
        Bytes cut(key.begin(), key.begin() + long(n));
        d.Feed(cut);
    }
    for (const SizeLog::Entry& e : d.log.calls) {
        EXPECT_TRUE(e.width == 640 && e.height == 360) << e.width << "x" << e.height;
    }
    // Random bytes, with and without a start code in front.
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        Bytes junk(size_t(rng() % 300));
        for (auto& b : junk) b = uint8_t(rng());
        if (i % 2 && junk.size() > 5) junk[0] = junk[1] = junk[2] = 0, junk[3] = 1;
        d.Feed(junk);
    }
    // Truncated P frames between good ones.
    for (size_t i = 1; i < l.units.size(); ++i) {
        Bytes cut(l.units[i].begin(), l.units[i].begin() + long(l.units[i].size() / 2));
        d.Feed(cut);
    }
    // Right after the damage the decoder may still carry traces of it (concealment); from the next
    // key frame on (frames 0, 2, 4 carry a parameter set) every picture is exact again.
    for (size_t i = 0; i < l.units.size(); ++i) {
        const uint8_t* picture = d.Feed(l.units[i]);
        ASSERT_NE(picture, nullptr) << i;
        if (i < 2) {
            EXPECT_GT(Psnr(picture, l.reference[i].data(), l.reference[i].size()), 40.0) << i;
        } else {
            ExpectPicture(picture, l.reference[i], "recovered", i);
        }
    }
}

// The adapter against pictures that do not match its open size: a few extra rows or columns
// (uncoded cropping) are cut from the bottom and right; anything else is refused, never written
// past the buffer.
TEST(H264Adapter, PicturesThatDoNotFitTheOpenSize) {
    Loaded l = Load(Stream("h720"));
    kestrova::MediaConvert mc;
    Bytes out(16, 0xAB);
    EXPECT_FALSE(mc.VideoDecFrame(l.units[0].data(), int(l.units[0].size()), out.data()));
    EXPECT_EQ(out, Bytes(16, 0xAB)) << "closed adapter touched the output";

    ASSERT_TRUE(mc.VideoDecOpen(AV_CODEC_ID_H264, 640, 360, AV_PIX_FMT_YUYV422));
    EXPECT_EQ(mc.VideoByteCount(), 640 * 360 * 2);
    out.assign(size_t(mc.VideoByteCount()), 0);
    EXPECT_FALSE(mc.VideoDecFrame(l.units[0].data(), int(l.units[0].size()), out.data()));

    ASSERT_TRUE(mc.VideoDecOpen(AV_CODEC_ID_H264, 1280, 712, AV_PIX_FMT_YUYV422));
    out.assign(size_t(mc.VideoByteCount()), 0);
    ASSERT_TRUE(mc.VideoDecFrame(l.units[0].data(), int(l.units[0].size()), out.data()));
    EXPECT_EQ(std::memcmp(out.data(), l.reference[0].data(), out.size()), 0);
    mc.VideoDecClose();
    EXPECT_FALSE(mc.IsVideoDevOpen());
    EXPECT_EQ(mc.VideoWidth(), 0);

    EXPECT_FALSE(mc.VideoDecOpen(AV_CODEC_ID_H264, 0, 360, AV_PIX_FMT_YUYV422));
    EXPECT_FALSE(mc.VideoDecOpen(AV_CODEC_ID_H264, 100000, 100000, AV_PIX_FMT_YUYV422));
    EXPECT_FALSE(mc.IsVideoDevOpen());
}


// Where a parameter set may stand in a frame: after a 3- or 4-byte start code, with any
// reference priority, behind a delimiter or SEI; never behind a slice or with the forbidden bit.
TEST(H264Service, ParameterSetIsFoundInEveryFormCamerasSend) {
    Loaded l = Load(Stream("b360"));
    const Bytes& key = l.units[0];
    ASSERT_GE(key.size(), 5u);
    ASSERT_EQ(key[4], 0x67);
    const Bytes rest(key.begin() + 5, key.end());  // the parameter set's body and what follows it
    auto with = [&](Bytes head, uint8_t nal) {
        head.push_back(nal);
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    struct Case {
        const char* what;
        Bytes frame;
        bool found;
    } cases[] = {
        {"four-byte start code", with({0, 0, 0, 1}, 0x67), true},
        {"three-byte start code", with({0, 0, 1}, 0x67), true},
        {"lowest reference priority", with({0, 0, 0, 1}, 0x27), true},
        {"priority two", with({0, 0, 0, 1}, 0x47), true},
        {"behind a delimiter", with({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1}, 0x67), true},
        {"behind an SEI", with({0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80, 0, 0, 1}, 0x67), true},
        {"behind a slice", with({0, 0, 0, 1, 0x41, 0x9A, 0x02, 0, 0, 0, 1}, 0x67), false},
        {"forbidden bit set", with({0, 0, 0, 1}, 0xE7), false},
        {"no reference priority", with({0, 0, 0, 1}, 0x07), false},
    };
    for (const Case& c : cases) {
        int left = 0;
        const uint8_t* sps = kestrova::FindSequenceParameterSet(c.frame.data(), int(c.frame.size()), &left);
        ASSERT_EQ(sps != nullptr, c.found) << c.what;
        if (!sps) continue;
        EXPECT_EQ(left, int(rest.size())) << c.what;
        int w = 0, h = 0;
        ASSERT_TRUE(kestrova::MediaConvert::ParseSPS(sps, left, &w, &h)) << c.what;
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(640, 360)) << c.what;
    }
}

}  // namespace
