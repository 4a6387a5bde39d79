/* G.711 A-law and µ-law conversions and the G.726 ADPCM coder at 16, 24, 32 and 40 kbit/s.
 *
 * The rest of the system uses only the block functions g726_Encode and g726_Decode: 16 kbit/s,
 * 16-bit linear samples, 480 samples <-> 120 bytes, a fresh coder state for every block, four
 * 2-bit codes per byte with the earliest sample in the two most significant bits.
 *
 * The per-sample coders carry their state in a g726_state the caller owns; one state per
 * direction and stream. Nothing here allocates or keeps global state, so different states may be
 * used from different threads at once. */
#ifndef KESTROVA_G726_H
#define KESTROVA_G726_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample interface of the per-sample coders. */
#define AUDIO_ENCODING_ULAW 1   /* one µ-law byte */
#define AUDIO_ENCODING_ALAW 2   /* one A-law byte */
#define AUDIO_ENCODING_LINEAR 3 /* one signed 16-bit sample */

/* Adaptive predictor and quantizer state. dq and sr hold values in the coder's floating-point
 * form (sign, 4-bit exponent, 6-bit mantissa; 32 is zero). */
typedef struct g726_state {
    int32_t yl;    /* slow (locked) scale factor */
    int16_t yu;    /* fast (unlocked) scale factor */
    int16_t dms;   /* short-term average of the scale-factor multiplier */
    int16_t dml;   /* long-term average */
    int16_t ap;    /* speed-control parameter */
    int16_t a[2];  /* pole predictor coefficients */
    int16_t b[6];  /* zero predictor coefficients */
    int16_t pk[2]; /* signs of the last two partial reconstructions */
    int16_t dq[6]; /* last six quantized differences */
    int16_t sr[2]; /* last two reconstructed signals */
    int16_t td;    /* tone detected */
} g726_state;

/* Bytes of one block of each side of the block functions. */
#define G726_BLOCK_SAMPLES 480
#define G726_BLOCK_PCM_BYTES 960
#define G726_BLOCK_CODE_BYTES 120

/* Encodes 480 linear samples (960 bytes, host byte order) at pcm into 120 bytes at out. */
void g726_Encode(const void* pcm, char* out);

/* Decodes 120 bytes at in into 480 linear samples (960 bytes, host byte order) at out. */
void g726_Decode(const unsigned char* in, char* out);

/* Resets a state: the coder then starts as after power-on. */
void g726_init_state(g726_state* state);

/* One sample in the given interface (a byte for µ-law and A-law, a 16-bit value for linear;
 * linear values beyond 16 bits are limited to that range) to one code of the rate's width.
 * Returns -1 for an unknown coding or a null state. */
int g726_16_encoder(int sample, int coding, g726_state* state);
int g726_24_encoder(int sample, int coding, g726_state* state);
int g726_32_encoder(int sample, int coding, g726_state* state);
int g726_40_encoder(int sample, int coding, g726_state* state);

/* One code (only its low 2, 3, 4 or 5 bits are used) to one sample in the given interface.
 * Linear output is limited to -32768 ... 32767. Returns -1 for an unknown coding or a null
 * state. */
int g726_16_decoder(int code, int coding, g726_state* state);
int g726_24_decoder(int code, int coding, g726_state* state);
int g726_32_decoder(int code, int coding, g726_state* state);
int g726_40_decoder(int code, int coding, g726_state* state);

/* G.711. Linear values beyond 16 bits are limited to that range. */
unsigned char linear2alaw(int pcm);
int alaw2linear(unsigned char code);
unsigned char linear2ulaw(int pcm);
int ulaw2linear(unsigned char code);

#ifdef __cplusplus
}
#endif

#endif
