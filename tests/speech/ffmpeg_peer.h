// libavcodec as an independent peer: G.711 decoders and the G.726 coder ("g726": earliest code in
// the most significant bits), each call with a fresh codec context.
#ifndef KESTROVA_TESTS_SPEECH_FFMPEG_PEER_H
#define KESTROVA_TESTS_SPEECH_FFMPEG_PEER_H

#include <cstdint>
#include <vector>

namespace speech_test {

// Decodes bytes with the named libavcodec decoder (pcm_alaw, pcm_mulaw, g726) at 8 kHz mono;
// bits is the G.726 code width. Empty on failure.
std::vector<int16_t> FfmpegDecodePcm(const char* decoder, const std::vector<uint8_t>& bytes, int bits = 8);

// Encodes with libavcodec's g726 encoder at bits per sample. Empty on failure.
std::vector<uint8_t> FfmpegG726Encode(const std::vector<int16_t>& samples, int bits);

}  // namespace speech_test

#endif
