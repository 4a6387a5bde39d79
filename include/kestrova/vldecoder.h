/* Video decoder service: one decoder per player channel turns compressed H.264 access units or
 * JPEG pictures into packed YUYV 4:2:2 pictures (Y0 Cb Y1 Cr, two bytes per pixel, no row padding).
 *
 * Threads: a decoder is used by one thread at a time; the caller serialises its calls. The size
 * callback runs on the thread that called VL_GetYUV420Data, before that call returns.
 * Ownership: the decoder owns DECODE_FRAME and its picture buffer. */
#ifndef KESTROVA_VLDECODER_H
#define KESTROVA_VLDECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEC_TYPE_ADPCM 257
#define DEC_TYPE_H264 258
#define DEC_TYPE_MJPEG 259
#define DEC_TYPE_G726 260

/* The current picture description. Its address stays valid for the decoder's lifetime; width,
 * height, size and frame change at each size change. */
typedef struct DECODE_FRAME {
    int32_t reserved0;
    int64_t reserved1;
    int32_t reserved2;
    int32_t width;
    int32_t height;
    int32_t size;         /* bytes of one converted picture: height rows of (width + 1) / 2 * 4
                             bytes (width * height * 2 for even widths) */
    unsigned char* frame; /* the buffer VL_GetYUV420Data returns */
} DECODE_FRAME;

/* Called as callback(0, DECODE_FRAME*, user) each time the picture size changes, before the
 * first picture of the new size is returned. */
typedef void (*VL_DECODER_CALLBACK)(int id, void* frame, void* user);

typedef void* VL_DECODER_HANDLE;

VL_DECODER_HANDLE VL_Create_Decoder(void);

/* Chooses the converter for DEC_TYPE_H264 or DEC_TYPE_MJPEG (video; callback is the size
 * callback, may be null) or an audio type (accepted, produces nothing). user is kept in all cases. */
void VL_Register_Decoder(VL_DECODER_HANDLE handle, int type, VL_DECODER_CALLBACK callback, void* user);

void VL_UnRegister_Decoder(VL_DECODER_HANDLE handle, int type);

/* Decodes one compressed frame. Returns the converted picture (valid until the next call on the
 * same handle), or null when this frame produced none: no size known yet, damaged data, a
 * decoder still waiting for more input, or no video type registered. */
unsigned char* VL_GetYUV420Data(VL_DECODER_HANDLE handle, const char* data, int length);

/* Audio is decoded by the player itself: always null. */
unsigned char* VL_GetPCMData(VL_DECODER_HANDLE handle, const char* data, int length);

void VL_Release_Decoder(VL_DECODER_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
