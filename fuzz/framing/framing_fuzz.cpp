// Arbitrary bytes, in arbitrary chunk sizes, through the 12-byte-header framing: nothing may be
// read outside the buffer, every dispatched message must be a whole, plausible one, and the
// channel must never hold more than it can.
#include "support/vlra_test_channel.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, as a network would cut the stream.
    size_t chunk = size_t(data[0] % 64) + 1;
    if (data[0] >= 192) chunk = 1000;
    ++data;
    --size;
    static VlraTestChannel* ch = nullptr;
    if (!ch) ch = new VlraTestChannel(nullptr, /*keep=*/false);
    ch->resetRecv();
    ch->count = 0;
    ch->bytes = 0;
    size_t fed = 0;
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = std::min(chunk, size - at);
        int rc = ch->ParseData(reinterpret_cast<const char*>(data + at), int(n));
        fed += n;
        if (rc != 0 && rc != FRAME_PROTOCOL_ERROR) std::abort();
        if (ch->bufferedLength() < 0 || ch->bufferedLength() > CDataBase::kMaxMessageSize) std::abort();
        if (ch->bytes > fed) std::abort();
        if (rc == FRAME_PROTOCOL_ERROR && ch->bufferedLength() != 0) std::abort();
    }
    return 0;
}
