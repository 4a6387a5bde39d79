// G.726: bit-exact against libspandsp (an independent coder derived from the ITU reference),
// packing and signal-to-noise against libavcodec's g726, and the coder's own edge cases.
#include <gtest/gtest.h>
#include <kestrova/g726.h>

#include <algorithm>
#include <ostream>
#include <cstring>
#include <random>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g726.h>
}

#include "ffmpeg_peer.h"
#include "g72x.h"
#include "speech_fixtures.h"

using namespace speech_test;

namespace {

// Samples per block for g726_Encode and g726_Decode. A block's codes fill G726_BLOCK_CODE_BYTES
// bytes, four 2-bit codes per byte.
constexpr int B = G726_BLOCK_SAMPLES;

// Where the 14-bit signal leaves the 16-bit range we saturate and spandsp wraps: its value is
// then the same multiple of 4 taken modulo 2^16.
bool SaturatedWhereSpandspWraps(int ours, int ref) {
    // Passes only when ours sits at a 16-bit limit. The only condition on the other side is being
    // a multiple of 4, so any such value is accepted there.
    return (ours == 32767 || ours == -32768) && ref % 4 == 0;
}

std::vector<int16_t> PadToBlocks(std::vector<int16_t> v) {
    // Rounds the length up to whole blocks with zero samples, so B + 1 samples become 2B; an empty
    // vector stays empty.
    v.resize((v.size() + B - 1) / B * B, 0);
    return v;
}

// --- libspandsp peer ----------------------------------------------------------------------

// Input samples are int16 for linear, bytes for the laws; outputs likewise.
std::vector<uint8_t> SpanEncode(int rate, int coding, int packing, const void* in, int n) {
    // Each call gets a fresh spandsp state, so it codes from the reset state.
    g726_state_t* s = g726_init(nullptr, rate, coding, packing);
    // n + 8 bytes covers the unpacked case of one code byte per sample; the vector is then cut to
    // the count spandsp returns.
    std::vector<uint8_t> out(n + 8);
    const int bytes = g726_encode(s, out.data(), static_cast<const int16_t*>(in), n);
    g726_free(s);
    out.resize(bytes);
    return out;
}

std::vector<int16_t> SpanDecodeLinear(int rate, int packing, const std::vector<uint8_t>& in) {
    g726_state_t* s = g726_init(nullptr, rate, G726_ENCODING_LINEAR, packing);
    // At 2 bits a packed byte yields four samples and an unpacked byte one, so 8 per byte plus
    // slack is enough room; the vector is cut to the returned count.
    std::vector<int16_t> out(in.size() * 8 + 8);
    const int n = g726_decode(s, out.data(), in.data(), static_cast<int>(in.size()));
    g726_free(s);
    out.resize(n);
    return out;
}

std::vector<uint8_t> SpanDecodeLaw(int rate, int coding, const std::vector<uint8_t>& codes) {
    g726_state_t* s = g726_init(nullptr, rate, coding, G726_PACKING_NONE);
    std::vector<uint8_t> out(codes.size() * 2 + 16);
    // For A-law or µ-law output, spandsp writes one byte per sample through this pointer, so n
    // samples are n bytes and the vector is cut to n.
    const int n = g726_decode(s, reinterpret_cast<int16_t*>(out.data()), codes.data(),
                              static_cast<int>(codes.size()));
    g726_free(s);
    out.resize(n);
    return out;
}

// --- signals --------------------------------------------------------------------------------

struct Signal {
    const char* name;
    std::vector<int16_t> (*make)();
};

// Full-scale sine, square, noise and DC signals push the coder to its limits, while silence and
// quiet noise test the smallest steps. dc_extremes holds each 16-bit limit for two blocks.
const Signal kSignals[] = {
    {"speech", [] { return Speech(); }},
    {"silence", [] { return std::vector<int16_t>(4 * B, 0); }},
    {"sine1k_fullscale", [] { return Sine(8 * B, 1000, 32767); }},
    {"sine300_fullscale", [] { return Sine(8 * B, 300, 32767); }},
    {"sine3400_fullscale", [] { return Sine(8 * B, 3400, 32767); }},
    {"square_fullscale", [] { return Square(8 * B, 16, 32767); }},
    {"noise_fullscale", [] { return Noise(8 * B, 32767, 1); }},
    {"noise_quiet", [] { return Noise(8 * B, 40, 2); }},
    {"chirp", [] { return Chirp(16 * B, 50, 3900, 20000); }},
    {"dc_extremes", [] {
         std::vector<int16_t> v(4 * B, 32767);
         std::fill(v.begin() + 2 * B, v.end(), -32768);
         return v;
     }},
};

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }

class G726Blocks : public ::testing::TestWithParam<Signal> {};

// Every block encodes to spandsp's bytes (fresh state, earliest code in the top bits) and those
// bytes decode to spandsp's samples.
TEST_P(G726Blocks, BitExactAgainstSpandspBlockByBlock) {
    // Speech() relies on outside tools and may come back empty, which the message below names.
    const std::vector<int16_t> pcm = PadToBlocks(GetParam().make());
    ASSERT_FALSE(pcm.empty()) << "espeak-ng/sox produced no speech";
    int wrapped = 0;
    for (size_t blk = 0; blk < pcm.size() / B; ++blk) {
        const int16_t* in = pcm.data() + blk * B;
        // Each block is coded on its own, and spandsp gets a fresh state for that block alone, so
        // block boundaries are compared like for like.
        std::vector<uint8_t> ours(G726_BLOCK_CODE_BYTES);
        g726_Encode(in, reinterpret_cast<char*>(ours.data()));
        const std::vector<uint8_t> ref = SpanEncode(16000, G726_ENCODING_LINEAR, G726_PACKING_LEFT, in, B);
        ASSERT_EQ(ours, ref) << GetParam().name << " block " << blk;

        std::vector<int16_t> decoded(B);
        g726_Decode(ours.data(), reinterpret_cast<char*>(decoded.data()));
        // spandsp decodes our bytes, not its own, so the packing is checked from the decoding side
        // as well.
        const std::vector<int16_t> ref_dec = SpanDecodeLinear(16000, G726_PACKING_LEFT, ours);
        ASSERT_EQ(ref_dec.size(), size_t(B));
        for (int i = 0; i < B; ++i) {
            if (decoded[i] == ref_dec[i]) continue;
            // The only difference allowed is our clamp against spandsp's wrap; any other
            // difference fails the block.
            ASSERT_TRUE(SaturatedWhereSpandspWraps(decoded[i], ref_dec[i]))
                << GetParam().name << " block " << blk << " sample " << i << ": " << decoded[i]
                << " vs " << ref_dec[i];
            ++wrapped;
        }
    }
    // The count is recorded, not asserted.
    RecordProperty("saturated_where_spandsp_wraps", wrapped);
}

INSTANTIATE_TEST_SUITE_P(Signals, G726Blocks, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G726Decode, ArbitraryCodeBlocksMatchSpandspAndNeverWrap) {
    // A fixed seed makes the 200 blocks the same on every run.
    std::mt19937 rng(7);
    int saturated = 0;
    for (int blk = 0; blk < 200; ++blk) {
        std::vector<uint8_t> codes(G726_BLOCK_CODE_BYTES);
        // Mostly uniform; some blocks biased to one sign to drive the predictor into overload.
        const int bias = blk % 4;
        for (auto& c : codes) {
            c = static_cast<uint8_t>(rng());
            // 0x55 is 01 in every bit pair, so each byte holds four codes of 1.
            if (bias == 1) c = 0x55;                             // large positive only
            if (bias == 2) c = static_cast<uint8_t>(c & 0x55);   // positive codes only
        }
        std::vector<int16_t> ours(B);
        g726_Decode(codes.data(), reinterpret_cast<char*>(ours.data()));
        const std::vector<int16_t> ref = SpanDecodeLinear(16000, G726_PACKING_LEFT, codes);
        ASSERT_EQ(ref.size(), size_t(B));
        for (int i = 0; i < B; ++i) {
            if (ours[i] == ref[i]) continue;
            ASSERT_TRUE(SaturatedWhereSpandspWraps(ours[i], ref[i]))
                << "block " << blk << " sample " << i << ": " << ours[i] << " vs " << ref[i];
            ++saturated;
        }
    }
    // The all-large-positive blocks run past the 16-bit range: the case the clamp is for.
    EXPECT_GT(saturated, 0);
}

