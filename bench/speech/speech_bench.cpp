// Throughput of the speech coders in samples per second, side by side with libavcodec's G.726
// coder ("g726") on the same samples in the same run; the ratios are printed at the end.
// - 16 kbit/s: our block functions (a fresh state every 480 samples) against libavcodec's stream.
// - 32 kbit/s: our per-sample coder over the whole stream with one state, two codes packed per
//   byte with the earlier in the high nibble, against libavcodec's stream at 32 kbit/s.
#include "../common/ratio.h"

#include <benchmark/benchmark.h>
#include <kestrova/g726.h>
#include <kestrova/imaadpcm.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// 200 blocks of 480 samples make 96000 samples, or 12 s at 8 kHz.
constexpr int kBlocks = 200;  // 12 s of sound
constexpr int kSamples = kBlocks * G726_BLOCK_SAMPLES;

// Voice-like: a gliding fundamental with harmonics, syllable-rate envelope, a little noise.
const std::vector<int16_t>& Samples() {
    // Built once, on the first call, from a fixed seed, so every benchmark in every run codes
    // identical samples.
    static const std::vector<int16_t> v = [] {
        std::vector<int16_t> s(kSamples);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0, 300);
        double phase = 0;
        for (int i = 0; i < kSamples; ++i) {
            const double t = i / 8000.0;
            // The phase accumulates an instantaneous frequency of 120 ± 40 Hz swinging at 0.7 Hz;
            // accumulating keeps the wave continuous as the pitch glides.
            phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
            double x = 0;
            // Twelve harmonics at amplitude 1/h. Their sum is bounded by 1 + 1/2 + … + 1/12 ≈ 3.1,
            // so the peak stays near 6000 × 3.1 ≈ 18600, within int16; the clamp catches only
            // noise tails.
            for (int h = 1; h <= 12; ++h) x += std::sin(h * phase) / h;
            // An envelope between 0 and 1 at 4 Hz, so loudness rises and falls like syllables.
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            s[i] = static_cast<int16_t>(std::lround(std::clamp(6000 * env * x + noise(rng), -32768.0, 32767.0)));
        }
        return s;
    }();
    return v;
}

const std::vector<uint8_t>& Encoded() {
    // Each block coded by the block function, built once so that the decode benchmarks time
    // decoding only.
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> out(kBlocks * G726_BLOCK_CODE_BYTES);
        for (int k = 0; k < kBlocks; ++k)
            g726_Encode(Samples().data() + k * G726_BLOCK_SAMPLES,
                        reinterpret_cast<char*>(out.data() + k * G726_BLOCK_CODE_BYTES));
        return out;
    }();
    return v;
}

void BM_g726_Encode(benchmark::State& state) {
    const std::vector<int16_t>& pcm = Samples();
    std::vector<char> out(kBlocks * G726_BLOCK_CODE_BYTES);
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k)
            g726_Encode(pcm.data() + k * G726_BLOCK_SAMPLES, out.data() + k * G726_BLOCK_CODE_BYTES);
        benchmark::DoNotOptimize(out.data());
    }
    // One item per sample, so items_per_second reads as samples per second.
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_g726_Decode(benchmark::State& state) {
    const std::vector<uint8_t>& in = Encoded();
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k)
            g726_Decode(in.data() + k * G726_BLOCK_CODE_BYTES,
                        reinterpret_cast<char*>(out.data() + k * G726_BLOCK_SAMPLES));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

