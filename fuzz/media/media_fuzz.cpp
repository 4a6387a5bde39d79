// Arbitrary byte streams from a camera through the media session's framing and message handling:
// a live session delivering directly, and a playback session queueing its frames.
#include "h264/Client.h"

#include <cstdlib>
#include <cstring>

namespace {

void onMsg(int id, void* data, void*, int) {
    if (!data) std::abort();
    (void)id;
}

void onFrame(int type, FRAME_HEAD* f, void*, int) {
    if (type != FRAME_TYPE_VIDEO && type != FRAME_TYPE_AUDIO) std::abort();
    // Touch every byte: a length that ran past the message would be caught by the sanitizers.
    volatile unsigned char sum = 0;
    for (uint32_t i = 0; i < f->length; ++i) sum = static_cast<unsigned char>(sum + f->frame[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tagCtrlThreadParam param{};
    // The first byte picks the session kind; the rest arrives in chunks of varying size.
    if (size < 1) return 0;
    bool playback = data[0] & 1;
    CClient client(playback ? "1:http://127.0.0.1:88/sd/rec.avi" : nullptr, &param, playback ? 50 * 65536 + 500 : 0,
                   &onMsg, &onFrame, nullptr, 1);
    size_t at = 1;
    size_t step = 1 + (data[0] >> 1);
    while (at < size) {
        size_t n = std::min(step, size - at);
        if (client.ParseData(reinterpret_cast<const char*>(data + at), static_cast<int>(n)) == -2) break;
        at += n;
        step = step * 3 % 1000 + 1;
    }
    return 0;
}
