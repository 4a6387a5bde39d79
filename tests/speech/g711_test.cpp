// G.711 against python3's audioop (public-domain G.711 arithmetic) and ffmpeg's pcm_alaw and
// pcm_mulaw decoders.
#include <gtest/gtest.h>
#include <kestrova/g726.h>

#include <cstring>
#include <ostream>

#include "ffmpeg_peer.h"
#include "speech_fixtures.h"

using namespace speech_test;

namespace {

// Reference tables from audioop. Each decode table holds one native-order int16 per code (512
// bytes for 256 codes); each encode table holds one code byte per 16-bit input (65536 bytes).
struct AudioopTables {
    std::vector<uint8_t> alaw_dec, ulaw_dec, alaw_enc, ulaw_enc;
};

const AudioopTables& Audioop() {
    // Built once, on first use. Any failure returns empty vectors, which the size assertions in
    // each test report as python not running.
    static const AudioopTables t = [] {
        AudioopTables r;
        const std::string dir = TempDir();
        const std::string script =
            "import audioop, struct, sys\n"
            "d = sys.argv[1]\n"
            "codes = bytes(range(256))\n"
            "lin = struct.pack('<65536h', *range(-32768, 32768))\n"
            "open(d + '/alaw_dec', 'wb').write(audioop.alaw2lin(codes, 2))\n"
            "open(d + '/ulaw_dec', 'wb').write(audioop.ulaw2lin(codes, 2))\n"
            "open(d + '/alaw_enc', 'wb').write(audioop.lin2alaw(lin, 2))\n"
            "open(d + '/ulaw_enc', 'wb').write(audioop.lin2ulaw(lin, 2))\n";
        FILE* f = std::fopen((dir + "/g711.py").c_str(), "w");
        if (!f) return r;
        std::fputs(script.c_str(), f);
        std::fclose(f);
        // -W ignore keeps Python warnings off the output; a failing run leaves the tables empty.
        if (!Run("python3 -W ignore '" + dir + "/g711.py' '" + dir + "'")) return r;
        r.alaw_dec = ReadFile(dir + "/alaw_dec");
        r.ulaw_dec = ReadFile(dir + "/ulaw_dec");
        r.alaw_enc = ReadFile(dir + "/alaw_enc");
        r.ulaw_enc = ReadFile(dir + "/ulaw_enc");
        return r;
    }();
    return t;
}

// memcpy avoids an unaligned read. audioop writes samples in native byte order, so copying the raw
// bytes gives the value.
int16_t At(const std::vector<uint8_t>& le16, int i) {
    int16_t v;
    std::memcpy(&v, le16.data() + 2 * i, 2);
    return v;
}

// Ties one law's coder functions to its two audioop tables, chosen through pointers to members,
// and to the matching ffmpeg decoder name.
struct Law {
    const char* name;
    int (*decode)(unsigned char);
    unsigned char (*encode)(int);
    const std::vector<uint8_t> AudioopTables::*dec;
    const std::vector<uint8_t> AudioopTables::*enc;
    const char* ffmpeg_decoder;
};

const Law kLaws[] = {
    {"alaw", alaw2linear, linear2alaw, &AudioopTables::alaw_dec, &AudioopTables::alaw_enc, "pcm_alaw"},
    {"ulaw", ulaw2linear, linear2ulaw, &AudioopTables::ulaw_dec, &AudioopTables::ulaw_enc, "pcm_mulaw"},
};

// Lets gtest print the parameter by name.
void PrintTo(const Law& law, std::ostream* os) { *os << law.name; }

class G711 : public ::testing::TestWithParam<Law> {};

TEST_P(G711, AllCodesDecodeLikeAudioopAndFfmpeg) {
    const Law& law = GetParam();
    const std::vector<uint8_t>& ref = Audioop().*law.dec;
    ASSERT_EQ(ref.size(), 512u) << "python3 audioop did not run";
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
    // One decoded sample per input code, so the sizes must match.
    const std::vector<int16_t> ff = FfmpegDecodePcm(law.ffmpeg_decoder, codes);
    ASSERT_EQ(ff.size(), 256u);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(law.decode(static_cast<unsigned char>(c)), At(ref, c)) << law.name << " code " << c;
        EXPECT_EQ(law.decode(static_cast<unsigned char>(c)), ff[c]) << law.name << " code " << c;
    }
}

TEST_P(G711, EveryLinearInputEncodesLikeAudioop) {
    const Law& law = GetParam();
    const std::vector<uint8_t>& ref = Audioop().*law.enc;
    ASSERT_EQ(ref.size(), 65536u) << "python3 audioop did not run";
    int mismatches = 0;
    // Every input is checked and counted, but only the first five mismatches are reported so one
    // bad branch does not flood the log. The reference is indexed from 0 by adding 32768.
    for (int x = -32768; x <= 32767; ++x)
        if (law.encode(x) != ref[x + 32768] && ++mismatches <= 5)
            ADD_FAILURE() << law.name << " input " << x << ": " << int(law.encode(x)) << " vs "
                          << int(ref[x + 32768]);
    EXPECT_EQ(mismatches, 0);
}

TEST_P(G711, InputsBeyondSixteenBitsSaturate) {
    const Law& law = GetParam();
    // Values above 32767 must encode like 32767, and values below -32768 like -32768, all the way
    // to the int extremes.
    for (int x : {32768, 40000, 1 << 20, 0x7FFFFFFF}) EXPECT_EQ(law.encode(x), law.encode(32767)) << x;
    for (int x : {-32769, -40000, -(1 << 20), -0x7FFFFFFF - 1}) EXPECT_EQ(law.encode(x), law.encode(-32768)) << x;
}

TEST_P(G711, DecodedValuesEncodeBackToTheirCode) {
    // Every code but the negative zero of µ-law (0x7F, decoding to 0 like 0xFF) round-trips.
    const Law& law = GetParam();
    for (int c = 0; c < 256; ++c) {
        // Skips only that one code, and only for µ-law.
        if (law.decode == ulaw2linear && c == 0x7F) continue;
        EXPECT_EQ(law.encode(law.decode(static_cast<unsigned char>(c))), c) << law.name << " code " << c;
    }
}

// Names each instance after its law, such as alaw.
INSTANTIATE_TEST_SUITE_P(Laws, G711, ::testing::ValuesIn(kLaws),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
