/*
 * Wraps libavcodec so tests can decode G.711 or G.726 bytes to 8 kHz mono 16-bit samples, and
 * encode samples to G.726. Each function allocates its own codec context, packet and frame and
 * frees them before returning, so calls share no state. Decoding sends the whole input as one
 * packet, flushes, and drains every frame. Encoding feeds the samples in frame-sized chunks,
 * drains packets after each chunk, and flushes at the end. A missing codec or a failed open gives
 * an empty vector.
 */
#include "ffmpeg_peer.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace speech_test {

std::vector<int16_t> FfmpegDecodePcm(const char* name, const std::vector<uint8_t>& bytes, int bits) {
    std::vector<int16_t> out;
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    if (!codec) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    // The G.726 decoder takes its code width from here.
    ctx->bits_per_coded_sample = bits;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(bytes.size())) == 0) {
        std::memcpy(pkt->data, bytes.data(), bytes.size());
        if (avcodec_send_packet(ctx, pkt) == 0) {
            // A null packet marks the end of the stream, so the decoder releases any frames it
            // still holds; its result is not checked.
            avcodec_send_packet(ctx, nullptr);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                // Frames in any other sample format are dropped, which leaves the output short;
                // the callers' size checks then reveal it.
                if (frame->format == AV_SAMPLE_FMT_S16) {
                    const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
                    // Mono, so data[0] holds all nb_samples samples.
                    out.insert(out.end(), s, s + frame->nb_samples);
                }
                av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

std::vector<uint8_t> FfmpegG726Encode(const std::vector<int16_t>& samples, int bits) {
    std::vector<uint8_t> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("g726");
    if (!codec) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    // The encoder takes its code width from the bit rate: 2 bits gives 16000 bit/s.
    ctx->bit_rate = 8000 * bits;
    av_channel_layout_default(&ctx->ch_layout, 1);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.insert(out.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        // A frame_size of 0 means the encoder accepts any frame length, so 1024-sample chunks are
        // used; 2500 samples then go as 1024, 1024 and 452.
        const size_t step = ctx->frame_size > 0 ? ctx->frame_size : 1024;
        for (size_t pos = 0; pos < samples.size(); pos += step) {
            frame->nb_samples = static_cast<int>(std::min(step, samples.size() - pos));
            frame->format = AV_SAMPLE_FMT_S16;
            frame->sample_rate = 8000;
            av_channel_layout_default(&frame->ch_layout, 1);
            // The buffer is allocated again for each chunk because av_frame_unref below released
            // the last one. A failed allocation ends the loop, but the flush still runs.
            if (av_frame_get_buffer(frame, 0) != 0) break;
            // Two bytes per int16 sample.
            std::memcpy(frame->data[0], samples.data() + pos, frame->nb_samples * 2);
            const int rc = avcodec_send_frame(ctx, frame);
            av_frame_unref(frame);
            if (rc != 0) break;
            drain();
        }
        // Flushes even after an early break, so packets already queued are still collected.
        avcodec_send_frame(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace speech_test
