// CDecoder: one decoder service object per player channel, over a MediaConvert.
#ifndef KESTROVA_CODEC_VIDEO_DECODER_H
#define KESTROVA_CODEC_VIDEO_DECODER_H

#include <kestrova/vldecoder.h>

#include <memory>

#include "MediaConvert.h"

namespace kestrova {

class CDecoder {
public:
    CDecoder();
    ~CDecoder();
    CDecoder(const CDecoder&) = delete;
    CDecoder& operator=(const CDecoder&) = delete;

    void Register(int type, VL_DECODER_CALLBACK callback, void* user);
    unsigned char* VideoConvert(const unsigned char* data, int length);

    unsigned char* H2642YUV420(const unsigned char* data, int length);
    unsigned char* MJPG2YUV420(const unsigned char* data, int length);
    unsigned char* ADPCM2PCM(const unsigned char* data, int length);
    unsigned char* G726TOPCM(const unsigned char* data, int length);

    const DECODE_FRAME& frame() const { return _frame; }

private:
    using Converter = unsigned char* (CDecoder::*)(const unsigned char*, int);

    // Reopens the codec when the header size differs from the open one. False when no codec is
    // open afterwards.
    bool FollowHeaderSize(AVCodecID codec);
    unsigned char* Decode(AVCodecID codec, const unsigned char* data, int length);

    Converter m_videoConvert = nullptr;
    Converter m_audioConvert = nullptr;
    VL_DECODER_CALLBACK m_audioCallback = nullptr;
    VL_DECODER_CALLBACK m_videoCallback = nullptr;
    std::unique_ptr<MediaConvert> m_convert;
    DECODE_FRAME _frame{};
    int m_spsHeight = 0;
    int m_spsWidth = 0;
    void* m_user = nullptr;
};

// Finds the first sequence parameter set among the NAL units before the frame's first slice.
// Returns its payload (after the NAL header) and the bytes left to the frame's end, or null.
const unsigned char* FindSequenceParameterSet(const unsigned char* data, int length, int* left);

}  // namespace kestrova

#endif
