// Framing throughput with 1000-byte chunks (what RecvData hands over), side by side with a plain
// memcpy of the same bytes in the same chunks: the ratio of the two is the figure.
#include "../common/ratio.h"
#include "support/vlra_test_channel.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// A stream of messages shaped like a live camera's: mostly large video frames, some small ones.
std::string makeStream(size_t payload) {
    std::string s;
    while (s.size() < (8u << 20)) s += VlraBytes(int(s.size() & 0xff), std::string(payload, 'v'));
    return s;
}

void feedChunks(benchmark::State& state, const std::string& stream, bool frame) {
    VlraTestChannel ch(nullptr, /*keep=*/false);
    std::vector<char> sink(1000);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, stream.size() - at);
            if (frame) {
                ch.ParseData(stream.data() + at, int(n));
            } else {
                std::memcpy(sink.data(), stream.data() + at, n);
                benchmark::DoNotOptimize(sink.data());
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void BM_Framing(benchmark::State& state) {
    feedChunks(state, makeStream(size_t(state.range(0))), true);
}
void BM_Memcpy(benchmark::State& state) { feedChunks(state, makeStream(size_t(state.range(0))), false); }

BENCHMARK(BM_Framing)->Arg(100)->Arg(20000)->Arg(200000);
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(20000)->Arg(200000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"100", "20000", "200000"}) {
        std::string what = std::string("framing, ") + size + "-byte messages";
        reporter.print(std::string("BM_Framing/") + size, std::string("BM_Memcpy/") + size, what.c_str(), 1e9, "GB/s");
    }
    benchmark::Shutdown();
    return 0;
}
