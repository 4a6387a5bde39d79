// The flat VL_ interface over CDecoder.
#include <kestrova/vldecoder.h>
#include <kestrova/vllog.h>

#include <cstdio>
#include <new>

#include "Decoder.h"

using kestrova::CDecoder;

namespace {

// A null handle is the caller's mistake: say so and refuse, rather than crash the host.
bool CheckHandle(VL_DECODER_HANDLE handle) {
    if (handle) return true;
    vl_log("hD != NULL\n");
    return false;
}

}  // namespace

extern "C" {

VL_DECODER_HANDLE VL_Create_Decoder(void) { return new (std::nothrow) CDecoder; }

void VL_Register_Decoder(VL_DECODER_HANDLE handle, int type, VL_DECODER_CALLBACK callback, void* user) {
    if (!CheckHandle(handle)) return;
    static_cast<CDecoder*>(handle)->Register(type, callback, user);
}

void VL_UnRegister_Decoder(VL_DECODER_HANDLE, int) {}

unsigned char* VL_GetYUV420Data(VL_DECODER_HANDLE handle, const char* data, int length) {
    if (!CheckHandle(handle)) return nullptr;
    return static_cast<CDecoder*>(handle)->VideoConvert(reinterpret_cast<const unsigned char*>(data), length);
}

unsigned char* VL_GetPCMData(VL_DECODER_HANDLE, const char*, int) { return nullptr; }

void VL_Release_Decoder(VL_DECODER_HANDLE handle) {
    if (!CheckHandle(handle)) return;
    delete static_cast<CDecoder*>(handle);
}

}  // extern "C"
