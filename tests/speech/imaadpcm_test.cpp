// The legacy cameras' IMA ADPCM: the worked examples of its arithmetic, state carried across
// blocks, the odd-length bound, and a round trip on real speech.
#include <gtest/gtest.h>
#include <kestrova/imaadpcm.h>

#include <cstring>
#include <vector>

#include "speech_fixtures.h"

using namespace speech_test;

namespace {

std::vector<uint8_t> Encode(ima_adpcm_state& s, const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> out(pcm.size() / 2);
    ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2),
                     reinterpret_cast<char*>(out.data()));
    return out;
}

std::vector<int16_t> Decode(ima_adpcm_state& s, const std::vector<uint8_t>& codes) {
    std::vector<int16_t> out(codes.size() * 2);
    ima_adpcm_decode(&s, reinterpret_cast<const char*>(codes.data()), static_cast<int>(codes.size()),
                     reinterpret_cast<char*>(out.data()));
    return out;
}

ima_adpcm_state Reset() {
    ima_adpcm_state s;
    ima_adpcm_init(&s, 0, 0);
    return s;
}

TEST(ImaAdpcm, SilenceFromResetIsAllZeroCodes) {
    ima_adpcm_state s = Reset();
    const std::vector<uint8_t> out = Encode(s, std::vector<int16_t>(320, 0));
    EXPECT_EQ(out, std::vector<uint8_t>(160, 0));
    EXPECT_EQ(s.sample, 0);
    EXPECT_EQ(s.index, 0);
}

struct OneSample {
    int16_t input;
    uint8_t high_nibble;
    int predicted;
    int index;
};

TEST(ImaAdpcm, SingleSampleWorkedExamples) {
    const OneSample cases[] = {
        {100, 0x7, 12, 8},    // step 7, magnitude 7, delta 0 + 49 / 4
        {-100, 0xF, -12, 8},  // same, negative
        {5, 0x2, 3, 0},       // 20 / 7 = 2: delta 0 + 14 / 4 (the standard's form would give 3)
        {3, 0x1, 1, 0},       // 12 / 7 = 1: delta 0 + 7 / 4
        {1, 0x0, 0, 0},       // magnitude 0, index stays at 0
    };
    for (const OneSample& c : cases) {
        ima_adpcm_state s = Reset();
        // The second sample repeats the first prediction's result so the byte's low nibble is
        // whatever it codes; only the high nibble is checked here.
        int16_t pcm[2] = {c.input, 0};
        char out = 0x55;
        ASSERT_EQ(ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm), 4, &out), 1);
        EXPECT_EQ((static_cast<uint8_t>(out) >> 4), c.high_nibble) << c.input;

        ima_adpcm_state one = Reset();
        int16_t two[2] = {c.input, c.input};
        ima_adpcm_encode(&one, reinterpret_cast<const char*>(two), 4, &out);
        // Decoding the high nibble alone gives the encoder's prediction after the first sample.
        ima_adpcm_state d = Reset();
        const char byte = static_cast<char>(c.high_nibble << 4);
        int16_t dec[2];
        ima_adpcm_decode(&d, &byte, 1, reinterpret_cast<char*>(dec));
        EXPECT_EQ(dec[0], c.predicted) << c.input;
    }
    // The index after the +100 sample: step_table[8] = 16 applies to the next one.
    ima_adpcm_state s = Reset();
    int16_t pcm[2] = {100, 12};  // second difference 0: code 0
    char out;
    ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm), 4, &out);
    EXPECT_EQ(static_cast<uint8_t>(out), 0x70);
    EXPECT_EQ(s.sample, 14);  // 12 + 16 / 8
    EXPECT_EQ(s.index, 7);    // 8 - 1
}

TEST(ImaAdpcm, DecodesByte0x70FromReset) {
    ima_adpcm_state s = Reset();
    const std::vector<int16_t> out = Decode(s, {0x70});
    EXPECT_EQ(out, (std::vector<int16_t>{12, 14}));
    EXPECT_EQ(s.sample, 14);
    EXPECT_EQ(s.index, 7);
}

