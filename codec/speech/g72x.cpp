// The G.726 coder's steps. Values are narrowed to 16 bits wherever the recommendation's
// arithmetic is 16-bit, so that overflow corners wrap as they do in every conforming coder.
//
// Speed: the per-sample coders are built once per rate with the rate's tables known at compile
// time, every step inlined into them, and the steps that the data would make branch at random
// (the floating-point multiply, the quantizer's table search) written without branches. The
// arithmetic is the recommendation's, step for step; the exported steps below are the same code.
#include "g72x.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::g72x {
namespace {

// The recommendation's search of the powers of two 1 ... 0x4000: how many of them val reaches,
// which is its bit length capped at 15 (0 for val <= 0).
inline int log2_class(int val) {
    const int bits = val > 0 ? 32 - __builtin_clz(static_cast<unsigned>(val)) : 0;
    return bits < 15 ? bits : 15;
}

// Magnitude to the floating-point form: 4-bit exponent, 6-bit mantissa.
inline int to_float(int mag) {
    const int exp = log2_class(mag);
    return (exp << 6) + ((mag << 6) >> exp);
}

inline int16_t narrow(int v) { return static_cast<int16_t>(v); }

inline int clamp16(int v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

inline int fmult_step(int an, int srn) {
    const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    const int exp = log2_class(anmag);
    const int anexp = exp - 6;
    // anmag >> anexp, or anmag << -anexp, in one shift: the mantissa's 6 bits either way.
    const int anmant = anmag == 0 ? 32 : (anmag << 6) >> exp;
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;  // -19 ... 11
    const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
    // wanmant << wanexp (kept to 15 bits) or wanmant >> -wanexp, in one shift pair: the value
    // is shifted up by 19 + wanexp (never negative) and back down by 19.
    const int retval =
        static_cast<int>(((static_cast<uint64_t>(wanmant) << (wanexp + 19)) >> 19) & 0x7FFF);
    return (an ^ srn) < 0 ? -retval : retval;
}

inline int predictor_zero_step(const g726_state* s) {
    int sezi = fmult_step(s->b[0] >> 2, s->dq[0]);
    for (int i = 1; i < 6; ++i) sezi += fmult_step(s->b[i] >> 2, s->dq[i]);
    return sezi;
}

inline int predictor_pole_step(const g726_state* s) {
    return fmult_step(s->a[1] >> 2, s->sr[1]) + fmult_step(s->a[0] >> 2, s->sr[0]);
}

inline int step_size_step(const g726_state* s) {
    if (s->ap >= 256) return s->yu;
    int y = s->yl >> 6;
    const int dif = s->yu - y;
    const int al = s->ap >> 2;
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

// The quantizer's log-domain difference: what is compared with the decision levels.
inline int quantizer_input(int d, int y) {
    const int dqm = std::abs(d);
    const int exp = log2_class(dqm >> 1);
    const int mant = ((dqm << 7) >> exp) & 0x7F;
    const int dl = (exp << 7) + mant;
    return dl - (y >> 2);
}

// The code from the number of decision levels dln reaches (the levels rise, so that is the index
// of the first one above it), and the difference's sign.
inline int quantizer_code(int d, int i, int size) {
    if (d < 0) return (size << 1) + 1 - i;
    if (i == 0) return (size << 1) + 1;
    return i;
}

inline int reconstruct_step(int sign, int dqln, int y) {
    const int dql = dqln + (y >> 2);
    if (dql < 0) return sign ? -0x8000 : 0;
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    const int dq = (dqt << 7) >> (14 - dex);
    return sign ? dq - 0x8000 : dq;
}

template <int CodeSize>
inline void update_step(int y, int wi, int fi, int dq, int sr, int dqsez, g726_state* s) {
    const int pk0 = dqsez < 0 ? 1 : 0;
    const int mag = dq & 0x7FFF;

    // Transition detector: a tone that suddenly stops looks like a large difference.
    const int ylint = s->yl >> 15;
    const int ylfrac = (s->yl >> 10) & 0x1F;
    const int thr1 = (32 + ylfrac) << ylint;
    const int thr2 = ylint > 9 ? 31 << 10 : thr1;
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const bool tr = s->td != 0 && mag > dqthr;

    // Scale factors.
    int yu = y + ((wi - y) >> 5);
    yu = yu < 544 ? 544 : (yu > 5120 ? 5120 : yu);
    s->yu = narrow(yu);
    s->yl += s->yu + ((-s->yl) >> 6);

    int a2p = 0;
    if (tr) {
        s->a[0] = s->a[1] = 0;
        for (int i = 0; i < 6; ++i) s->b[i] = 0;
    } else {
        const int pks1 = pk0 ^ s->pk[0];
        a2p = narrow(s->a[1] - (s->a[1] >> 7));
        if (dqsez != 0) {
            const int fa1 = pks1 ? s->a[0] : -s->a[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;

            if (pk0 ^ s->pk[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        s->a[1] = narrow(a2p);

        int a1 = s->a[0] - (s->a[0] >> 8);
        if (dqsez != 0) a1 += pks1 == 0 ? 192 : -192;
        const int a1ul = 15360 - a2p;
        a1 = a1 < -a1ul ? -a1ul : (a1 > a1ul ? a1ul : a1);
        s->a[0] = narrow(a1);

        constexpr int leak = CodeSize == 5 ? 9 : 8;
        if (mag != 0) {
            for (int i = 0; i < 6; ++i) {
                const int step = ((dq ^ s->dq[i]) >= 0) ? 128 : -128;
                s->b[i] = narrow(s->b[i] - (s->b[i] >> leak) + step);
            }
        } else {
            for (int i = 0; i < 6; ++i) s->b[i] = narrow(s->b[i] - (s->b[i] >> leak));
        }
    }

    for (int i = 5; i > 0; --i) s->dq[i] = s->dq[i - 1];
    if (mag == 0)
        s->dq[0] = narrow(dq >= 0 ? 0x20 : 0xFC20);
    else
        s->dq[0] = narrow(dq >= 0 ? to_float(mag) : to_float(mag) - 0x400);

    s->sr[1] = s->sr[0];
    if (sr == 0)
        s->sr[0] = 0x20;
    else if (sr > 0)
        s->sr[0] = narrow(to_float(sr));
    else if (sr > -32768)
        s->sr[0] = narrow(to_float(-sr) - 0x400);
    else
        s->sr[0] = narrow(0xFC20);

    s->pk[1] = s->pk[0];
    s->pk[0] = narrow(pk0);

    // Tone detector: strongly negative a2 means little sample-to-sample correlation.
    s->td = tr ? 0 : (a2p < -11776 ? 1 : 0);

    // Adaptation speed control.
    s->dms = narrow(s->dms + ((fi - s->dms) >> 5));
    s->dml = narrow(s->dml + (((fi << 2) - s->dml) >> 7));
    if (tr)
        s->ap = 256;
    else if (y < 1536 || s->td == 1 || std::abs((s->dms << 2) - s->dml) >= (s->dml >> 3))
        s->ap = narrow(s->ap + ((0x200 - s->ap) >> 4));
    else
        s->ap = narrow(s->ap + ((-s->ap) >> 4));
}

// The tables of ITU-T G.726 for each rate (bits per code). decision: the quantizer's levels for
// the magnitude; per code: dqln the reconstruction level (log domain), wi the scale-factor
// multiplier (scaled by 32), fi the transition weight (scaled by 512). At 16 kbit/s codes 0 and 3
// are the small levels, 1 and 2 the large ones.
template <int Bits>
struct Rate;

template <>
struct Rate<2> {
    static constexpr int size = 1;
    static constexpr int16_t decision[1] = {261};
    static constexpr int16_t dqln[4] = {116, 365, 365, 116};
    static constexpr int32_t wi[4] = {-704, 14048, 14048, -704};
    static constexpr int16_t fi[4] = {0, 0xE00, 0xE00, 0};
};

template <>
struct Rate<3> {
    static constexpr int size = 3;
    static constexpr int16_t decision[3] = {8, 218, 331};
    static constexpr int16_t dqln[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
    static constexpr int32_t wi[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
    static constexpr int16_t fi[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};
};

template <>
struct Rate<4> {
    static constexpr int size = 7;
    static constexpr int16_t decision[7] = {-124, 80, 178, 246, 300, 349, 400};
    static constexpr int16_t dqln[16] = {-2048, 4, 135, 213, 273, 323, 373, 425,
                                         425,   373, 323, 273, 213, 135, 4,   -2048};
    static constexpr int32_t wi[16] = {-384,  576,   1312, 2048, 3584, 6336, 11360, 35904,
                                       35904, 11360, 6336, 3584, 2048, 1312, 576,   -384};
    static constexpr int16_t fi[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                                       0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};
};

template <>
struct Rate<5> {
    static constexpr int size = 15;
    static constexpr int16_t decision[15] = {-122, -16, 68, 139, 198, 250, 298, 339,
                                             378,  413, 445, 475, 502, 528, 553};
    static constexpr int16_t dqln[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                                         459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                                         395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
    static constexpr int32_t wi[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                                       4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                                       22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                                       3200,  1856,  1312,  1280,  1248,  768,   448,   448};
    static constexpr int16_t fi[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200,
                                       0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                                       0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                                       0x200, 0x200, 0x200, 0,     0,     0,     0,     0};
};

// The quantizer with the rate's levels: a count of the levels reached, without a branch per level.
template <int Bits>
inline int quantize_at(int d, int y) {
    const int dln = quantizer_input(d, y);
    int i = 0;
    for (int k = 0; k < Rate<Bits>::size; ++k) i += dln >= Rate<Bits>::decision[k];
    return quantizer_code(d, i, Rate<Bits>::size);
}

// The code with its sign, and at 16 kbit/s the zero region of a non-negative difference, which
// has a code of its own there (the rate has no zero reconstruction level).
template <int Bits>
inline int quantize_code_at(int d, int y) {
    int i = quantize_at<Bits>(d, y);
    if (Bits == 2 && i == 3 && d >= 0) i = 0;
    return i;
}

int quantize_code(int d, int y, const RateTables& rate) {
    int i = quantize(d, y, rate.decision, rate.size);
    if (rate.bits == 2 && i == 3 && d >= 0) i = 0;
    return i;
}

// What the encoder and the decoder share once the code is known: the reconstructed difference,
// the signal, and the adaptation. Returns sr; se and y are the sample's estimate and scale.
template <int Bits>
inline int reconstruct_and_adapt(int i, int se, int sez, int y, g726_state* s) {
    constexpr int sign = 1 << (Bits - 1);
    const int dq = reconstruct_step(i & sign, Rate<Bits>::dqln[i], y);
    const int sr = narrow(dq < 0 ? se - (dq & 0x7FFF) : se + dq);
    const int dqsez = narrow(sr + sez - se);
    update_step<Bits>(y, Rate<Bits>::wi[i], Rate<Bits>::fi[i], dq, sr, dqsez, s);
    return sr;
}

#if defined(__SSE2__)
// The eight products of the predictors at once: b[0..5] with dq[0..5], a[0] with sr[0], a[1]
// with sr[1], each exactly as fmult_step computes it. The floating-point form's exponent and
// mantissa come from the float of the magnitude (exact: it has at most 13 bits), and the final
// scaling by 2^wanexp is a multiplication by that power of two, truncated (exact as well: the
// mantissa product has at most 8 bits).
inline void predictor_products(const g726_state* s, int32_t out[8]) {
    static_assert(offsetof(g726_state, b) == offsetof(g726_state, a) + 2 * sizeof(int16_t),
                  "a[] and b[] are adjacent");
    static_assert(offsetof(g726_state, sr) == offsetof(g726_state, dq) + 6 * sizeof(int16_t),
                  "dq[] and sr[] are adjacent");
    const char* base = reinterpret_cast<const char*>(s);
    // a0 a1 b0 .. b5 turned into b0 .. b5 a0 a1, to line up with dq0 .. dq5 sr0 sr1.
    __m128i coef = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offsetof(g726_state, a)));
    coef = _mm_or_si128(_mm_srli_si128(coef, 4), _mm_slli_si128(coef, 12));
    const __m128i sig = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offsetof(g726_state, dq)));
    const __m128i lo6 = _mm_set1_epi32(0x3F), mask13 = _mm_set1_epi32(0x1FFF), mask15 = _mm_set1_epi32(0x7FFF);
    const __m128i zero = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
        const __m128i c16 = half ? _mm_unpackhi_epi16(coef, coef) : _mm_unpacklo_epi16(coef, coef);
        const __m128i s16 = half ? _mm_unpackhi_epi16(sig, sig) : _mm_unpacklo_epi16(sig, sig);
        const __m128i an = _mm_srai_epi32(c16, 18);  // sign-extended, then >> 2
        const __m128i srn = _mm_srai_epi32(s16, 16);
        // anmag: an when positive, else (-an) & 0x1FFF.
        const __m128i pos = _mm_cmpgt_epi32(an, zero);
        const __m128i neg = _mm_and_si128(_mm_sub_epi32(zero, an), mask13);
        const __m128i anmag = _mm_or_si128(_mm_and_si128(pos, an), _mm_andnot_si128(pos, neg));
        const __m128i fbits = _mm_castps_si128(_mm_cvtepi32_ps(anmag));
        // Exponent of the float is the bit length less one; 0 has none and counts as length 0.
        __m128i anexp = _mm_sub_epi32(_mm_srli_epi32(fbits, 23), _mm_set1_epi32(127 + 5));
        const __m128i none = _mm_cmpeq_epi32(anmag, zero);
        anexp = _mm_or_si128(_mm_andnot_si128(none, anexp), _mm_and_si128(none, _mm_set1_epi32(-6)));
        // The six leading bits of the magnitude (32 for 0, as the recommendation has it).
        const __m128i anmant = _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(fbits, 18), _mm_set1_epi32(0x1F)),
                                             _mm_set1_epi32(32));
        const __m128i wanexp = _mm_add_epi32(
            anexp, _mm_sub_epi32(_mm_and_si128(_mm_srai_epi32(srn, 6), _mm_set1_epi32(0xF)), _mm_set1_epi32(13)));
        const __m128i wanmant = _mm_srai_epi32(
            _mm_add_epi32(_mm_mullo_epi16(anmant, _mm_and_si128(srn, lo6)), _mm_set1_epi32(0x30)), 4);
        const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(wanexp, _mm_set1_epi32(127)), 23));
        const __m128i mag = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(wanmant), scale)), mask15);
        const __m128i sign = _mm_srai_epi32(_mm_xor_si128(an, srn), 31);
        const __m128i product = _mm_sub_epi32(_mm_xor_si128(mag, sign), sign);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * half), product);
    }
}
#endif

