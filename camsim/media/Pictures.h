// Pictures whose colours can be checked by pixel: four quadrants of known colours (top left red,
// top right green, bottom left blue, bottom right white), encoded at test time by ffmpeg as H.264
// access units or JPEG pictures, and ffmpeg's own decode of them for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The quadrant colours as studio-range BT.601 YCbCr (what the encoder is given) and as the RGB they
// stand for.
struct QuadrantColour {
    uint8_t y, cb, cr;
    Rgb rgb;
};
const QuadrantColour* QuadrantColours();  // 4: top left, top right, bottom left, bottom right

// H.264 access units of `frames` pictures (key every 25, parameter sets before each key), or empty
// when ffmpeg fails. workDir must exist.
std::vector<std::string> QuadrantH264(int width, int height, int frames, const std::string& workDir);
// One JPEG picture, or empty.
std::string QuadrantJpeg(int width, int height, const std::string& workDir);

// ffmpeg's decode of the first picture of an H.264 stream or a JPEG, as RGB24 rows from the top;
// false when ffmpeg fails.
bool FfmpegDecodeFirst(const std::string& encoded, bool jpeg, int width, int height, const std::string& workDir,
                       std::vector<uint8_t>* rgb);

// The bytes of a file, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace camsim
