// The whole VL_GetYUV420Data path. Input: one byte choosing H.264 (even) or Motion JPEG (odd),
// then frames, each a 16-bit big-endian length and that many bytes (cut at the input's end).
#include <kestrova/vldecoder.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Seen {
    int width = 0, height = 0, size = 0;
    unsigned char* frame = nullptr;
};

void OnSize(int, void* frame, void* user) {
    auto* f = static_cast<DECODE_FRAME*>(frame);
    auto* s = static_cast<Seen*>(user);
    if (!f->frame || f->width <= 0 || f->height <= 0 || f->size < f->width * f->height * 2) __builtin_trap();
    s->width = f->width;
    s->height = f->height;
    s->size = f->size;
    s->frame = f->frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    Seen seen;
    VL_DECODER_HANDLE d = VL_Create_Decoder();
    VL_Register_Decoder(d, (data[0] & 1) ? DEC_TYPE_MJPEG : DEC_TYPE_H264, OnSize, &seen);
    size_t off = 1;
    for (int frames = 0; off < size && frames < 64; ++frames) {
        size_t len = off + 2 <= size ? (size_t(data[off]) << 8 | data[off + 1]) : 0;
        off += 2;
        if (off > size) break;
        if (len > size - off) len = size - off;
        std::vector<char> frame(data + off, data + off + len);  // exact size
        off += len;
        unsigned char* picture = VL_GetYUV420Data(d, frame.empty() ? nullptr : frame.data(), int(len));
        if (picture) {
            if (picture != seen.frame) __builtin_trap();
            // Touch the whole picture: it must be as large as the callback said.
            volatile unsigned char sink = 0;
            for (int i = 0; i < seen.size; i += 4096) sink = sink ^ picture[i];
            sink = sink ^ picture[seen.size - 1];
        }
    }
    VL_Release_Decoder(d);
    return 0;
}
