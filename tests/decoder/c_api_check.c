/* Compiled as C: the decoder header and its functions from a plain C program. */
#include <kestrova/vldecoder.h>

#include <stddef.h>

static void on_size(int id, void* frame, void* user) {
    (void)id;
    *(int*)user = ((DECODE_FRAME*)frame)->size;
}

int kestrova_decoder_c_check(const unsigned char* jpeg, int length) {
    int size = 0;
    VL_DECODER_HANDLE d = VL_Create_Decoder();
    VL_Register_Decoder(d, DEC_TYPE_MJPEG, on_size, &size);
    unsigned char* picture = VL_GetYUV420Data(d, (const char*)jpeg, length);
    if (VL_GetPCMData(d, (const char*)jpeg, length) != NULL) size = -1;
    VL_UnRegister_Decoder(d, DEC_TYPE_MJPEG);
    VL_Release_Decoder(d);
    return picture ? size : -2;
}