TEST(G726Decode, OverloadSaturatesInsteadOfWrapping) {
    std::vector<uint8_t> codes(G726_BLOCK_CODE_BYTES, 0x55);  // every code "large positive"
    std::vector<int16_t> out(B);
    g726_Decode(codes.data(), reinterpret_cast<char*>(out.data()));
    // The signal climbs steadily until it passes the 16-bit range, where a wrapping decoder jumps
    // to a large negative value.
    const auto top = std::find(out.begin(), out.end(), 32767);
    ASSERT_NE(top, out.end());
    ASSERT_GT(top - out.begin(), 1);
    EXPECT_GT(*(top - 1), 16384);
    EXPECT_TRUE(std::is_sorted(out.begin(), top + 1));
}

// --- the block functions' own rules ---------------------------------------------------------

TEST(G726State, InitSetsTheResetValues) {
    g726_state s;
    // Filling with a nonzero pattern first means any field that init leaves alone shows up as a
    // mismatch.
    std::memset(&s, 0x5A, sizeof s);
    g726_init_state(&s);
    // 34816 is 544 × 64, the same 544 as yu.
    EXPECT_EQ(s.yl, 34816);
    EXPECT_EQ(s.yu, 544);
    EXPECT_EQ(s.dms, 0);
    EXPECT_EQ(s.dml, 0);
    EXPECT_EQ(s.ap, 0);
    EXPECT_EQ(s.td, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.a[i], 0);
        EXPECT_EQ(s.pk[i], 0);
        EXPECT_EQ(s.sr[i], 32);
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.b[i], 0);
        EXPECT_EQ(s.dq[i], 32);
    }
}

TEST(G726Block, SilenceStartsWithCodeZeroAndBlocksAreIndependent) {
    g726_state s;
    g726_init_state(&s);
    // From the reset state, a zero sample gives code 0.
    EXPECT_EQ(g726_16_encoder(0, AUDIO_ENCODING_LINEAR, &s), 0);

    std::vector<int16_t> silence(B, 0);
    char out[G726_BLOCK_CODE_BYTES];
    g726_Encode(silence.data(), out);
    // The top two bits of byte 0 hold the first sample's code.
    EXPECT_EQ(static_cast<unsigned char>(out[0]) >> 6, 0);

    // A block encodes the same whatever was encoded before it.
    const std::vector<int16_t> speechy = Chirp(B, 200, 3000, 12000);
    char first[G726_BLOCK_CODE_BYTES], again[G726_BLOCK_CODE_BYTES];
    g726_Encode(speechy.data(), first);
    // A full-scale noise block in between would leave a trace if any state carried over from block
    // to block.
    g726_Encode(Noise(B, 32767, 9).data(), out);
    g726_Encode(speechy.data(), again);
    EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
}

TEST(G726Block, CodesAreTakenFromTheMostSignificantPairFirst) {
    std::vector<unsigned char> in(G726_BLOCK_CODE_BYTES, 0);
    // 0x1B is 00 01 10 11 in binary, so read from the top the codes are 0, 1, 2 and 3.
    in[0] = 0x1B;  // codes 0, 1, 2, 3
    int16_t out[B];
    g726_Decode(in.data(), reinterpret_cast<char*>(out));
    g726_state s;
    g726_init_state(&s);
    // One state carried over the four codes matches a block decode that starts from reset.
    for (int code = 0; code < 4; ++code)
        EXPECT_EQ(out[code], g726_16_decoder(code, AUDIO_ENCODING_LINEAR, &s)) << "code " << code;

    // And the encoder puts sample 4k in bits 7-6 of byte k.
    const std::vector<int16_t> pcm = Chirp(B, 300, 2500, 15000);
    unsigned char block[G726_BLOCK_CODE_BYTES];
    g726_Encode(pcm.data(), reinterpret_cast<char*>(block));
    g726_init_state(&s);
    for (int i = 0; i < B; ++i)
        ASSERT_EQ((block[i / 4] >> (6 - 2 * (i % 4))) & 3, g726_16_encoder(pcm[i], AUDIO_ENCODING_LINEAR, &s))
            << "sample " << i;
}