// Signal estimate of the state: se, and the zero predictor's part sez.
inline void estimate(const g726_state* s, int* se, int* sez) {
#if defined(__SSE2__)
    int32_t p[8];
    predictor_products(s, p);
    const int sezi = narrow(p[0] + p[1] + p[2] + p[3] + p[4] + p[5]);
    *sez = sezi >> 1;
    *se = narrow(sezi + p[6] + p[7]) >> 1;  // the sum wraps at 16 bits
#else
    const int sezi = narrow(predictor_zero_step(s));
    *sez = sezi >> 1;
    *se = narrow(sezi + predictor_pole_step(s)) >> 1;  // the sum wraps at 16 bits
#endif
}

template <int Bits>
inline int encode_linear(int sample, g726_state* s) {
    const int sl = clamp16(sample) >> 2;
    int se, sez;
    estimate(s, &se, &sez);
    const int d = narrow(sl - se);
    const int y = step_size_step(s);
    const int i = quantize_code_at<Bits>(d, y);
    reconstruct_and_adapt<Bits>(i, se, sez, y, s);
    return i;
}

template <int Bits>
inline int decode_linear(int code, g726_state* s, int* seOut, int* yOut) {
    const int i = code & ((1 << Bits) - 1);
    int se, sez;
    estimate(s, &se, &sez);
    const int y = step_size_step(s);
    *seOut = se;
    *yOut = y;
    return reconstruct_and_adapt<Bits>(i, se, sez, y, s);
}

}  // namespace

