// The legacy cameras' 4-bit ADPCM: IMA tables, with a division quantiser and the matching
// reconstruction. The cameras decode what this encoder produces, so its arithmetic stays as is.
#include <kestrova/imaadpcm.h>

#include <climits>
#include <cstring>

namespace {

constexpr int16_t step_table[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

static_assert(step_table[88] == 32767 && step_table[87] == 29794, "89 IMA steps");

constexpr int index_adjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Applies one code to (sample, index), as the encoder and the decoder both do.
void step(int code, int& sample, int& index) {
    const int st = step_table[index];
    const int magnitude = code & 7;
    const int delta = st / 8 + st * magnitude / 4;
    sample = clamp((code & 8) ? sample - delta : sample + delta, -32768, 32767);
    index = clamp(index + index_adjust[magnitude], 0, 88);
}

}  // namespace

extern "C" {

void ima_adpcm_init(ima_adpcm_state* state, int sample, int index) {
    if (state == nullptr) return;
    state->sample = clamp(sample, -32768, 32767);
    state->index = clamp(index, 0, 88);
}

int ima_adpcm_encode(ima_adpcm_state* state, const char* pcm, int length, char* out) {
    if (state == nullptr || pcm == nullptr || out == nullptr || length < 4) return 0;
    // Whole bytes only: an odd last sample would need a byte the caller did not size for, and
    // coding it without sending it would pull the encoder away from the far decoder.
    const int count = (length / 4) * 2;
    int sample = clamp(state->sample, -32768, 32767);
    int index = clamp(state->index, 0, 88);
    for (int i = 0; i < count; ++i) {
        int16_t x;
        std::memcpy(&x, pcm + 2 * i, 2);
        const int diff = x - sample;
        const int mag = diff < 0 ? -diff : diff;
        int magnitude = mag * 4 / step_table[index];
        if (magnitude > 7) magnitude = 7;
        const int code = magnitude | (diff < 0 ? 8 : 0);
        step(code, sample, index);
        if ((i & 1) == 0)
            out[i / 2] = static_cast<char>(code << 4);
        else
            out[i / 2] = static_cast<char>(static_cast<unsigned char>(out[i / 2]) | code);
    }
    state->sample = sample;
    state->index = index;
    return count / 2;
}

int ima_adpcm_decode(ima_adpcm_state* state, const char* in, int length, char* pcm) {
    if (state == nullptr || in == nullptr || pcm == nullptr || length <= 0 || length > INT_MAX / 4)
        return 0;
    int sample = clamp(state->sample, -32768, 32767);
    int index = clamp(state->index, 0, 88);
    for (int k = 0; k < length; ++k) {
        const unsigned char byte = static_cast<unsigned char>(in[k]);
        for (int half = 0; half < 2; ++half) {
            step(half == 0 ? byte >> 4 : byte & 0x0F, sample, index);
            const int16_t x = static_cast<int16_t>(sample);
            std::memcpy(pcm + 4 * k + 2 * half, &x, 2);
        }
    }
    state->sample = sample;
    state->index = index;
    return 4 * length;
}

}  // extern "C"