TEST(G726Coders, UnknownCodingOrNullStateGivesMinusOne) {
    using Fn = int (*)(int, int, g726_state*);
    const Fn fns[] = {g726_16_encoder, g726_24_encoder, g726_32_encoder, g726_40_encoder,
                      g726_16_decoder, g726_24_decoder, g726_32_decoder, g726_40_decoder};
    for (Fn fn : fns) {
        g726_state s, fresh;
        g726_init_state(&s);
        g726_init_state(&fresh);
        // Codings 0, 4, -1 and 100 are all refused with -1, and the state must stay byte for byte
        // what reset left.
        for (int coding : {0, 4, -1, 100}) EXPECT_EQ(fn(1, coding, &s), -1) << coding;
        EXPECT_EQ(0, std::memcmp(&s, &fresh, sizeof s)) << "a refused call changed the state";
        // A null state is refused even with a valid coding.
        EXPECT_EQ(fn(1, AUDIO_ENCODING_LINEAR, nullptr), -1);
    }
}

// --- the four rates against spandsp, per sample, state carried through the signal -------------

struct Rate {
    int bits;
    int (*enc)(int, int, g726_state*);
    int (*dec)(int, int, g726_state*);
    // The lowest acceptable signal-to-noise ratio in dB for each rate, rising 4 or 5 dB per extra
    // bit.
    double min_snr_db;  // speech round trip, linear interface
};

const Rate kRates[] = {
    {2, g726_16_encoder, g726_16_decoder, 8.0},
    {3, g726_24_encoder, g726_24_decoder, 12.0},
    {4, g726_32_encoder, g726_32_decoder, 17.0},
    {5, g726_40_encoder, g726_40_decoder, 22.0},
};

struct Interface {
    const char* name;
    int coding;       // ours
    int span_coding;  // spandsp's
};

const Interface kInterfaces[] = {
    {"linear", AUDIO_ENCODING_LINEAR, G726_ENCODING_LINEAR},
    {"alaw", AUDIO_ENCODING_ALAW, G726_ENCODING_ALAW},
    {"ulaw", AUDIO_ENCODING_ULAW, G726_ENCODING_ULAW},
};

std::vector<int16_t> TestSignal() {
    std::vector<int16_t> v = Speech();
    // The appended parts add 11000 samples, so Speech() must give more than 9000 for the size
    // check in the test to pass.
    for (const auto& part : {Sine(2000, 1000, 32767), Noise(2000, 32767, 3), Chirp(4000, 100, 3900, 25000),
                             std::vector<int16_t>(1000, 0), Square(2000, 40, 32767)})
        v.insert(v.end(), part.begin(), part.end());
    return v;
}

void PrintTo(const Rate& r, std::ostream* os) { *os << r.bits * 8 << " kbit/s"; }
void PrintTo(const Interface& i, std::ostream* os) { *os << i.name; }

class G726Rates : public ::testing::TestWithParam<std::tuple<Rate, Interface>> {};