const RateTables kRate16{2, Rate<2>::size, Rate<2>::decision, Rate<2>::dqln, Rate<2>::wi, Rate<2>::fi};
const RateTables kRate24{3, Rate<3>::size, Rate<3>::decision, Rate<3>::dqln, Rate<3>::wi, Rate<3>::fi};
const RateTables kRate32{4, Rate<4>::size, Rate<4>::decision, Rate<4>::dqln, Rate<4>::wi, Rate<4>::fi};
const RateTables kRate40{5, Rate<5>::size, Rate<5>::decision, Rate<5>::dqln, Rate<5>::wi, Rate<5>::fi};

namespace {
template <int Bits>
const RateTables& tablesOf() {
    return Bits == 2 ? kRate16 : Bits == 3 ? kRate24 : Bits == 4 ? kRate32 : kRate40;
}
}  // namespace

int fmult(int an, int srn) { return fmult_step(an, srn); }
void signal_estimate(const g726_state* s, int* se, int* sez) { estimate(s, se, sez); }
int predictor_zero(const g726_state* s) { return predictor_zero_step(s); }
int predictor_pole(const g726_state* s) { return predictor_pole_step(s); }
int step_size(const g726_state* s) { return step_size_step(s); }
int reconstruct(int sign, int dqln, int y) { return reconstruct_step(sign, dqln, y); }

