// The four G.726 rates and the block functions the player uses.
#include "g72x.h"

#include <cstring>

namespace kestrova::g72x {
namespace {

// 16 kbit/s: one decision level; codes 0 and 3 are the small levels, 1 and 2 the large ones.
constexpr int16_t kQ16[1] = {261};
constexpr int16_t kDqln16[4] = {116, 365, 365, 116};
constexpr int32_t kWi16[4] = {-704, 14048, 14048, -704};
constexpr int16_t kFi16[4] = {0, 0xE00, 0xE00, 0};

constexpr int16_t kQ24[3] = {8, 218, 331};
constexpr int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int32_t kWi24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t kFi24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int16_t kQ32[7] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kDqln32[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                                 425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr int32_t kWi32[16] = {-384,  576,  1312, 2048, 3584, 6336, 11360, 35904,
                               35904, 11360, 6336, 3584, 2048, 1312, 576,  -384};
constexpr int16_t kFi32[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                               0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

constexpr int16_t kQ40[15] = {-122, -16, 68, 139, 198, 250, 298, 339,
                              378,  413, 445, 475, 502, 528, 553};
constexpr int16_t kDqln40[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                                 459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                                 395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int32_t kWi40[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                               4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                               22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                               3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr int16_t kFi40[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200,
                               0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                               0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                               0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

}  // namespace

const RateTables kRate16{2, 1, kQ16, kDqln16, kWi16, kFi16};
const RateTables kRate24{3, 3, kQ24, kDqln24, kWi24, kFi24};
const RateTables kRate32{4, 7, kQ32, kDqln32, kWi32, kFi32};
const RateTables kRate40{5, 15, kQ40, kDqln40, kWi40, kFi40};

}  // namespace kestrova::g72x

using namespace kestrova::g72x;

extern "C" {

void g726_init_state(g726_state* s) {
    if (s == nullptr) return;
    std::memset(s, 0, sizeof *s);
    s->yl = 34816;
    s->yu = 544;
    for (auto& v : s->dq) v = 32;
    for (auto& v : s->sr) v = 32;
}

int g726_16_encoder(int sample, int coding, g726_state* s) { return encode(sample, coding, s, kRate16); }
int g726_24_encoder(int sample, int coding, g726_state* s) { return encode(sample, coding, s, kRate24); }
int g726_32_encoder(int sample, int coding, g726_state* s) { return encode(sample, coding, s, kRate32); }
int g726_40_encoder(int sample, int coding, g726_state* s) { return encode(sample, coding, s, kRate40); }
int g726_16_decoder(int code, int coding, g726_state* s) { return decode(code, coding, s, kRate16); }
int g726_24_decoder(int code, int coding, g726_state* s) { return decode(code, coding, s, kRate24); }
int g726_32_decoder(int code, int coding, g726_state* s) { return decode(code, coding, s, kRate32); }
int g726_40_decoder(int code, int coding, g726_state* s) { return decode(code, coding, s, kRate40); }

// Every block starts from the reset state, so a lost or reordered packet damages only itself.
void g726_Encode(const void* pcm, char* out) {
    if (pcm == nullptr || out == nullptr) return;
    int16_t samples[G726_BLOCK_SAMPLES];  // the input may be unaligned
    std::memcpy(samples, pcm, sizeof samples);
    g726_state s;
    g726_init_state(&s);
    for (int k = 0; k < G726_BLOCK_CODE_BYTES; ++k) {
        int byte = 0;
        for (int j = 0; j < 4; ++j)
            byte = (byte << 2) | encode(samples[4 * k + j], AUDIO_ENCODING_LINEAR, &s, kRate16);
        out[k] = static_cast<char>(byte);
    }
}

void g726_Decode(const unsigned char* in, char* out) {
    if (in == nullptr || out == nullptr) return;
    int16_t samples[G726_BLOCK_SAMPLES];
    g726_state s;
    g726_init_state(&s);
    for (int k = 0; k < G726_BLOCK_CODE_BYTES; ++k)
        for (int j = 0; j < 4; ++j)
            samples[4 * k + j] = static_cast<int16_t>(
                decode(in[k] >> (6 - 2 * j), AUDIO_ENCODING_LINEAR, &s, kRate16));
    std::memcpy(out, samples, sizeof samples);
}

}  // extern "C"
