// G.711 A-law and µ-law, in the arithmetic of the widely used public-domain G.711 code: A-law
// quantises the 13 most significant bits, µ-law the 14 most significant bits with the 33 bias.
#include <kestrova/g726.h>

namespace {

constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;

constexpr int kAlawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kUlawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// Index of the first segment whose end reaches value; 8 when value exceeds every end, which the
// callers turn into the largest code.
int segment(int value, const int* ends) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

int clamp16(int v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

}  // namespace

extern "C" unsigned char linear2alaw(int pcm) {
    int v = clamp16(pcm) >> 3;
    int mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // One's complement of the magnitude, so -1 maps to 0 and the negative range fits the same
        // segments.
        v = -v - 1;
    }
    const int seg = segment(v, kAlawSegEnd);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int aval = seg << kSegShift;
    // Segments 0 and 1 share one step size, so both take their four bits from v >> 1.
    aval |= (seg < 2 ? (v >> 1) : (v >> seg)) & kQuantMask;
    return static_cast<unsigned char>(aval ^ mask);
}

extern "C" int alaw2linear(unsigned char code) {
    // Example: 0xD5 gives a = 0x80, segment 0 and t = 8; the sign bit is set, so the result is +8.
    const int a = code ^ 0x55;
    int t = (a & kQuantMask) << 4;
    const int seg = (a & kSegMask) >> kSegShift;
    switch (seg) {
    case 0: t += 8; break;
    case 1: t += 0x108; break;
    default: t = (t + 0x108) << (seg - 1); break;
    }
    return (a & kSignBit) ? t : -t;
}

extern "C" unsigned char linear2ulaw(int pcm) {
    // Keeps the 14 high bits of the saturated sample.
    int v = clamp16(pcm) >> 2;
    int mask;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (v > kUlawClip) v = kUlawClip;
    // Adding 33 (0x84 >> 2) puts the start of each segment after the first at a power of two.
    v += kUlawBias >> 2;
    const int seg = segment(v, kUlawSegEnd);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    const int uval = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<unsigned char>(uval ^ mask);
}

extern "C" int ulaw2linear(unsigned char code) {
    // Codes are stored inverted; 0xFF gives u = 0 and t = 132, so the output is 0.
    const int u = ~code & 0xFF;
    int t = ((u & kQuantMask) << 3) + kUlawBias;
    t <<= (u & kSegMask) >> kSegShift;
    return (u & kSignBit) ? (kUlawBias - t) : (t - kUlawBias);
}