int quantize(int d, int y, const int16_t* table, int size) {
    const int dln = quantizer_input(d, y);
    int i = 0;
    while (i < size && dln >= table[i]) ++i;
    return quantizer_code(d, i, size);
}

void update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez, g726_state* state) {
    // The leak of the zero predictor is the only thing the code size changes here.
    if (code_size == 5)
        update_step<5>(y, wi, fi, dq, sr, dqsez, state);
    else
        update_step<4>(y, wi, fi, dq, sr, dqsez, state);
}

int tandem_adjust_alaw(int sr, int se, int y, int i, int sign, const RateTables& rate) {
    if (sr <= -32768) sr = -1;
    const unsigned char sp = linear2alaw((sr >> 1) * 8);
    const int dx = narrow((alaw2linear(sp) >> 2) - se);
    const int id = quantize_code(dx, y, rate);
    if (id == i) return sp;
    // Codes in biased order: most negative first.
    const int im = i ^ sign;
    const int imx = id ^ sign;
    int sd;
    if (imx > im) {  // one step lower
        if (sp & 0x80)
            sd = sp == 0xD5 ? 0x55 : ((sp ^ 0x55) - 1) ^ 0x55;
        else
            sd = sp == 0x2A ? 0x2A : ((sp ^ 0x55) + 1) ^ 0x55;
    } else {  // one step higher
        if (sp & 0x80)
            sd = sp == 0xAA ? 0xAA : ((sp ^ 0x55) + 1) ^ 0x55;
        else
            sd = sp == 0x55 ? 0xD5 : ((sp ^ 0x55) - 1) ^ 0x55;
    }
    return sd;
}

