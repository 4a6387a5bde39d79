/*
 * Reads picture sizes from stream headers and decodes compressed video with libavcodec into one
 * packed picture of a fixed output format. ParseSPS unescapes an H.264 sequence parameter set and
 * walks its fields through BitReader, which is built on the Exp-Golomb and fixed-width readers;
 * ParseJpeg walks JPEG markers to the baseline frame header. Both results, and VideoDecOpen's
 * size, must pass PictureSizeAcceptable. VideoDecOpen must succeed before VideoDecFrame, which
 * decodes a packet, keeps the newest picture and has ConvertFrame copy or convert it through a
 * cached swscale context; VideoDecClose releases all of it and zeroes the open size.
 */
#include "MediaConvert.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kestrova {

// The 64-bit product keeps width * height from overflowing int before the pixel limit is checked.
bool PictureSizeAcceptable(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           int64_t(width) * height <= kMaxPicturePixels;
}

// ---------------------------------------------------------------------------------------------
// Bit readers

int GetGolombValue(const unsigned char* data, int bitPos, uint32_t* value, int bitCount) {
    if (!data || bitPos < 0) return 0;
    // Counts leading zeros; 0 is returned on overrun or more than 31 zeros, which no valid code
    // gives since the shortest code is 1 bit long.
    int zeros = 0;
    for (;;) {
        if (bitPos + zeros >= bitCount) return 0;
        int p = bitPos + zeros;
        if ((data[p >> 3] >> (7 - (p & 7))) & 1) break;
        if (++zeros > 31) return 0;
    }
    // A code is the zeros, a 1 and as many suffix bits as zeros; value = 2^zeros - 1 + suffix.
    // E.g. bits 00111: zeros 2, suffix 11 = 3, value 3 + 3 = 6, length 5.
    int length = 2 * zeros + 1;
    if (int64_t(bitPos) + length > bitCount) return 0;
    if (value) {
        uint64_t suffix = 0;
        for (int i = 0; i < zeros; ++i) {
            int p = bitPos + zeros + 1 + i;
            suffix = (suffix << 1) | ((data[p >> 3] >> (7 - (p & 7))) & 1);
        }
        *value = uint32_t((uint64_t(1) << zeros) - 1 + suffix);
    }
    return length;
}

int u(int count, const unsigned char* data, int& bitPos, int bitCount) {
    if (count == 0) return 0;
    // Reads count bits, most significant first, advancing bitPos; at most 31, so the result stays
    // a non-negative int and -1 can mark failure.
    if (!data || count < 0 || count > 31 || bitPos < 0 || int64_t(bitPos) + count > bitCount) return -1;
    int v = 0;
    for (int i = 0; i < count; ++i, ++bitPos) v = (v << 1) | ((data[bitPos >> 3] >> (7 - (bitPos & 7))) & 1);
    return v;
}

namespace {

// Bounded reader over an unescaped parameter set; any overrun or malformed code sets bad.
struct BitReader {
    const unsigned char* data;
    int bitCount;
    int pos = 0;
    bool bad = false;

    // Once bad, every read returns 0 without moving pos, so a parse can read on and check bad
    // once.
    uint32_t ue() {
        uint32_t v = 0;
        int len = bad ? 0 : GetGolombValue(data, pos, &v, bitCount);
        if (len == 0) {
            bad = true;
            return 0;
        }
        pos += len;
        return v;
    }
    int64_t se() {
        uint32_t k = ue();
        // Odd code numbers map to (k + 1) / 2, even ones to -k / 2: 3 gives 2, 4 gives -2.
        return (k & 1) ? int64_t((uint64_t(k) + 1) / 2) : -int64_t(k / 2);
    }
    int bits(int n) {
        int v = bad ? -1 : u(n, data, pos, bitCount);
        if (v < 0) {
            bad = true;
            return 0;
        }
        return v;
    }
};

void SkipScalingList(BitReader& br, int entries) {
    int64_t lastScale = 8, nextScale = 8;
    for (int j = 0; j < entries && !br.bad; ++j) {
        // A delta is read only while nextScale is nonzero. The second + 256 and % 256 bring
        // negative remainders into 0..255, since % keeps the sign: lastScale 8 with delta -300
        // gives -36, then 220.
        if (nextScale != 0) nextScale = (((lastScale + br.se() + 256) % 256) + 256) % 256;
        if (nextScale != 0) lastScale = nextScale;
    }
}

// Profiles whose parameter sets carry chroma format, bit depths and scaling matrices before
// log2_max_frame_num.
bool HasChromaSyntax(int profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135: case 144:
            return true;
        default:
            return false;
    }
}

