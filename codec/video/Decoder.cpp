/*
 * Decodes one channel's compressed video frames into a single reusable picture buffer. Register
 * picks the H.264 or MJPEG converter, and VideoConvert calls it for each frame. The converter
 * first reads the picture size from the frame's own header (an H.264 sequence parameter set or a
 * JPEG frame header), then decodes through MediaConvert into _frame. When that header size
 * changes, FollowHeaderSize reopens the codec, reallocates the buffer and tells the registered
 * video callback, all before the first picture of the new size is written.
 */
#include "Decoder.h"

#include <cstdlib>

namespace kestrova {

const unsigned char* FindSequenceParameterSet(const unsigned char* data, int length, int* left) {
    if (!data) return nullptr;
    // Any start code (3 or 4 bytes) counts, and an SPS may follow an access unit delimiter or SEI.
    for (int i = 0; i + 3 < length; ++i) {
        // 00 00 01 also matches inside a four-byte start code, one byte later; the NAL header byte
        // then sits at index header.
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        int header = i + 3;
        unsigned char nal = data[header];
        int type = nal & 0x1F;
        // Forbidden bit clear, nal_ref_idc nonzero and type 7. E.g. 00 00 00 01 67 in 20 bytes
        // matches at i = 1, header = 4, and returns data + 5 with left = 15.
        if (!(nal & 0x80) && (nal & 0x60) && type == 7) {
            *left = length - header - 1;
            return data + header + 1;
        }
        // Types 1 to 5 are coded slices, so the search ends at the frame's first slice.
        if (type >= 1 && type <= 5) return nullptr;
        // Resume after the header byte; the loop's increment steps past it.
        i = header;
    }
    return nullptr;
}

CDecoder::CDecoder() : m_convert(new MediaConvert) {}

CDecoder::~CDecoder() {
    if (m_convert->IsVideoDevOpen()) m_convert->VideoDecClose();
    std::free(_frame.frame);
}

// The last registration of each kind wins, and m_user is replaced on every call, even for an
// unknown type.
void CDecoder::Register(int type, VL_DECODER_CALLBACK callback, void* user) {
    switch (type) {
        case DEC_TYPE_H264: m_videoConvert = &CDecoder::H2642YUV420; m_videoCallback = callback; break;
        case DEC_TYPE_MJPEG: m_videoConvert = &CDecoder::MJPG2YUV420; m_videoCallback = callback; break;
        case DEC_TYPE_ADPCM: m_audioConvert = &CDecoder::ADPCM2PCM; m_audioCallback = callback; break;
        case DEC_TYPE_G726: m_audioConvert = &CDecoder::G726TOPCM; m_audioCallback = callback; break;
        default: break;
    }
    m_user = user;
}

unsigned char* CDecoder::VideoConvert(const unsigned char* data, int length) {
    // Null until Register has chosen H.264 or MJPEG.
    if (!m_videoConvert) return nullptr;
    return (this->*m_videoConvert)(data, length);
}

unsigned char* CDecoder::H2642YUV420(const unsigned char* data, int length) {
    if (!data || length <= 0) return nullptr;
    int left = 0;
    // With no SPS in the frame, or one ParseSPS rejects, the last parsed size stays and decoding
    // goes on at that size.
    if (const unsigned char* sps = FindSequenceParameterSet(data, length, &left))
        MediaConvert::ParseSPS(sps, left, &m_spsWidth, &m_spsHeight);
    return Decode(AV_CODEC_ID_H264, data, length);
}

unsigned char* CDecoder::MJPG2YUV420(const unsigned char* data, int length) {
    if (!data || length <= 0) return nullptr;
    MediaConvert::ParseJpeg(data, length, &m_spsWidth, &m_spsHeight);
    return Decode(AV_CODEC_ID_MJPEG, data, length);
}

unsigned char* CDecoder::ADPCM2PCM(const unsigned char*, int) { return nullptr; }
unsigned char* CDecoder::G726TOPCM(const unsigned char*, int) { return nullptr; }

unsigned char* CDecoder::Decode(AVCodecID codec, const unsigned char* data, int length) {
    // The result is _frame.frame, which FollowHeaderSize frees and replaces when the size changes,
    // so a caller may use it only until then.
    if (!FollowHeaderSize(codec)) return nullptr;
    if (m_convert->VideoWidth() && m_convert->VideoHeight() && m_convert->VideoDecFrame(data, length, _frame.frame))
        return _frame.frame;
    return nullptr;
}

bool CDecoder::FollowHeaderSize(AVCodecID codec) {
    // Matching sizes need no reopen; the answer is then only whether a codec is open.
    if (m_spsWidth == m_convert->VideoWidth() && m_spsHeight == m_convert->VideoHeight())
        return m_convert->IsVideoDevOpen();
    if (m_convert->IsVideoDevOpen()) m_convert->VideoDecClose();
    // On failure the adapter stays at 0 x 0 and the next frame tries again.
    if (!m_convert->VideoDecOpen(codec, m_spsWidth, m_spsHeight, AV_PIX_FMT_YUYV422)) return false;
    std::free(_frame.frame);
    // One YUYV422 picture packed without padding, e.g. 1920 x 1080 at 2 bytes per pixel is
    // 4,147,200 bytes.
    _frame.frame = static_cast<unsigned char*>(std::malloc(size_t(m_convert->VideoByteCount())));
    if (!_frame.frame) {
        // With no buffer to decode into, the codec just opened is closed again, so the next frame
        // retries the open.
        m_convert->VideoDecClose();
        _frame.width = _frame.height = _frame.size = 0;
        return false;
    }
    _frame.width = m_spsWidth;
    _frame.height = m_spsHeight;
    _frame.size = m_convert->VideoByteCount();
    // Announces the new size and buffer before the first picture of that size is written into it.
    if (m_videoCallback) m_videoCallback(0, &_frame, m_user);
    return true;
}

}  // namespace kestrova
