// The four G.726 rates and the block functions the player uses.
#include "g72x.h"

#include <cstring>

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

int g726_16_encoder(int sample, int coding, g726_state* s) { return encode_at<2>(sample, coding, s); }
int g726_24_encoder(int sample, int coding, g726_state* s) { return encode_at<3>(sample, coding, s); }
int g726_32_encoder(int sample, int coding, g726_state* s) { return encode_at<4>(sample, coding, s); }
int g726_40_encoder(int sample, int coding, g726_state* s) { return encode_at<5>(sample, coding, s); }
int g726_16_decoder(int code, int coding, g726_state* s) { return decode_at<2>(code, coding, s); }
int g726_24_decoder(int code, int coding, g726_state* s) { return decode_at<3>(code, coding, s); }
int g726_32_decoder(int code, int coding, g726_state* s) { return decode_at<4>(code, coding, s); }
int g726_40_decoder(int code, int coding, g726_state* s) { return decode_at<5>(code, coding, s); }

// Every block starts from the reset state, so a lost or reordered packet damages only itself.
void g726_Encode(const void* pcm, char* out) {
    if (pcm == nullptr || out == nullptr) return;
    int16_t samples[G726_BLOCK_SAMPLES];  // the input may be unaligned
    std::memcpy(samples, pcm, sizeof samples);
    g726_state s;
    g726_init_state(&s);
    encode_block16(samples, G726_BLOCK_SAMPLES, reinterpret_cast<unsigned char*>(out), &s);
}

void g726_Decode(const unsigned char* in, char* out) {
    if (in == nullptr || out == nullptr) return;
    int16_t samples[G726_BLOCK_SAMPLES];
    g726_state s;
    g726_init_state(&s);
    decode_block16(in, G726_BLOCK_SAMPLES, samples, &s);
    std::memcpy(out, samples, sizeof samples);
}

}  // extern "C"
