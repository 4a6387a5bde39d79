// The JPEG frame-header reader on arbitrary bytes.
#include <cstdint>
#include <vector>

#include "MediaConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    // An exact-size copy, so that any read past size falls outside the allocation.
    std::vector<uint8_t> bytes(data, data + size);
    // The -1 values reveal whether a failed parse touched the outputs, which it must not.
    int w = -1, h = -1;
    bool found = kestrova::MediaConvert::ParseJpeg(bytes.empty() ? nullptr : bytes.data(), int(size), &w, &h);
    if (found && !kestrova::PictureSizeAcceptable(w, h)) __builtin_trap();
    if (!found && (w != -1 || h != -1)) __builtin_trap();
    return 0;
}
