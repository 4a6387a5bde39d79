// Fixtures for the decoder suites: streams made by ffmpeg/libx264 into a per-process temporary
// folder, reference pictures from ffmpeg's own decode and conversion, and small helpers.
#ifndef KESTROVA_TESTS_DECODER_FIXTURES_H
#define KESTROVA_TESTS_DECODER_FIXTURES_H

#include <kestrova/vldecoder.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dectest {

using Bytes = std::vector<uint8_t>;

// Per-process temporary folder, removed at exit.
const std::string& TempDir();
// Runs a shell command; true when it exited 0.
bool Shell(const std::string& command);
Bytes ReadFile(const std::string& path);

struct H264Spec {
    const char* name;
    int width, height;
    const char* profile;   // x264 profile
    const char* pixFmt;    // encoder input format
    int gop;               // key frame interval (a parameter set starts each)
    int bframes;
    const char* x264Params;  // extra -x264-params, or ""
    const char* extra;       // extra encoder options, or ""
    int frames;
};

inline void PrintTo(const H264Spec& s, std::ostream* os) { *os << s.name; }

// Makes (once per process) the elementary stream for spec and returns its path.
std::string MakeH264(const H264Spec& spec);
// The stream cut into access units, one per camera frame.
std::vector<Bytes> SplitAccessUnits(const Bytes& stream);
// Baseline JPEG pictures made by ffmpeg's MJPEG encoder (once per process); returns their paths.
std::vector<std::string> MakeJpegs(const std::string& name, int width, int height, const char* pixFmt, int count);
// A JPEG made with libjpeg (any size, baseline or progressive), 4:2:0.
Bytes MakeLibjpeg(int width, int height, bool progressive);

// ffprobe's width and height of a file's first video stream.
std::pair<int, int> ProbeSize(const std::string& path);
// ffmpeg's own decode of path converted to packed YUYV with fast bilinear, one entry per picture.
std::vector<Bytes> ReferencePictures(const std::string& path, int width, int height);

// PSNR in dB over all bytes (infinity when equal).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

// Records what the size callback reported.
struct SizeLog {
    struct Entry {
        int width, height, size;
        const void* frame;
        int picturesBefore;  // pictures returned before this callback
    };
    std::vector<Entry> calls;
    int pictures = 0;
    const void* lastPointer = nullptr;
    static void Callback(int id, void* frame, void* user);
};

// Owns one decoder handle registered for a type with a SizeLog.
class Decoder {
public:
    explicit Decoder(int type);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // One frame through VL_GetYUV420Data; counts returned pictures.
    const uint8_t* Feed(const Bytes& frame);
    const uint8_t* Feed(const uint8_t* data, int length);
    VL_DECODER_HANDLE handle() const { return m_handle; }
    SizeLog log;
    const DECODE_FRAME* current() const { return static_cast<const DECODE_FRAME*>(log.lastPointer); }

private:
    VL_DECODER_HANDLE m_handle;
};

}  // namespace dectest

#endif