// Profiles the standard defines; anything else is damaged data, not a parameter set.
bool KnownProfile(int profile) {
    switch (profile) {
        case 66: case 77: case 88:
            return true;
        default:
            return HasChromaSyntax(profile);
    }
}

}  // namespace

bool MediaConvert::ParseSPS(const unsigned char* sps, int length, int* width, int* height) {
    if (!sps || length < 4) return false;
    // Drop emulation-prevention bytes and stop where the next start code begins.
    unsigned char rbsp[4096];
    // sps[0..2] are profile, constraint flags and level; the escape scan starts after them, with
    // zeros seeded from their trailing zero bytes so an 00 00 03 across the boundary is still
    // caught.
    int n = 0, zeros = sps[2] == 0 ? (sps[1] == 0 ? 2 : 1) : 0;
    for (int i = 3; i < length && n < int(sizeof rbsp); ++i) {
        unsigned char b = sps[i];
        // In 00 00 03 the 03 is an emulation-prevention byte and is dropped.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        // 00 00 followed by 00, 01 or 02 cannot occur inside escaped data, so it marks the end of
        // this NAL unit.
        if (zeros >= 2 && b <= 2) break;
        zeros = b == 0 ? zeros + 1 : 0;
        rbsp[n++] = b;
    }
    BitReader br{rbsp, n * 8};

    int profile = sps[0];
    if (!KnownProfile(profile)) return false;
    // This limit and those below are the ranges the standard allows; anything past them means the
    // bytes are not a parameter set.
    if (br.ue() > 31) return false;  // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaSyntax(profile)) {
        chromaFormat = br.ue();
        if (chromaFormat > 3) return false;
        // separate_colour_plane_flag, needed later for the crop units.
        if (chromaFormat == 3) separatePlanes = br.bits(1);
        if (br.ue() > 6 || br.ue() > 6) return false;  // bit depths
        // qpprime_y_zero_transform_bypass_flag, then the scaling-matrix flag; 4:4:4 has twelve
        // lists, the first six 4x4 (16 entries) and the rest 8x8 (64).
        br.bits(1);
        if (br.bits(1)) {
            int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && !br.bad; ++i)
                if (br.bits(1)) SkipScalingList(br, i < 6 ? 16 : 64);
        }
    }
    if (br.ue() > 12) return false;  // log2_max_frame_num_minus4
    uint32_t pocType = br.ue();
    if (pocType == 0) {
        if (br.ue() > 12) return false;
    } else if (pocType == 1) {
        br.bits(1);
        // The two offsets are signed, but an se code takes the same bits as a ue code, so reading
        // them as ue skips them.
        br.ue();
        br.ue();
        uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !br.bad; ++i) br.ue();
    } else if (pocType != 2) {
        return false;
    }
    br.ue();  // max_num_ref_frames
    br.bits(1);
    uint32_t widthMbs = br.ue();
    uint32_t heightUnits = br.ue();
    // Bounding the minus-one values keeps (n + 1) * 16 within kMaxPictureSide.
    if (br.bad || widthMbs >= uint32_t(kMaxPictureSide / 16) || heightUnits >= uint32_t(kMaxPictureSide / 16))
        return false;
    int w = int(widthMbs + 1) * 16;
    int h = int(heightUnits + 1) * 16;

    // Interlacing and cropping. A set cut short here still gives the coded size.
    bool cropped = false;
    // If any of the next three flags is missing, h is not doubled and no crop is read.
    BitReader tail = br;
    int frameMbsOnly = tail.bits(1);
    if (!frameMbsOnly) tail.bits(1);
    tail.bits(1);  // direct_8x8_inference_flag
    if (!tail.bad) {
        // Without frame_mbs_only_flag the height counts pairs of field macroblock rows, so it
        // doubles.
        if (!frameMbsOnly) h *= 2;
        if (tail.bits(1)) {
            int64_t left = tail.ue(), right = tail.ue(), top = tail.ue(), bottom = tail.ue();
            if (tail.bad) return false;
            int chromaType = separatePlanes ? 0 : int(chromaFormat);
            // Crop units are SubWidthC across and SubHeightC times 2 for field coding down. E.g.
            // 1920 x 1088 progressive 4:2:0 with bottom offset 4: unitY 2, height 1088 - 8 = 1080.
            int unitX = chromaType == 0 || chromaType == 3 ? 1 : 2;
            int unitY = (chromaType == 1 ? 2 : 1) * (2 - frameMbsOnly);
            int64_t cw = int64_t(w) - unitX * (left + right);
            int64_t ch = int64_t(h) - unitY * (top + bottom);
            if (cw <= 0 || ch <= 0) return false;
            w = int(cw);
            h = int(ch);
            cropped = true;
        }
    }
    // Cameras that code these heights without cropping still mean the displayed size.
    if (!cropped) {
        if (h == 1088) h = 1080;
        else if (h == 192) h = 180;
        else if (h == 368) h = 360;
    }
    // Width and height are written only when the whole size passes.
    if (!PictureSizeAcceptable(w, h)) return false;
    *width = w;
    *height = h;
    return true;
}

