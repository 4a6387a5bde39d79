/*
 * Builds decoder test inputs and checks: H.264 streams and JPEG sequences made by running ffmpeg,
 * single JPEGs made with libjpeg in memory, all kept in one temporary folder per process.
 * Generated files are remembered by name in a map guarded by a mutex, so asking twice for the same
 * name reuses the first file. SplitAccessUnits cuts an Annex B stream into the pieces fed to the
 * decoder, while ReferencePictures and Psnr give the expected pictures and the score used to
 * compare against them. Decoder wraps one decoder handle whose callback fills a SizeLog.
 */
#include "support/files.h"
#include "decoder_fixtures.h"

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace dectest {

namespace {

// mkdtemp replaces the six X characters in place and creates the folder; the destructor removes
// the whole tree with rm -rf.
struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/kestrova-decoder-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Guards gStreams, which maps a stream name to its file path (H.264) or file-name pattern (JPEG);
// both makers share it, so a name must not be reused across them.
std::mutex gMade;
std::map<std::string, std::string> gStreams;

}  // namespace

// The function-local static is created on the first call, once even across threads, and destroyed
// at program exit, which removes the folder.
const std::string& TempDir() {
    static TempFolder folder;
    return folder.path;
}

// True only when the command exits with status 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

Bytes ReadFile(const std::string& path) { return ReadBinaryFile(path); }

// The cache key is only s.name: a second spec with the same name but other settings gets the first
// file back.
std::string MakeH264(const H264Spec& s) {
    std::lock_guard<std::mutex> lock(gMade);
    auto it = gStreams.find(s.name);
    if (it != gStreams.end()) return it->second;
    std::string path = TempDir() + "/" + s.name + ".h264";
    char cmd[1024];
    // -g and -keyint_min both take gop and scene-cut detection is off, so key frames fall exactly
    // every gop frames; -x264-params and its quotes are emitted only when x264Params is non-empty.
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d -pix_fmt %s "
                  "-c:v libx264 -preset veryfast -profile:v %s -g %d -keyint_min %d -sc_threshold 0 -bf %d %s%s%s "
                  "%s -f h264 '%s'",
                  s.width, s.height, s.frames, s.pixFmt, s.profile, s.gop, s.gop, s.bframes,
                  *s.x264Params ? "-x264-params '" : "", s.x264Params, *s.x264Params ? "'" : "", s.extra,
                  path.c_str());
    // On failure the exception leaves before the map is updated, so the next call tries again.
    if (!Shell(cmd)) throw std::runtime_error(std::string("ffmpeg failed: ") + cmd);
    gStreams[s.name] = path;
    return path;
}

std::vector<Bytes> SplitAccessUnits(const Bytes& b) {
    // NAL unit starts (position of the start code) and header positions.
    std::vector<std::pair<size_t, size_t>> nals;
    // A 00 00 01 start code preceded by another zero is taken as the four-byte form, so the unit
    // boundary includes that zero; i skips past the code.
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(start, i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    size_t unitStart = 0;
    bool haveSlice = false;
    for (size_t n = 0; n < nals.size(); ++n) {
        size_t hdr = nals[n].second;
        // A start code at the very end has no header byte and ends the scan.
        if (hdr >= b.size()) break;
        int type = b[hdr] & 0x1F;
        bool vcl = type >= 1 && type <= 5;
        // first_mb_in_slice is the first Exp-Golomb field of the slice header, and a leading 1 bit
        // means it is 0, i.e. the slice opens a new picture.
        bool firstSlice = vcl && hdr + 1 < b.size() && (b[hdr + 1] & 0x80);
        // A new unit starts only after a slice was seen, at SEI, SPS, PPS or AUD (types 6-9) or at
        // a picture's first slice; e.g. SPS, PPS, IDR slice, P slice splits into [SPS PPS IDR] and
        // [P...].
        bool starts = haveSlice && ((type >= 6 && type <= 9) || firstSlice);
        if (starts) {
            units.emplace_back(b.begin() + long(unitStart), b.begin() + long(nals[n].first));
            unitStart = nals[n].first;
            haveSlice = false;
        }
        if (vcl) haveSlice = true;
    }
    // Whatever follows the last cut, including a stream with no start codes at all, becomes the
    // final unit.
    if (unitStart < b.size()) units.emplace_back(b.begin() + long(unitStart), b.end());
    return units;
}

// The image2 muxer numbers files from 1, so %02d yields -01.jpg onward; only the first call for a
// name runs ffmpeg, and later calls with a larger count return paths that may not exist.
std::vector<std::string> MakeJpegs(const std::string& name, int width, int height, const char* pixFmt, int count) {
    std::string pattern = TempDir() + "/" + name + "-%02d.jpg";
    {
        std::lock_guard<std::mutex> lock(gMade);
        if (!gStreams.count(name)) {
            char cmd[1024];
            std::snprintf(cmd, sizeof cmd,
                          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d "
                          "-pix_fmt %s -c:v mjpeg -q:v 4 -f image2 '%s'",
                          width, height, count, pixFmt, pattern.c_str());
            if (!Shell(cmd)) throw std::runtime_error(std::string("ffmpeg failed: ") + cmd);
            gStreams[name] = pattern;
        }
    }
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) {
        char p[512];
        std::snprintf(p, sizeof p, pattern.c_str(), i);
        paths.push_back(p);
    }
    return paths;
}

