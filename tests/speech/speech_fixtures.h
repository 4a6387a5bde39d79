// Signals and reference data for the speech codec tests, made at run time by Debian's tools
// (espeak-ng and sox for speech, python3's audioop for G.711) in a temporary directory.
#ifndef KESTROVA_TESTS_SPEECH_FIXTURES_H
#define KESTROVA_TESTS_SPEECH_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace speech_test {

// A temporary directory removed at exit.
const std::string& TempDir();

// Runs a shell command; true when it exits 0.
bool Run(const std::string& command);

std::vector<uint8_t> ReadFile(const std::string& path);

// A spoken English sentence, 8000 samples per second, 16-bit mono; empty if the tools failed.
const std::vector<int16_t>& Speech();

// Synthetic signals of n samples.
std::vector<int16_t> Sine(int n, double hz, double amplitude);
std::vector<int16_t> Square(int n, int period, int amplitude);
std::vector<int16_t> Noise(int n, int amplitude, uint32_t seed);
std::vector<int16_t> Chirp(int n, double from_hz, double to_hz, double amplitude);

// Signal-to-noise ratio in dB of decoded against original (equal lengths), skipping the first
// `skip` samples.
double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded, size_t skip = 0);

}  // namespace speech_test

#endif