bool MediaConvert::ParseJpeg(const unsigned char* data, int length, int* width, int* height) {
    // Data must begin with the SOI marker FF D8.
    if (!data || length < 3 || data[0] != 0xFF || data[1] != 0xD8) return false;
    int off = 2;
    while (off < length) {
        // Bytes outside a marker are skipped one at a time.
        if (data[off] != 0xFF) {
            ++off;
            continue;
        }
        if (off + 1 >= length) return false;
        unsigned char m = data[off + 1];
        if (m == 0xFF) {  // fill byte
            ++off;
            continue;
        }
        // Only a baseline frame header (SOF0) gives the size; other frame headers are skipped as
        // ordinary segments. After FF C0 come length (2), precision (1), height (2) at off + 5 and
        // width (2) at off + 7, so off + 9 bytes must be present.
        if (m == 0xC0) {
            if (off + 9 > length) return false;
            int h = (data[off + 5] << 8) | data[off + 6];
            int w = (data[off + 7] << 8) | data[off + 8];
            if (!PictureSizeAcceptable(w, h)) return false;
            *width = w;
            *height = h;
            return true;
        }
        // Markers without a segment.
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            // Stuffed zero, TEM, restart markers and SOI are two bytes long.
            off += 2;
            continue;
        }
        // End of image, or a scan: a frame header would have come before it.
        if (m == 0xD9 || m == 0xDA) return false;
        if (off + 4 > length) return false;
        int segment = (data[off + 2] << 8) | data[off + 3];
        // The length counts its own two bytes, so it is at least 2 and off moves at least 4, past
        // the marker and its segment.
        if (segment < 2) return false;
        off += segment + 2;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Decoder

MediaConvert::MediaConvert() = default;

MediaConvert::~MediaConvert() { VideoDecClose(); }

bool MediaConvert::VideoDecOpen(AVCodecID codec, int width, int height, AVPixelFormat format) {
    // Releases any earlier codec, scaler, frames and packet before opening anew.
    VideoDecClose();
    if (!PictureSizeAcceptable(width, height)) return false;
    // Alignment 1 gives the packed size of one output picture, kept as m_byteCount for the copy
    // and conversion.
    int bytes = av_image_get_buffer_size(format, width, height, 1);
    if (bytes <= 0) return false;
    const AVCodec* decoder = avcodec_find_decoder(codec);
    if (!decoder) return false;
    m_videoCtx = avcodec_alloc_context3(decoder);
    if (!m_videoCtx) return false;
    // Decode on the caller's thread: no frame threads, so no added frames of delay.
    m_videoCtx->thread_count = 1;
    m_decoded = av_frame_alloc();
    m_received = av_frame_alloc();
    m_packet = av_packet_alloc();
    // VideoDecClose undoes whatever part of the allocation succeeded.
    if (!m_decoded || !m_received || !m_packet || avcodec_open2(m_videoCtx, decoder, nullptr) < 0) {
        VideoDecClose();
        return false;
    }
    m_width = width;
    m_height = height;
    m_byteCount = bytes;
    m_outFormat = format;
    // Set last, so VideoDecFrame accepts frames only after a complete open.
    m_openMark = true;
    return true;
}

void MediaConvert::VideoDecClose() {
    avcodec_free_context(&m_videoCtx);
    sws_freeContext(m_scaler);
    m_scaler = nullptr;
    m_scalerFormat = AV_PIX_FMT_NONE;
    av_frame_free(&m_decoded);
    av_frame_free(&m_received);
    av_packet_free(&m_packet);
    m_openMark = false;
    // Zero sizes after a close make any later nonzero header size differ from the open one.
    m_width = m_height = m_byteCount = 0;
}

bool MediaConvert::VideoDecFrame(const unsigned char* data, int length, unsigned char* out) {
    if (!m_openMark) return false;
    // An empty packet would put the decoder into draining mode for good.
    if (!data || length <= 0 || !out) return false;
    // Our own padded copy: the bitstream readers may read a little past the end.
    if (av_new_packet(m_packet, length) < 0) return false;
    std::memcpy(m_packet->data, data, size_t(length));
    int ret = avcodec_send_packet(m_videoCtx, m_packet);
    av_packet_unref(m_packet);
    // On EAGAIN the decoder still holds pictures to hand out; the loop below drains them.
    if (ret < 0 && ret != AVERROR(EAGAIN)) return false;

    // One picture per call: keep the newest should the decoder hand out more than one.
    bool got = false;
    while (avcodec_receive_frame(m_videoCtx, m_received) == 0) {
        av_frame_unref(m_decoded);
        av_frame_move_ref(m_decoded, m_received);
        got = true;
    }
    if (!got) return false;
    bool ok = ConvertFrame(out);
    // Drops the picture's references once it is in out.
    av_frame_unref(m_decoded);
    return ok;
}

bool MediaConvert::ConvertFrame(unsigned char* out) {
    const AVFrame* f = m_decoded;
    // The open size comes from the stream header. A picture a few rows or columns larger
    // (uncropped coding) is shown from its top-left corner; any other size does not fit.
    if (f->width < m_width || f->height < m_height || f->width - m_width >= 16 || f->height - m_height >= 16)
        return false;
    // YUVJ formats are full-range aliases of the plain YUV ones; mapping them to the plain format
    // with fullRange set lets swscale convert the range.
    AVPixelFormat src = AVPixelFormat(f->format);
    bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
    switch (src) {
        case AV_PIX_FMT_YUVJ420P: src = AV_PIX_FMT_YUV420P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ422P: src = AV_PIX_FMT_YUV422P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ444P: src = AV_PIX_FMT_YUV444P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ440P: src = AV_PIX_FMT_YUV440P; fullRange = true; break;
        case AV_PIX_FMT_YUVJ411P: src = AV_PIX_FMT_YUV411P; fullRange = true; break;
        case AV_PIX_FMT_NONE: return false;
        default: break;
    }
    // Same format and video range: a plain copy of the top-left m_width x m_height into out. E.g.
    // a 1920 x 1088 picture opened as 1920 x 1080 loses its bottom 8 rows.
    if (src == m_outFormat && !fullRange) {
        return av_image_copy_to_buffer(out, m_byteCount, f->data, f->linesize, src, m_width, m_height, 1) > 0;
    }
    // The scaler is cached and rebuilt only when source format or range changes; its sizes cannot
    // go stale, since every close frees it.
    if (!m_scaler || src != m_scalerFormat || fullRange != m_scalerFullRange) {
        sws_freeContext(m_scaler);
        m_scalerFormat = AV_PIX_FMT_NONE;
        // Ranges are set before initialisation: the unscaled fast paths are only chosen when they
        // can honour them. Full-range input (JPEG) becomes the same video-range output as the rest.
        m_scaler = sws_alloc_context();
        if (!m_scaler) return false;
        av_opt_set_int(m_scaler, "sws_flags", SWS_FAST_BILINEAR, 0);
        av_opt_set_int(m_scaler, "srcw", m_width, 0);
        av_opt_set_int(m_scaler, "srch", m_height, 0);
        av_opt_set_int(m_scaler, "src_format", src, 0);
        // Equal source and destination sizes: the context converts format and range without
        // resizing.
        av_opt_set_int(m_scaler, "dstw", m_width, 0);
        av_opt_set_int(m_scaler, "dsth", m_height, 0);
        av_opt_set_int(m_scaler, "dst_format", m_outFormat, 0);
        av_opt_set_int(m_scaler, "src_range", fullRange ? 1 : 0, 0);
        av_opt_set_int(m_scaler, "dst_range", 0, 0);
        if (sws_init_context(m_scaler, nullptr, nullptr) < 0) {
            sws_freeContext(m_scaler);
            m_scaler = nullptr;
            return false;
        }
        m_scalerFormat = src;
        m_scalerFullRange = fullRange;
    }
    uint8_t* dst[4];
    int dstStride[4];
    // Plane pointers into out with alignment 1, matching the packed size computed at open.
    if (av_image_fill_arrays(dst, dstStride, out, m_outFormat, m_width, m_height, 1) < 0) return false;
    // Rows 0 to m_height, m_width wide, so only the top-left part of a larger picture is read.
    return sws_scale(m_scaler, f->data, f->linesize, 0, m_height, dst, dstStride) > 0;
}

}  // namespace kestrova