TEST_P(G726Rates, EncoderAndDecoderBitExactAgainstSpandsp) {
    const Rate& rate = std::get<0>(GetParam());
    const Interface& itf = std::get<1>(GetParam());
    const std::vector<int16_t> linear = TestSignal();
    ASSERT_GT(linear.size(), 20000u);

    // The input in the interface's form.
    std::vector<int> in(linear.size());
    std::vector<uint8_t> law(linear.size());
    for (size_t i = 0; i < linear.size(); ++i) {
        // For the laws, the same code bytes feed both coders: as ints to ours and as bytes to
        // spandsp.
        if (itf.coding == AUDIO_ENCODING_ALAW) in[i] = law[i] = linear2alaw(linear[i]);
        else if (itf.coding == AUDIO_ENCODING_ULAW) in[i] = law[i] = linear2ulaw(linear[i]);
        else in[i] = linear[i];
    }
    const void* span_in = itf.coding == AUDIO_ENCODING_LINEAR ? static_cast<const void*>(linear.data()) : law.data();
    // Unpacked, one code per byte, at bits × 8000 bit/s; 2 bits gives 16000.
    const std::vector<uint8_t> ref_codes = SpanEncode(rate.bits * 8000, itf.span_coding, G726_PACKING_NONE, span_in,
                                                      static_cast<int>(linear.size()));
    ASSERT_EQ(ref_codes.size(), linear.size());

    g726_state enc;
    g726_init_state(&enc);
    std::vector<uint8_t> codes(linear.size());
    for (size_t i = 0; i < linear.size(); ++i) {
        // One state is carried across the whole signal, as spandsp's is, and each code must match
        // as soon as it is produced.
        codes[i] = static_cast<uint8_t>(rate.enc(in[i], itf.coding, &enc));
        ASSERT_EQ(codes[i], ref_codes[i]) << "sample " << i;
    }

    // Decode our codes plus arbitrary ones, which reach corners speech does not.
    std::mt19937 rng(rate.bits);
    // Random codes are masked to the rate's width; at 3 bits that is rng() & 7.
    for (int i = 0; i < 20000; ++i) codes.push_back(static_cast<uint8_t>(rng() & ((1u << rate.bits) - 1)));
    g726_state dec;
    g726_init_state(&dec);
    if (itf.coding == AUDIO_ENCODING_LINEAR) {
        const std::vector<int16_t> ref = SpanDecodeLinear(rate.bits * 8000, G726_PACKING_NONE, codes);
        ASSERT_EQ(ref.size(), codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            const int v = rate.dec(codes[i], itf.coding, &dec);
            if (v != ref[i]) {
                // Saturation only where the reconstructed signal really is beyond 14 bits.
                const bool beyond = (dec.sr[0] >> 6 & 15) >= 14;
                ASSERT_TRUE(SaturatedWhereSpandspWraps(v, ref[i]) && beyond)
                    << "code " << i << ": " << v << " vs " << ref[i];
            }
        }
    } else {
        const std::vector<uint8_t> ref = SpanDecodeLaw(rate.bits * 8000, itf.span_coding, codes);
        ASSERT_EQ(ref.size(), codes.size());
        // Law outputs must match exactly; no saturation is allowed here.
        for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(rate.dec(codes[i], itf.coding, &dec), ref[i]) << "code " << i;
    }
}

class G726RateSnr : public ::testing::TestWithParam<Rate> {};

TEST_P(G726RateSnr, SpeechRoundTripSignalToNoise) {
    const Rate& rate = GetParam();
    const std::vector<int16_t> speech = Speech();
    ASSERT_FALSE(speech.empty());
    g726_state enc, dec;
    g726_init_state(&enc);
    g726_init_state(&dec);
    std::vector<int16_t> out(speech.size());
    for (size_t i = 0; i < speech.size(); ++i)
        out[i] = static_cast<int16_t>(rate.dec(rate.enc(speech[i], AUDIO_ENCODING_LINEAR, &enc), AUDIO_ENCODING_LINEAR, &dec));
    const double snr = SnrDb(speech, out);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, rate.min_snr_db) << rate.bits << " bits";
}

INSTANTIATE_TEST_SUITE_P(All, G726RateSnr, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::to_string(info.param.bits * 8) + "k"; });

INSTANTIATE_TEST_SUITE_P(All, G726Rates, ::testing::Combine(::testing::ValuesIn(kRates), ::testing::ValuesIn(kInterfaces)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param).bits * 8) + "k_" +
                                    std::get<1>(info.param).name;
                         });

// --- libavcodec's g726: same packing, its own rounding ------------------------------------------

std::vector<int16_t> DecodeBlocksOurs(const std::vector<uint8_t>& codes) {
    // Four samples per code byte. Only whole blocks are decoded, so a trailing partial block stays
    // zero.
    std::vector<int16_t> out(codes.size() * 4);
    for (size_t k = 0; k < codes.size() / G726_BLOCK_CODE_BYTES; ++k)
        g726_Decode(codes.data() + k * G726_BLOCK_CODE_BYTES, reinterpret_cast<char*>(out.data() + k * B));
    return out;
}