Bytes MakeLibjpeg(int width, int height, bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    // jpeg_mem_dest allocates the output buffer with malloc, hence the std::free after copying it
    // out.
    jpeg_mem_dest(&c, &mem, &memSize);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(width) * 3);
    // Each row is a gradient: red follows x, green follows the row, blue follows their sum wrapped
    // at 256.
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width; ++x) {
            row[size_t(x) * 3] = uint8_t(x * 255 / width);
            row[size_t(x) * 3 + 1] = uint8_t(c.next_scanline * 255 / c.image_height);
            row[size_t(x) * 3 + 2] = uint8_t((x + c.next_scanline) & 0xFF);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(mem, mem + memSize);
    std::free(mem);
    return out;
}

std::pair<int, int> ProbeSize(const std::string& path) {
    std::string out = TempDir() + "/probe.txt";
    // The size lands in one shared probe.txt as "width,height"; any failure yields {0, 0}.
    std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path +
                      "' > '" + out + "'";
    if (!Shell(cmd)) return {0, 0};
    Bytes text = ReadFile(out);
    // Appending a zero terminates the text for sscanf.
    text.push_back(0);
    int w = 0, h = 0;
    std::sscanf(reinterpret_cast<const char*>(text.data()), "%d,%d", &w, &h);
    return {w, h};
}

std::vector<Bytes> ReferencePictures(const std::string& path, int width, int height) {
    std::string out = path + ".yuyv";
    std::string cmd = "ffmpeg -nostdin -v error -y -i '" + path +
                      "' -fps_mode passthrough -f rawvideo -pix_fmt yuyv422 -sws_flags fast_bilinear '" + out + "'";
    std::vector<Bytes> pictures;
    if (!Shell(cmd)) return pictures;
    Bytes all = ReadFile(out);
    // YUYV stores two bytes per pixel with width rounded up to even: 5x2 gives 3 * 4 * 2 = 24
    // bytes; a trailing partial picture is dropped and a zero size yields no pictures.
    size_t size = size_t((width + 1) / 2) * 4 * size_t(height);
    for (size_t off = 0; size && off + size <= all.size(); off += size)
        pictures.emplace_back(all.begin() + long(off), all.begin() + long(off + size));
    return pictures;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical buffers give infinity; otherwise e.g. every byte off by one gives MSE 1 and 10 *
    // log10(65025) ≈ 48.1 dB.
    if (sum == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

void SizeLog::Callback(int id, void* frame, void* user) {
    auto* log = static_cast<SizeLog*>(user);
    auto* f = static_cast<const DECODE_FRAME*>(frame);
    // Only id 0 with a frame is logged; the entry keeps the picture count as it stands at the
    // call.
    if (id != 0 || !f) return;
    log->calls.push_back({f->width, f->height, f->size, f->frame, log->pictures});
    log->lastPointer = frame;
}

Decoder::Decoder(int type) : m_handle(VL_Create_Decoder()) {
    VL_Register_Decoder(m_handle, type, &SizeLog::Callback, &log);
}

Decoder::~Decoder() { VL_Release_Decoder(m_handle); }

const uint8_t* Decoder::Feed(const Bytes& frame) { return Feed(frame.data(), int(frame.size())); }

// The picture count grows only when a non-null picture comes back.
const uint8_t* Decoder::Feed(const uint8_t* data, int length) {
    const uint8_t* picture = VL_GetYUV420Data(m_handle, reinterpret_cast<const char*>(data), length);
    if (picture) ++log.pictures;
    return picture;
}

}  // namespace dectest
