// Codec adapter over libavcodec/libswscale: one video decoder at a fixed picture size, converting
// every decoded picture to the output pixel format; plus the stream-header size readers.
#ifndef KESTROVA_CODEC_VIDEO_MEDIACONVERT_H
#define KESTROVA_CODEC_VIDEO_MEDIACONVERT_H

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace kestrova {

// Largest picture accepted from a stream header or a decoder (H.264 level 6.2 frame size):
// bounds the memory a damaged or hostile header can make us allocate.
constexpr int kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = 139264LL * 256;

bool PictureSizeAcceptable(int width, int height);

class MediaConvert {
public:
    MediaConvert();
    ~MediaConvert();
    MediaConvert(const MediaConvert&) = delete;
    MediaConvert& operator=(const MediaConvert&) = delete;

    // Opens a decoder for codec; pictures are converted to (width, height, format).
    bool VideoDecOpen(AVCodecID codec, int width, int height, AVPixelFormat format);
    void VideoDecClose();
    // Decodes one compressed frame and writes one converted picture of VideoByteCount() bytes to
    // out. False when nothing was written: closed, no picture yet, damaged data, or a picture whose
    // size does not fit the open size.
    bool VideoDecFrame(const unsigned char* data, int length, unsigned char* out);

    int VideoWidth() const { return m_width; }
    int VideoHeight() const { return m_height; }
    int VideoByteCount() const { return m_byteCount; }
    bool IsVideoDevOpen() const { return m_videoCtx != nullptr; }

    // Size from an H.264 sequence parameter set; sps points at profile_idc (after the NAL header),
    // length bytes are readable. False when the set is truncated or malformed; the sizes are then
    // left as they were.
    static bool ParseSPS(const unsigned char* sps, int length, int* width, int* height);
    // Size from a JPEG's baseline frame header; false (sizes untouched) when there is none.
    static bool ParseJpeg(const unsigned char* data, int length, int* width, int* height);

private:
    bool ConvertFrame(unsigned char* out);

    bool m_openMark = false;
    AVCodecContext* m_videoCtx = nullptr;
    SwsContext* m_scaler = nullptr;
    AVFrame* m_decoded = nullptr;
    AVFrame* m_received = nullptr;
    AVPacket* m_packet = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_byteCount = 0;
    AVPixelFormat m_outFormat = AV_PIX_FMT_NONE;
    // What m_scaler was made for; it is remade when the decoder's output changes.
    AVPixelFormat m_scalerFormat = AV_PIX_FMT_NONE;
    bool m_scalerFullRange = false;
};

// Unsigned exp-Golomb code (ue(v)) at bit bitPos of data, of which bitCount bits are readable.
// Returns the code's length in bits (value set when not null), or 0 when the code is longer than
// 32 bits' worth or runs past bitCount.
int GetGolombValue(const unsigned char* data, int bitPos, uint32_t* value, int bitCount);
// count (0..31) bits at bitPos, most significant first; advances bitPos. -1 past bitCount.
int u(int count, const unsigned char* data, int& bitPos, int bitCount);

}  // namespace kestrova

#endif