const std::vector<uint8_t>& Encoded32() {
    static const std::vector<uint8_t> v = [] {
        // 96000 samples at two 4-bit codes per byte give 48000 bytes.
        std::vector<uint8_t> out(kSamples / 2);
        g726_state st;
        // A single state runs across the whole stream, unlike the block functions.
        g726_init_state(&st);
        const std::vector<int16_t>& pcm = Samples();
        for (int i = 0; i < kSamples; i += 2) {
            int hi = g726_32_encoder(pcm[i], AUDIO_ENCODING_LINEAR, &st);
            int lo = g726_32_encoder(pcm[i + 1], AUDIO_ENCODING_LINEAR, &st);
            // The earlier sample's code goes in the high nibble.
            out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return out;
    }();
    return v;
}

void BM_g726_32_encoder(benchmark::State& state) {
    const std::vector<int16_t>& pcm = Samples();
    std::vector<uint8_t> out(kSamples / 2);
    g726_state st;
    for (auto _ : state) {
        // The state is reset each pass, so each pass codes the same stream from the same start and
        // produces the bytes of Encoded32.
        g726_init_state(&st);
        for (int i = 0; i < kSamples; i += 2) {
            int hi = g726_32_encoder(pcm[i], AUDIO_ENCODING_LINEAR, &st);
            int lo = g726_32_encoder(pcm[i + 1], AUDIO_ENCODING_LINEAR, &st);
            out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_g726_32_decoder(benchmark::State& state) {
    const std::vector<uint8_t>& in = Encoded32();
    std::vector<int16_t> out(kSamples);
    g726_state st;
    for (auto _ : state) {
        // The decoder restarts from the same initial state the encoder used for Encoded32.
        g726_init_state(&st);
        for (int i = 0; i < kSamples / 2; ++i) {
            // High nibble first, matching the packing order.
            out[2 * i] = static_cast<int16_t>(g726_32_decoder(in[i] >> 4, AUDIO_ENCODING_LINEAR, &st));
            out[2 * i + 1] = static_cast<int16_t>(g726_32_decoder(in[i] & 15, AUDIO_ENCODING_LINEAR, &st));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

AVCodecContext* OpenCodec(bool encoder, int kbits = 16) {
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name("g726") : avcodec_find_decoder_by_name("g726");
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = kbits * 1000;
    // At 8 kHz, 16 kbit/s is 2 bits per sample and 32 kbit/s is 4. When opening fails,
    // avcodec_free_context frees the context and nulls ctx, so nullptr comes back and the caller
    // skips.
    ctx->bits_per_coded_sample = kbits / 8;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, codec, nullptr) != 0) avcodec_free_context(&ctx);
    return ctx;
}

void BM_ffmpeg_g726_encode(benchmark::State& state) {
    AVCodecContext* ctx = OpenCodec(true, int(state.range(0)));
    if (!ctx) {
        state.SkipWithError("libavcodec has no g726 encoder");
        return;
    }
    const std::vector<int16_t>& pcm = Samples();
    // A frame_size of 0 means the encoder takes frames of any size; 4096 samples are then fed at a
    // time.
    const int step = ctx->frame_size > 0 ? ctx->frame_size : 4096;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        // Only whole steps are coded. With 4096, 23 steps cover 94208 of the 96000 samples, and
        // the item count below uses the same figure.
        for (int pos = 0; pos + step <= kSamples; pos += step) {
            frame->nb_samples = step;
            frame->format = AV_SAMPLE_FMT_S16;
            frame->sample_rate = 8000;
            av_channel_layout_default(&frame->ch_layout, 1);
            // A fresh buffer is needed for each frame because av_frame_unref after sending
            // releases it.
            av_frame_get_buffer(frame, 0);
            std::memcpy(frame->data[0], pcm.data() + pos, step * 2);
            avcodec_send_frame(ctx, frame);
            // Output packets are drained and dropped after each frame, so the encoder's queue does
            // not grow.
            av_frame_unref(frame);
            while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
        }
    }
    state.SetItemsProcessed(state.iterations() * (kSamples / step) * step);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

void BM_ffmpeg_g726_decode(benchmark::State& state) {
    const int kbits = int(state.range(0));
    AVCodecContext* ctx = OpenCodec(false, kbits);
    if (!ctx) {
        state.SkipWithError("libavcodec has no g726 decoder");
        return;
    }
    // Packets of 60 ms, as the cameras send them.
    const std::vector<uint8_t>& in = kbits == 32 ? Encoded32() : Encoded();
    // Packet bytes are samples × kbits / 64: 480 × 16 / 64 = 120 and 480 × 32 / 64 = 240. 200
    // packets of 240 bytes span Encoded32's 48000 bytes.
    const int packet = G726_BLOCK_SAMPLES * kbits / 64;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k) {
            av_new_packet(pkt, packet);
            std::memcpy(pkt->data, in.data() + k * packet, size_t(packet));
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

// The legacy cameras' ADPCM in the talk and listen block sizes (320 samples, 160 bytes).
void BM_ima_adpcm_encode(benchmark::State& state) {
    const std::vector<int16_t>& pcm = Samples();
    std::vector<char> out(kSamples / 2);
    ima_adpcm_state s;
    // Initialized once and carried across iterations, so each pass starts from the state the
    // previous pass left.
    ima_adpcm_init(&s, 0, 0);
    for (auto _ : state) {
        // 320 samples are 640 input bytes and 160 code bytes at 4 bits per sample; 96000 / 320 =
        // 300 blocks exactly, and the output starts at pos / 2 bytes.
        for (int pos = 0; pos + 320 <= kSamples; pos += 320)
            ima_adpcm_encode(&s, reinterpret_cast<const char*>(pcm.data() + pos), 640, out.data() + pos / 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_ima_adpcm_decode(benchmark::State& state) {
    std::vector<char> codes(kSamples / 2);
    ima_adpcm_state s;
    ima_adpcm_init(&s, 0, 0);
    // The code bytes are made once, from the whole stream in a single call, outside the timed
    // loop.
    ima_adpcm_encode(&s, reinterpret_cast<const char*>(Samples().data()), kSamples * 2, codes.data());
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        // Reset so the decoder starts from the state the encoder started from.
        ima_adpcm_init(&s, 0, 0);
        for (int pos = 0; pos + 160 <= kSamples / 2; pos += 160)
            ima_adpcm_decode(&s, codes.data() + pos, 160, reinterpret_cast<char*>(out.data() + 2 * pos));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_g726_Encode);
// Arg(16) and Arg(32) produce the names ending in /16 and /32 that main looks up for the ratios.
BENCHMARK(BM_ffmpeg_g726_encode)->Arg(16);
BENCHMARK(BM_g726_Decode);
BENCHMARK(BM_ffmpeg_g726_decode)->Arg(16);
BENCHMARK(BM_g726_32_encoder);
BENCHMARK(BM_ffmpeg_g726_encode)->Arg(32);
BENCHMARK(BM_g726_32_decoder);
BENCHMARK(BM_ffmpeg_g726_decode)->Arg(32);
BENCHMARK(BM_ima_adpcm_encode);
BENCHMARK(BM_ima_adpcm_decode);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The reporter collects items_per_second for each benchmark as the benchmarks run.
    RatioReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* unit = "Msamples/s";
    // Prints each of our coders against its libavcodec counterpart; 1e6 scales the rates to
    // Msamples/s.
    reporter.print("BM_g726_Encode", "BM_ffmpeg_g726_encode/16", "g726_Encode (16 kbit/s) vs libavcodec", 1e6, unit);
    reporter.print("BM_g726_Decode", "BM_ffmpeg_g726_decode/16", "g726_Decode (16 kbit/s) vs libavcodec", 1e6, unit);
    reporter.print("BM_g726_32_encoder", "BM_ffmpeg_g726_encode/32", "g726_32_encoder vs libavcodec 32 kbit/s", 1e6, unit);
    reporter.print("BM_g726_32_decoder", "BM_ffmpeg_g726_decode/32", "g726_32_decoder vs libavcodec 32 kbit/s", 1e6, unit);
    // The IMA coders are paired with libavcodec's 16 kbit/s G.726 runs, as no libavcodec IMA
    // benchmark is registered.
    reporter.print("BM_ima_adpcm_encode", "BM_ffmpeg_g726_encode/16", "ima_adpcm_encode vs libavcodec g726 16 kbit/s encode", 1e6, unit);
    reporter.print("BM_ima_adpcm_decode", "BM_ffmpeg_g726_decode/16", "ima_adpcm_decode vs libavcodec g726 16 kbit/s decode", 1e6, unit);
    benchmark::Shutdown();
    return 0;
}
