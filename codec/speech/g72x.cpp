// The G.726 coder's steps. Values are narrowed to 16 bits wherever the recommendation's
// arithmetic is 16-bit, so that overflow corners wrap as they do in every conforming coder.
#include "g72x.h"

#include <cstdlib>

namespace kestrova::g72x {
namespace {

// The recommendation's search of the powers of two 1 ... 0x4000: how many of them val reaches,
// which is its bit length capped at 15.
int log2_class(int val) {
    if (val <= 0) return 0;
    const int bits = 32 - __builtin_clz(static_cast<unsigned>(val));
    return bits < 15 ? bits : 15;
}

// Index of the first table entry above val (the number of entries val reaches).
int quan(int val, const int16_t* table, int size) {
    int i = 0;
    while (i < size && val >= table[i]) ++i;
    return i;
}

// Magnitude to the floating-point form: 4-bit exponent, 6-bit mantissa.
int to_float(int mag) {
    const int exp = log2_class(mag);
    return (exp << 6) + ((mag << 6) >> exp);
}

int16_t narrow(int v) { return static_cast<int16_t>(v); }

int clamp16(int v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

// Sign bit of the code, and at 16 kbit/s the zero region of a non-negative difference, which has
// a code of its own there (the rate has no zero reconstruction level).
int quantize_code(int d, int y, const RateTables& rate) {
    int i = quantize(d, y, rate.decision, rate.size);
    if (rate.bits == 2 && i == 3 && d >= 0) i = 0;
    return i;
}

}  // namespace

int fmult(int an, int srn) {
    const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    const int anexp = log2_class(anmag) - 6;
    const int anmant = anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp);
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
    const int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
    return (an ^ srn) < 0 ? -retval : retval;
}

int predictor_zero(const g726_state* s) {
    int sezi = fmult(s->b[0] >> 2, s->dq[0]);
    for (int i = 1; i < 6; ++i) sezi += fmult(s->b[i] >> 2, s->dq[i]);
    return sezi;
}

int predictor_pole(const g726_state* s) {
    return fmult(s->a[1] >> 2, s->sr[1]) + fmult(s->a[0] >> 2, s->sr[0]);
}

int step_size(const g726_state* s) {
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

int quantize(int d, int y, const int16_t* table, int size) {
    const int dqm = std::abs(d);
    const int exp = log2_class(dqm >> 1);
    const int mant = ((dqm << 7) >> exp) & 0x7F;
    const int dl = (exp << 7) + mant;
    const int dln = dl - (y >> 2);
    const int i = quan(dln, table, size);
    if (d < 0) return (size << 1) + 1 - i;
    if (i == 0) return (size << 1) + 1;
    return i;
}

int reconstruct(int sign, int dqln, int y) {
    const int dql = dqln + (y >> 2);
    if (dql < 0) return sign ? -0x8000 : 0;
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    const int dq = (dqt << 7) >> (14 - dex);
    return sign ? dq - 0x8000 : dq;
}

void update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez, g726_state* s) {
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
    if (yu < 544)
        yu = 544;
    else if (yu > 5120)
        yu = 5120;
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
        if (a1 < -a1ul)
            a1 = -a1ul;
        else if (a1 > a1ul)
            a1 = a1ul;
        s->a[0] = narrow(a1);

        for (int i = 0; i < 6; ++i) {
            int b = s->b[i] - (s->b[i] >> (code_size == 5 ? 9 : 8));
            if (mag != 0) b += ((dq ^ s->dq[i]) >= 0) ? 128 : -128;
            s->b[i] = narrow(b);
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
    if (tr)
        s->td = 0;
    else
        s->td = a2p < -11776 ? 1 : 0;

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

int encode(int sample, int coding, g726_state* s, const RateTables& rate) {
    if (s == nullptr) return -1;
    int sl;
    switch (coding) {
    case AUDIO_ENCODING_ULAW: sl = ulaw2linear(static_cast<unsigned char>(sample)) >> 2; break;
    case AUDIO_ENCODING_ALAW: sl = alaw2linear(static_cast<unsigned char>(sample)) >> 2; break;
    case AUDIO_ENCODING_LINEAR: sl = clamp16(sample) >> 2; break;
    default: return -1;
    }

    const int sezi = narrow(predictor_zero(s));
    const int sez = sezi >> 1;
    const int se = narrow(sezi + predictor_pole(s)) >> 1;  // the sum wraps at 16 bits
    const int d = narrow(sl - se);
    const int y = step_size(s);
    const int i = quantize_code(d, y, rate);
    const int sign = 1 << (rate.bits - 1);
    const int dq = reconstruct(i & sign, rate.dqln[i], y);
    const int sr = narrow(dq < 0 ? se - (dq & 0x7FFF) : se + dq);
    const int dqsez = narrow(sr + sez - se);
    update(rate.bits, y, rate.wi[i], rate.fi[i], dq, sr, dqsez, s);
    return i;
}

int decode(int code, int coding, g726_state* s, const RateTables& rate) {
    if (s == nullptr) return -1;
    if (coding != AUDIO_ENCODING_ULAW && coding != AUDIO_ENCODING_ALAW &&
        coding != AUDIO_ENCODING_LINEAR)
        return -1;

    const int i = code & ((1 << rate.bits) - 1);
    const int sezi = narrow(predictor_zero(s));
    const int sez = sezi >> 1;
    const int se = narrow(sezi + predictor_pole(s)) >> 1;  // the sum wraps at 16 bits
    const int y = step_size(s);
    const int sign = 1 << (rate.bits - 1);
    const int dq = reconstruct(i & sign, rate.dqln[i], y);
    const int sr = narrow(dq < 0 ? se - (dq & 0x7FFF) : se + dq);
    const int dqsez = narrow(sr - se + sez);
    update(rate.bits, y, rate.wi[i], rate.fi[i], dq, sr, dqsez, s);

    switch (coding) {
    case AUDIO_ENCODING_ULAW: return tandem_adjust_ulaw(sr, se, y, i, sign, rate);
    case AUDIO_ENCODING_ALAW: return tandem_adjust_alaw(sr, se, y, i, sign, rate);
    default: return clamp16(sr * 4);  // 14-bit signal back to 16 bits, saturating on overload
    }
}

}  // namespace kestrova::g72x