int tandem_adjust_ulaw(int sr, int se, int y, int i, int sign, const RateTables& rate) {
    if (sr <= -32768) sr = 0;
    const unsigned char sp = linear2ulaw(sr * 4);
    const int dx = narrow((ulaw2linear(sp) >> 2) - se);
    const int id = quantize_code(dx, y, rate);
    if (id == i) return sp;
    const int im = i ^ sign;
    const int imx = id ^ sign;
    int sd;
    if (imx > im) {
        if (sp & 0x80)
            sd = sp == 0xFF ? 0x7E : sp + 1;
        else
            sd = sp == 0 ? 0 : sp - 1;
    } else {
        if (sp & 0x80)
            sd = sp == 0x80 ? 0x80 : sp - 1;
        else
            sd = sp == 0x7F ? 0xFE : sp + 1;
    }
    return sd;
}

template <int Bits>
int encode_at(int sample, int coding, g726_state* s) {
    if (s == nullptr) return -1;
    switch (coding) {
    case AUDIO_ENCODING_ULAW: return encode_linear<Bits>(ulaw2linear(static_cast<unsigned char>(sample)), s);
    case AUDIO_ENCODING_ALAW: return encode_linear<Bits>(alaw2linear(static_cast<unsigned char>(sample)), s);
    case AUDIO_ENCODING_LINEAR: return encode_linear<Bits>(sample, s);
    default: return -1;
    }
}

