// Internal steps of the G.726 coder, shared by the four rates. Each step follows one block of the
// G.726 block diagram; every value keeps the bit width the recommendation gives it (hence the
// 16-bit types), which is what makes the output match other conforming coders bit for bit.
#ifndef KESTROVA_CODEC_SPEECH_G72X_H
#define KESTROVA_CODEC_SPEECH_G72X_H

#include <kestrova/g726.h>

#include <cstdint>

namespace kestrova::g72x {

// One rate's tables: quantizer decision levels (size entries, for the magnitude only), and per
// code the reconstruction level (log domain), the scale-factor multiplier W (already scaled by
// 32) and the transition weight F (scaled by 512).
struct RateTables {
    int bits;
    int size;
    const int16_t* decision;
    const int16_t* dqln;
    const int32_t* wi;
    const int16_t* fi;
};

extern const RateTables kRate16;
extern const RateTables kRate24;
extern const RateTables kRate32;
extern const RateTables kRate40;

// Product of a predictor coefficient an (already shifted right by 2) and a value srn in the
// floating-point form.
int fmult(int an, int srn);

// Six-zero part of the signal estimate (twice its value, as the recommendation keeps it).
int predictor_zero(const g726_state* state);

// Two-pole part of the signal estimate (twice its value).
int predictor_pole(const g726_state* state);

// The signal estimate se and its zero-predictor part sez as the coders compute them (all eight
// products at once where the processor allows): narrow(predictor_zero) >> 1 and
// narrow(narrow(predictor_zero) + predictor_pole) >> 1.
void signal_estimate(const g726_state* state, int* se, int* sez);

// Quantizer scale factor y from yu, yl and ap.
int step_size(const g726_state* state);

// Prediction difference d to a code: magnitude from the decision levels, then the sign as the
// rate codes it (for d >= 0 the zero region becomes the all-ones code; 16 kbit/s fixes this up).
int quantize(int d, int y, const int16_t* table, int size);

// Code's log-domain level dqln to the quantized difference, in sign-magnitude form
// (negative: magnitude - 0x8000).
int reconstruct(int sign, int dqln, int y);

// Adapts every state variable after one sample: scale factors, predictor coefficients, tone and
// transition detection, speed control, and shifts the delay lines.
void update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez, g726_state* state);

// Synchronous coding adjustment: the output byte whose re-encoding gives the same code again.
int tandem_adjust_alaw(int sr, int se, int y, int i, int sign, const RateTables& rate);
int tandem_adjust_ulaw(int sr, int se, int y, int i, int sign, const RateTables& rate);

// Whole per-sample coders over one rate's tables.
int encode(int sample, int coding, g726_state* state, const RateTables& rate);
int decode(int code, int coding, g726_state* state, const RateTables& rate);

// The same coders built for one rate (Bits: 2, 3, 4 or 5 bits per code): what the public
// per-sample functions run.
template <int Bits>
int encode_at(int sample, int coding, g726_state* state);
template <int Bits>
int decode_at(int code, int coding, g726_state* state);

// count linear samples (a multiple of 4) to count / 4 bytes at 16 kbit/s, four codes per byte with
// the earliest in the two most significant bits, continuing from `state`; and back.
void encode_block16(const int16_t* samples, int count, unsigned char* out, g726_state* state);
void decode_block16(const unsigned char* in, int count, int16_t* samples, g726_state* state);

}  // namespace kestrova::g72x

#endif