std::vector<int16_t> DecodeBlocksFfmpeg(const char* decoder, const std::vector<uint8_t>& codes) {
    std::vector<int16_t> out;
    for (size_t k = 0; k < codes.size() / G726_BLOCK_CODE_BYTES; ++k) {
        const std::vector<uint8_t> block(codes.begin() + k * G726_BLOCK_CODE_BYTES,
                                         codes.begin() + (k + 1) * G726_BLOCK_CODE_BYTES);
        // A fresh ffmpeg context per block, so ffmpeg starts each block from reset as g726_Decode
        // does.
        const std::vector<int16_t> s = FfmpegDecodePcm(decoder, block, 2);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(G726Ffmpeg, PackingAgreesBothWays) {
    const std::vector<int16_t> speech = PadToBlocks(Speech());
    ASSERT_FALSE(speech.empty());
    std::vector<uint8_t> ours(speech.size() / 4);
    for (size_t k = 0; k < speech.size() / B; ++k)
        g726_Encode(speech.data() + k * B, reinterpret_cast<char*>(ours.data() + k * G726_BLOCK_CODE_BYTES));

    const double snr_ours = SnrDb(speech, DecodeBlocksOurs(ours));
    // ffmpeg's g726 reads the earliest code from the top bits, as ours does, so it should come
    // within 1.5 dB.
    const std::vector<int16_t> by_ffmpeg = DecodeBlocksFfmpeg("g726", ours);
    ASSERT_EQ(by_ffmpeg.size(), speech.size());
    const double snr_ffmpeg = SnrDb(speech, by_ffmpeg);
    // g726le takes the codes in the reversed order, so on our bytes it must score at least 5 dB
    // lower.
    const double snr_le = SnrDb(speech, DecodeBlocksFfmpeg("g726le", ours));
    RecordProperty("snr_ours_db", std::to_string(snr_ours));
    RecordProperty("snr_ffmpeg_decodes_ours_db", std::to_string(snr_ffmpeg));
    EXPECT_GT(snr_ours, 7.0);
    EXPECT_GT(snr_ffmpeg, snr_ours - 1.5) << "ffmpeg reads our bytes as intended";
    EXPECT_LT(snr_le, snr_ours - 5.0) << "the reversed packing must not fit";

    // ffmpeg's own blocks (fresh encoder per block) decode well with ours.
    std::vector<uint8_t> theirs;
    for (size_t k = 0; k < speech.size() / B; ++k) {
        const std::vector<int16_t> block(speech.begin() + k * B, speech.begin() + (k + 1) * B);
        // One block per encoder, so each call must yield exactly one block of bytes.
        const std::vector<uint8_t> enc = FfmpegG726Encode(block, 2);
        ASSERT_EQ(enc.size(), size_t(G726_BLOCK_CODE_BYTES));
        theirs.insert(theirs.end(), enc.begin(), enc.end());
    }
    const double snr_theirs_by_us = SnrDb(speech, DecodeBlocksOurs(theirs));
    const double snr_theirs_by_them = SnrDb(speech, DecodeBlocksFfmpeg("g726", theirs));
    RecordProperty("snr_ours_decodes_ffmpeg_db", std::to_string(snr_theirs_by_us));
    // Ours decoding ffmpeg's bytes must come within 1.5 dB of ffmpeg decoding them.
    EXPECT_GT(snr_theirs_by_us, snr_theirs_by_them - 1.5);
}

// The internal steps reached directly: a few values worked by hand from the tables.
TEST(G72xSteps, HandWorkedValues) {
    using namespace kestrova::g72x;
    g726_state s;
    g726_init_state(&s);
    EXPECT_EQ(step_size(&s), 544);  // ap = 0: y = yl >> 6 = 544
    // With all coefficients zero, both predictor sums are zero.
    EXPECT_EQ(predictor_zero(&s), 0);
    EXPECT_EQ(predictor_pole(&s), 0);
    EXPECT_EQ(fmult(0, 32), 0);
    // 16 kbit/s: log2|d| - y/4 against 261 (2.04 in the log domain).
    EXPECT_EQ(quantize(5, 544, kRate16.decision, 1), 3);      // small, non-negative: zero region
    EXPECT_EQ(quantize(-5, 544, kRate16.decision, 1), 3);     // small negative
    EXPECT_EQ(quantize(2000, 544, kRate16.decision, 1), 1);   // large positive
    EXPECT_EQ(quantize(-2000, 544, kRate16.decision, 1), 2);  // large negative
    // dql = 116 + 136 = 252: dex 1, dqt = 128 + 124, (252 << 7) >> 13 = 3.
    EXPECT_EQ(reconstruct(0, 116, 544), 3);
    EXPECT_EQ(reconstruct(2, 116, 544), 3 - 0x8000);
    EXPECT_EQ(reconstruct(0, -2048, 544), 0);
}

// The recommendation's FMULT written out plainly, branch by branch, as the reference for the
// coder's branch-free one.
int PlainFmult(int an, int srn) {
    // Magnitude of the coefficient: a negative one is negated and cut to 13 bits.
    int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    int exp = 0;
    while (exp < 15 && anmag >= (1 << exp)) ++exp;
    int anexp = exp - 6;
    // The mantissa is anmag scaled to 6 bits, or 32 when anmag is zero; for 100, anexp 1 gives 50.
    int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    // srn keeps its exponent in bits 6-9 and its mantissa in bits 0-5. With an = 100 and srn = 992
    // (exponent 15, mantissa 32): wanexp = 1 + 15 - 13 = 3, wanmant = (50 × 32 + 48) >> 4 = 103,
    // and the result is (103 << 3) & 0x7FFF = 824.
    int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
    int retval = wanexp >= 0 ? (wanmant << wanexp) & 0x7FFF : wanmant >> -wanexp;
    // The product is negative when exactly one input is negative.
    return (an ^ srn) < 0 ? -retval : retval;
}

TEST(G72xSteps, FmultMatchesTheRecommendationForEveryCoefficient) {
    using namespace kestrova::g72x;
    // Every coefficient a predictor can hold (int16 >> 2) against signals of every exponent,
    // mantissa and sign, plus random ones.
    std::vector<int> signals;
    for (int exp = 0; exp < 16; ++exp)
        for (int mant : {0, 1, 31, 32, 47, 63})
            for (int neg : {0, 1}) signals.push_back(static_cast<int16_t>((exp << 6 | mant) - (neg ? 0x400 : 0)));
    std::mt19937 rng(7);
    for (int k = 0; k < 64; ++k) signals.push_back(static_cast<int16_t>(rng()));
    // All 16384 values of int16 >> 2, from -8192 to 8191.
    for (int an = -8192; an <= 8191; ++an)
        for (int srn : signals) ASSERT_EQ(fmult(an, srn), PlainFmult(an, srn)) << an << " " << srn;
}

TEST(G72xSteps, SignalEstimateIsTheSumOfThePredictorsOverRandomStates) {
    using namespace kestrova::g72x;
    std::mt19937 rng(11);
    for (int k = 0; k < 200000; ++k) {
        g726_state s;
        g726_init_state(&s);
        // Random coefficients and history replace the reset values, reaching sums that speech
        // rarely hits.
        for (auto& v : s.a) v = static_cast<int16_t>(rng());
        for (auto& v : s.b) v = static_cast<int16_t>(rng());
        for (auto& v : s.dq) v = static_cast<int16_t>(rng());
        for (auto& v : s.sr) v = static_cast<int16_t>(rng());
        int se = 0, sez = 0;
        signal_estimate(&s, &se, &sez);
        // The zero-predictor sum is taken as int16 before halving.
        const int sezi = static_cast<int16_t>(predictor_zero(&s));
        // sez is that sum halved; se is the 16-bit total of both sums, halved.
        ASSERT_EQ(sez, sezi >> 1) << k;
        ASSERT_EQ(se, static_cast<int16_t>(sezi + predictor_pole(&s)) >> 1) << k;
    }
}

}  // namespace
