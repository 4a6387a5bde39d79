/*
 * Builds the signals for the speech codec tests: a spoken sentence made once by espeak-ng and sox,
 * synthetic sine, square, noise and chirp signals at 8000 samples per second, and a
 * signal-to-noise measure. TempDir and Speech cache their results in function statics, so the
 * directory is made and the tools run at most once per process.
 */
#include "speech_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace speech_test {

const std::string& TempDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kestrova-speech-XXXXXX";
        const char* d = mkdtemp(tmpl);
        std::string path = d ? d : "/tmp";
        // A static, because the captureless lambda given to atexit cannot capture path; removal is
        // registered only when mkdtemp succeeded, so the /tmp fallback is never deleted.
        static std::string to_remove;
        to_remove = path;
        if (d) std::atexit([] { std::system(("rm -rf '" + to_remove + "'").c_str()); });
        return path;
    }();
    return dir;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::vector<int16_t>& Speech() {
    static const std::vector<int16_t> samples = [] {
        const std::string wav = TempDir() + "/speech.wav";
        const std::string raw = TempDir() + "/speech.raw";
        std::vector<int16_t> out;
        const std::string cmd =
            "espeak-ng -v en -s 150 -w '" + wav +
            "' 'The quick brown fox jumps over the lazy dog, then the camera speaks again.' "
            ">/dev/null 2>&1 && sox '" + wav + "' -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" +
            raw + "' >/dev/null 2>&1";
        // If either tool fails the vector stays empty, which the speech test's size assertion then
        // reports.
        if (!Run(cmd)) return out;
        const std::vector<uint8_t> bytes = ReadFile(raw);
        // An odd trailing byte is dropped by the division.
        out.resize(bytes.size() / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
        return out;
    }();
    return samples;
}

std::vector<int16_t> Sine(int n, double hz, double amplitude) {
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000.0)));
    return v;
}

std::vector<int16_t> Square(int n, int period, int amplitude) {
    std::vector<int16_t> v(n);
    // The low half is -amplitude - 1, so amplitude 32767 gives 32767 and -32768; period 10 gives
    // five samples of each.
    for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i % period) < period / 2 ? amplitude : -amplitude - 1);
    return v;
}

std::vector<int16_t> Noise(int n, int amplitude, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude - 1, amplitude);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = static_cast<int16_t>(dist(rng));
    return v;
}

std::vector<int16_t> Chirp(int n, double from_hz, double to_hz, double amplitude) {
    std::vector<int16_t> v(n);
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        // Frequency rises linearly with i, and phase is accumulated so the wave stays continuous;
        // for n = 320 from 100 to 3500 Hz, sample 160 runs at 1800 Hz.
        const double hz = from_hz + (to_hz - from_hz) * i / n;
        phase += 2 * M_PI * hz / 8000.0;
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    }
    return v;
}

double SnrDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t skip) {
    double sig = 0, err = 0;
    for (size_t i = skip; i < a.size() && i < b.size(); ++i) {
        sig += double(a[i]) * a[i];
        const double e = double(a[i]) - b[i];
        err += e * e;
    }
    // Identical signals return 200 rather than dividing by zero; only the overlapping length of
    // the two vectors is compared.
    if (err == 0) return 200;
    return 10 * std::log10(sig / err);
}

}  // namespace speech_test