TEST(ImaAdpcm, BlockInHalvesEqualsBlockWhole) {
    const std::vector<int16_t> pcm = Chirp(320, 100, 3500, 20000);
    ima_adpcm_state whole = Reset();
    const std::vector<uint8_t> a = Encode(whole, pcm);
    ima_adpcm_state halves = Reset();
    std::vector<uint8_t> b = Encode(halves, std::vector<int16_t>(pcm.begin(), pcm.begin() + 160));
    const std::vector<uint8_t> b2 = Encode(halves, std::vector<int16_t>(pcm.begin() + 160, pcm.end()));
    b.insert(b.end(), b2.begin(), b2.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.sample, halves.sample);
    EXPECT_EQ(whole.index, halves.index);

    // The decoder likewise.
    ima_adpcm_state dw = Reset(), dh = Reset();
    const std::vector<int16_t> x = Decode(dw, a);
    std::vector<int16_t> y = Decode(dh, std::vector<uint8_t>(a.begin(), a.begin() + 80));
    const std::vector<int16_t> y2 = Decode(dh, std::vector<uint8_t>(a.begin() + 80, a.end()));
    y.insert(y.end(), y2.begin(), y2.end());
    EXPECT_EQ(x, y);
}

TEST(ImaAdpcm, OddSampleCountWritesOnlyLengthOverFourBytes) {
    const int16_t pcm[3] = {1000, -1000, 1000};
    for (int length : {6, 7}) {  // three samples: one byte
        ima_adpcm_state s = Reset(), ref = Reset();
        char out[4] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_EQ(ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm), length, out), 1);
        EXPECT_EQ(out[1], 0x22) << "wrote past length / 4";
        // The third sample is left for the next call: the state is that of two samples.
        char two;
        ima_adpcm_encode(&ref, reinterpret_cast<const char*>(pcm), 4, &two);
        EXPECT_EQ(out[0], two);
        EXPECT_EQ(s.sample, ref.sample);
        EXPECT_EQ(s.index, ref.index);
    }
    for (int length : {-4, 0, 1, 2, 3}) {
        ima_adpcm_state s = Reset();
        char out = 0x5A;
        EXPECT_EQ(ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm), length, &out), 0);
        EXPECT_EQ(out, 0x5A);
        EXPECT_EQ(s.sample, 0);
    }
}

TEST(ImaAdpcm, DecodeIgnoresEmptyInputAndNullPointers) {
    ima_adpcm_state s = Reset();
    const char in = 0x77;
    int16_t out[2] = {5, 5};
    EXPECT_EQ(ima_adpcm_decode(&s, &in, 0, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(ima_adpcm_decode(&s, &in, -1, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(ima_adpcm_decode(&s, nullptr, 1, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(ima_adpcm_decode(nullptr, &in, 1, reinterpret_cast<char*>(out)), 0);
    EXPECT_EQ(ima_adpcm_encode(&s, reinterpret_cast<const char*>(out), 4, nullptr), 0);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(s.sample, 0);
    EXPECT_EQ(s.index, 0);
}

TEST(ImaAdpcm, InitLimitsTheStateToItsRanges) {
    ima_adpcm_state s;
    ima_adpcm_init(&s, 100000, 200);
    EXPECT_EQ(s.sample, 32767);
    EXPECT_EQ(s.index, 88);
    ima_adpcm_init(&s, -100000, -3);
    EXPECT_EQ(s.sample, -32768);
    EXPECT_EQ(s.index, 0);
}

TEST(ImaAdpcm, FullScaleInputStaysInRange) {
    // Square waves at the extremes push the prediction against both clamps.
    const std::vector<int16_t> pcm = Square(4000, 10, 32767);
    ima_adpcm_state e = Reset(), d = Reset();
    const std::vector<int16_t> out = Decode(d, Encode(e, pcm));
    EXPECT_EQ(e.sample, d.sample);
    EXPECT_EQ(e.index, d.index);
    EXPECT_GT(SnrDb(pcm, out, 400), 3.0);
}

TEST(ImaAdpcm, SpeechRoundTripInTalkSizedBlocks) {
    const std::vector<int16_t>& speech = Speech();
    ASSERT_GT(speech.size(), 8000u) << "espeak-ng/sox produced no speech";
    ima_adpcm_state enc = Reset(), dec = Reset();
    std::vector<int16_t> out;
    for (size_t pos = 0; pos + 320 <= speech.size(); pos += 320) {
        const std::vector<uint8_t> codes = Encode(enc, std::vector<int16_t>(speech.begin() + pos, speech.begin() + pos + 320));
        ASSERT_EQ(codes.size(), 160u);
        // The listen side decodes 160-byte pieces: the decoder tracks the encoder exactly.
        const std::vector<int16_t> pcm = Decode(dec, codes);
        ASSERT_EQ(dec.sample, enc.sample);
        ASSERT_EQ(dec.index, enc.index);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    const std::vector<int16_t> original(speech.begin(), speech.begin() + out.size());
    const double snr = SnrDb(original, out);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, 15.0);
}

}  // namespace
