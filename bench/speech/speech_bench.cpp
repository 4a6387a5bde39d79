// Throughput of the speech block functions in samples per second, side by side with libavcodec's
// G.726 coder (16 kbit/s, "g726") on the same samples in the same run; the ratios are printed at
// the end. libavcodec keeps its state across the stream, ours restarts every 480 samples.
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

constexpr int kBlocks = 200;  // 12 s of sound
constexpr int kSamples = kBlocks * G726_BLOCK_SAMPLES;

// Voice-like: a gliding fundamental with harmonics, syllable-rate envelope, a little noise.
const std::vector<int16_t>& Samples() {
    static const std::vector<int16_t> v = [] {
        std::vector<int16_t> s(kSamples);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0, 300);
        double phase = 0;
        for (int i = 0; i < kSamples; ++i) {
            const double t = i / 8000.0;
            phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
            double x = 0;
            for (int h = 1; h <= 12; ++h) x += std::sin(h * phase) / h;
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            s[i] = static_cast<int16_t>(std::lround(std::clamp(6000 * env * x + noise(rng), -32768.0, 32767.0)));
        }
        return s;
    }();
    return v;
}

const std::vector<uint8_t>& Encoded() {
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

AVCodecContext* OpenCodec(bool encoder) {
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name("g726") : avcodec_find_decoder_by_name("g726");
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = 16000;
    ctx->bits_per_coded_sample = 2;
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, codec, nullptr) != 0) avcodec_free_context(&ctx);
    return ctx;
}

void BM_ffmpeg_g726_encode(benchmark::State& state) {
    AVCodecContext* ctx = OpenCodec(true);
    if (!ctx) {
        state.SkipWithError("libavcodec has no g726 encoder");
        return;
    }
    const std::vector<int16_t>& pcm = Samples();
    const int step = ctx->frame_size > 0 ? ctx->frame_size : 4096;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        for (int pos = 0; pos + step <= kSamples; pos += step) {
            frame->nb_samples = step;
            frame->format = AV_SAMPLE_FMT_S16;
            frame->sample_rate = 8000;
            av_channel_layout_default(&frame->ch_layout, 1);
            av_frame_get_buffer(frame, 0);
            std::memcpy(frame->data[0], pcm.data() + pos, step * 2);
            avcodec_send_frame(ctx, frame);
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
    AVCodecContext* ctx = OpenCodec(false);
    if (!ctx) {
        state.SkipWithError("libavcodec has no g726 decoder");
        return;
    }
    const std::vector<uint8_t>& in = Encoded();
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k) {
            av_new_packet(pkt, G726_BLOCK_CODE_BYTES);
            std::memcpy(pkt->data, in.data() + k * G726_BLOCK_CODE_BYTES, G726_BLOCK_CODE_BYTES);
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
    ima_adpcm_init(&s, 0, 0);
    for (auto _ : state) {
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
    ima_adpcm_encode(&s, reinterpret_cast<const char*>(Samples().data()), kSamples * 2, codes.data());
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        ima_adpcm_init(&s, 0, 0);
        for (int pos = 0; pos + 160 <= kSamples / 2; pos += 160)
            ima_adpcm_decode(&s, codes.data() + pos, 160, reinterpret_cast<char*>(out.data() + 2 * pos));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_g726_Encode);
BENCHMARK(BM_ffmpeg_g726_encode);
BENCHMARK(BM_g726_Decode);
BENCHMARK(BM_ffmpeg_g726_decode);
BENCHMARK(BM_ima_adpcm_encode);
BENCHMARK(BM_ima_adpcm_decode);

// Console output as usual, plus samples per second kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && !r.error_occurred) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* ref, const char* what) {
        const auto a = reporter.rate.find(ours), b = reporter.rate.find(ref);
        if (a == reporter.rate.end() || b == reporter.rate.end() || b->second <= 0) return;
        std::printf("%s: %.2f Msamples/s against libavcodec g726 %.2f Msamples/s, ratio %.2f\n", what,
                    a->second / 1e6, b->second / 1e6, a->second / b->second);
    };
    ratio("BM_g726_Encode", "BM_ffmpeg_g726_encode", "g726_Encode");
    ratio("BM_g726_Decode", "BM_ffmpeg_g726_decode", "g726_Decode");
    ratio("BM_ima_adpcm_encode", "BM_ffmpeg_g726_encode", "ima_adpcm_encode (vs g726 encode)");
    ratio("BM_ima_adpcm_decode", "BM_ffmpeg_g726_decode", "ima_adpcm_decode (vs g726 decode)");
    benchmark::Shutdown();
    return 0;
}
