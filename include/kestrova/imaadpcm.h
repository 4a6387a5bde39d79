/* 4-bit ADPCM of the legacy cameras, on the IMA ADPCM step and index tables.
 *
 * Its quantiser is a plain division (magnitude = |difference| * 4 / step, at most 7) and its
 * reconstruction step / 8 + step * magnitude / 4; this is not the successive-approximation form
 * of the IMA standard, and a standard IMA decoder does not reproduce the cameras' sound exactly.
 *
 * Codes: bit 3 the sign (1 = negative difference), bits 0-2 the magnitude; two per byte, the
 * earlier sample in the high nibble. State is carried from one call to the next, so a stream can
 * be coded in pieces of any even number of samples; one state per direction and stream, used by
 * one thread at a time. Nothing here allocates. */
#ifndef KESTROVA_IMAADPCM_H
#define KESTROVA_IMAADPCM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ima_adpcm_state {
    int32_t sample; /* predicted sample, -32768 ... 32767 */
    int32_t index;  /* step index, 0 ... 88 */
} ima_adpcm_state;

/* Sets the state; values out of range are limited to the ranges above. */
void ima_adpcm_init(ima_adpcm_state* state, int sample, int index);

/* Encodes length / 2 samples (16-bit, host byte order) at pcm into length / 4 bytes at out.
 * With an odd number of samples the last one is left out (neither coded nor counted in the
 * state), so exactly length / 4 bytes are written. Nothing happens when length is below 4 or a
 * pointer is null. Returns the number of bytes written. */
int ima_adpcm_encode(ima_adpcm_state* state, const char* pcm, int length, char* out);

/* Decodes length bytes at in (2 * length codes) into 2 * length samples, 4 * length bytes at
 * pcm. Nothing happens when length is 0 or negative or a pointer is null. Returns the number of
 * bytes written. */
int ima_adpcm_decode(ima_adpcm_state* state, const char* in, int length, char* pcm);

#ifdef __cplusplus
}
#endif

#endif