template <int Bits>
int decode_at(int code, int coding, g726_state* s) {
    if (s == nullptr) return -1;
    if (coding != AUDIO_ENCODING_ULAW && coding != AUDIO_ENCODING_ALAW && coding != AUDIO_ENCODING_LINEAR)
        return -1;
    int se, y;
    const int sr = decode_linear<Bits>(code, s, &se, &y);
    const int i = code & ((1 << Bits) - 1);
    constexpr int sign = 1 << (Bits - 1);
    switch (coding) {
    case AUDIO_ENCODING_ULAW: return tandem_adjust_ulaw(sr, se, y, i, sign, tablesOf<Bits>());
    case AUDIO_ENCODING_ALAW: return tandem_adjust_alaw(sr, se, y, i, sign, tablesOf<Bits>());
    default: return clamp16(sr * 4);  // 14-bit signal back to 16 bits, saturating on overload
    }
}

template int encode_at<2>(int, int, g726_state*);
template int encode_at<3>(int, int, g726_state*);
template int encode_at<4>(int, int, g726_state*);
template int encode_at<5>(int, int, g726_state*);
template int decode_at<2>(int, int, g726_state*);
template int decode_at<3>(int, int, g726_state*);
template int decode_at<4>(int, int, g726_state*);
template int decode_at<5>(int, int, g726_state*);

int encode(int sample, int coding, g726_state* s, const RateTables& rate) {
    switch (rate.bits) {
    case 2: return encode_at<2>(sample, coding, s);
    case 3: return encode_at<3>(sample, coding, s);
    case 4: return encode_at<4>(sample, coding, s);
    case 5: return encode_at<5>(sample, coding, s);
    default: return -1;
    }
}

int decode(int code, int coding, g726_state* s, const RateTables& rate) {
    switch (rate.bits) {
    case 2: return decode_at<2>(code, coding, s);
    case 3: return decode_at<3>(code, coding, s);
    case 4: return decode_at<4>(code, coding, s);
    case 5: return decode_at<5>(code, coding, s);
    default: return -1;
    }
}

void encode_block16(const int16_t* samples, int count, unsigned char* out, g726_state* s) {
    for (int k = 0; k < count / 4; ++k) {
        int byte = 0;
        for (int j = 0; j < 4; ++j) byte = (byte << 2) | encode_linear<2>(samples[4 * k + j], s);
        out[k] = static_cast<unsigned char>(byte);
    }
}

void decode_block16(const unsigned char* in, int count, int16_t* samples, g726_state* s) {
    int se, y;
    for (int k = 0; k < count / 4; ++k)
        for (int j = 0; j < 4; ++j)
            samples[4 * k + j] = static_cast<int16_t>(clamp16(decode_linear<2>(in[k] >> (6 - 2 * j), s, &se, &y) * 4));
}

}  // namespace kestrova::g72x
