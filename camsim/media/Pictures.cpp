/*
 * Builds a four-quadrant test picture as raw planar YUV 4:2:0 and has the ffmpeg command line
 * encode it as H.264 or JPEG, or decode an encoded picture back to RGB24. Every exchange with
 * ffmpeg goes through files under workDir: writeFile puts the input down, run starts ffmpeg
 * through the shell and reports only its exit status, and ReadWholeFile collects the output. File
 * names depend only on the picture size, so calls with the same size and workDir overwrite each
 * other's files.
 */
#include "Pictures.h"

#include "MediaRole.h"

#include <cstdio>
#include <cstdlib>

namespace camsim {

namespace {

// True only when every byte was written and fclose also succeeded, so an error that appears only
// when the buffer is flushed on close still fails.
bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Output is discarded, so only the exit status tells success: true when the shell reports 0.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One planar 4:2:0 picture of the four quadrants.
std::string quadrantYuv(int width, int height) {
    const QuadrantColour* q = QuadrantColours();
    // The Y plane holds width*height bytes, and each chroma plane holds
    // ceil(width/2)*ceil(height/2) bytes; for 5x3 that is 15 + 6 + 6 = 27 bytes.
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::string yuv(static_cast<size_t>(width * height + 2 * cw * ch), '\0');
    auto quadrant = [&](int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) yuv[static_cast<size_t>(y * width + x)] = static_cast<char>(q[quadrant(x, y, width, height)].y);
    size_t cb = static_cast<size_t>(width * height), cr = cb + static_cast<size_t>(cw * ch);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // Each chroma sample takes the quadrant of the luma pixel at twice its position; with
            // width 5, chroma column 1 maps to luma column 2, which is not below 5/2 = 2 and so
            // falls on the right.
            int k = quadrant(2 * x, 2 * y, width, height);
            yuv[cb + static_cast<size_t>(y * cw + x)] = static_cast<char>(q[k].cb);
            yuv[cr + static_cast<size_t>(y * cw + x)] = static_cast<char>(q[k].cr);
        }
    return yuv;
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

const QuadrantColour* QuadrantColours() {
    // Studio-range BT.601 values of pure colours.
    static const QuadrantColour q[4] = {
        {81, 90, 240, {255, 0, 0}},     // red
        {145, 54, 34, {0, 255, 0}},     // green
        {41, 240, 110, {0, 0, 255}},    // blue
        {235, 128, 128, {255, 255, 255}},  // white
    };
    return q;
}

std::vector<std::string> QuadrantH264(int width, int height, int frames, const std::string& workDir) {
    std::string one = quadrantYuv(width, height), all;
    for (int i = 0; i < frames; ++i) all += one;
    std::string in = workDir + "/quad_" + sizeText(width, height) + ".yuv";
    std::string out = workDir + "/quad_" + sizeText(width, height) + ".h264";
    if (!writeFile(in, all)) return {};
    // The flags -g 25 and -bf 0 give a key picture every 25 frames and no B-frames, and
    // repeat-headers=1 makes x264 repeat the parameter sets before each key picture.
    if (!run("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + sizeText(width, height) +
             " -r 25 -i " + in + " -c:v libx264 -preset ultrafast -threads 1 -g 25 -bf 0"
             " -x264-params repeat-headers=1 -pix_fmt yuv420p -f h264 " + out))
        return {};
    return SplitAccessUnits(ReadWholeFile(out));
}

std::string QuadrantJpeg(int width, int height, const std::string& workDir) {
    std::string in = workDir + "/quad_" + sizeText(width, height) + ".yuv";
    std::string out = workDir + "/quad_" + sizeText(width, height) + ".jpg";
    if (!writeFile(in, quadrantYuv(width, height))) return {};
    if (!run("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + sizeText(width, height) +
             " -i " + in + " -frames:v 1 -c:v mjpeg -q:v 2 -strict -1 -pix_fmt yuv420p -f mjpeg " + out))
        return {};
    return ReadWholeFile(out);
}

bool FfmpegDecodeFirst(const std::string& encoded, bool jpeg, int width, int height, const std::string& workDir,
                       std::vector<uint8_t>* rgb) {
    std::string in = workDir + (jpeg ? "/first.jpg" : "/first.h264");
    std::string out = workDir + "/first.rgb";
    if (!writeFile(in, encoded)) return false;
    if (!run(std::string("ffmpeg -hide_banner -loglevel error -y -threads 1 ") + (jpeg ? "-f mjpeg " : "-f h264 ") +
             "-i " + in + " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + out))
        return false;
    std::string bytes = ReadWholeFile(out);
    // The output must be exactly width*height*3 bytes, 9216 for 64x48; any other size, a missing
    // file included, gives false and leaves rgb untouched.
    if (bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) return false;
    rgb->assign(bytes.begin(), bytes.end());
    return true;
}

std::string ReadWholeFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    // A missing file and an empty file both give an empty string.
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace camsim
