// The H.264 parameter-set reader and the exp-Golomb reader on arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Decoder.h"
#include "MediaConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    int n = int(size);
    int w = 0, h = 0;
    if (kestrova::MediaConvert::ParseSPS(p, n, &w, &h) && !kestrova::PictureSizeAcceptable(w, h)) __builtin_trap();
    int left = 0;
    if (const uint8_t* sps = kestrova::FindSequenceParameterSet(p, n, &left)) {
        if (left < 0 || sps + left != p + n) __builtin_trap();
        kestrova::MediaConvert::ParseSPS(sps, left, &w, &h);
    }
    for (int bit = 0; p && bit < n * 8 && bit < 256; ++bit) {
        uint32_t v;
        int len = kestrova::GetGolombValue(p, bit, &v, n * 8);
        if (len < 0 || bit + len > n * 8) __builtin_trap();
        int pos = bit;
        kestrova::u(bit % 32, p, pos, n * 8);
    }
    return 0;
}
