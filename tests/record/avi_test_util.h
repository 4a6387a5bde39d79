// Helpers for the AVI tests: temp dirs, running ffmpeg/ffprobe, real H.264 and JPEG frames made by
// ffmpeg at test time, and a writer loop shaped like the local recorder's.
#pragma once

#include "support/files.h"
#include <kestrova/gmavi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace avitest {

using Bytes = std::vector<uint8_t>;

// One encoded video frame; splitAccessUnits marks it key when it holds an IDR slice (NAL type 5),
// and makeMedia marks every JPEG as key.
struct Frame {
    Bytes data;
    bool key = false;
};

inline Bytes readFile(const std::string& path) { return ReadBinaryFile(path); }

// An empty vector produces an empty file with the fwrite skipped. A failed ASSERT here returns
// only from this helper, so the calling test keeps running.
inline void writeFile(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!b.empty()) {
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    }
    std::fclose(f);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Copies in host byte order, so little-endian AVI fields read correctly only on a little-endian
// host. Reads that would pass the end return 0 rather than touching memory, e.g. at = size - 3
// gives 0.
inline uint32_t le32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
// No bounds check; the caller must make sure at + 4 <= b.size(), as the patch test asserts before
// calling it.
inline void setLe32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Returns the four bytes as text, or an empty string when fewer than four bytes remain.
inline std::string tag(const Bytes& b, size_t at) {
    return at + 4 <= b.size() ? std::string(reinterpret_cast<const char*>(b.data() + at), 4) : "";
}

// Runs a shell command; returns its exit status, its standard output (and error) in *out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
    // The appended 2>&1 makes *out hold stderr as well as stdout, so ffmpeg's error text shows up
    // in failure messages.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    // -1 covers both a failed popen and a child that did not exit normally, e.g. one killed by a
    // signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Owns a fresh directory made by mkdtemp and removes it with rm -rf when destroyed. If mkdtemp
// fails, the path is empty and nothing is removed. operator/ joins a name onto the path.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/kestrova-avi-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir() {
        if (!path_.empty()) run("rm -rf '" + path_ + "'");
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ffprobe's view of a file as key=value pairs: "v.codec_name", "a.sample_rate", ...
inline std::map<std::string, std::string> probe(const std::string& file) {
    // With -of flat=s=_, ffprobe prints lines like streams_stream_1_sample_rate="8000" and
    // format_duration="2.000000". The first pass collects them all in raw; the second renames the
    // stream fields by stream type.
    std::string out;
    run("ffprobe -v error -count_frames -show_entries "
        "stream=codec_type,codec_name,codec_tag_string,width,height,r_frame_rate,nb_frames,"
        "nb_read_frames,sample_rate,channels,duration:format=duration -of flat=s=_ '" + file + "'",
        &out);
    std::map<std::string, std::string> kv;
    std::map<std::string, std::string> raw;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // Strips the surrounding quotes: "h264" in quotes becomes h264. Only the first character
        // is checked before both ends are cut.
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        raw[k] = v;
    }
    if (raw.count("format_duration")) kv["f.duration"] = raw["format_duration"];
    for (auto& [k, v] : raw) {
        // streams_stream_N_field -> <type>.field
        const std::string pre = "streams_stream_";
        // Keys that are not stream fields are skipped. For stream N, the type is looked up from
        // raw so that line order does not matter. Example: streams_stream_1_sample_rate with
        // stream 1's codec_type audio becomes a.sample_rate.
        if (k.compare(0, pre.size(), pre) != 0) continue;
        auto us = k.find('_', pre.size());
        std::string n = k.substr(pre.size(), us - pre.size());
        std::string type = raw[pre + n + "_codec_type"];
        kv[(type == "video" ? "v." : type == "audio" ? "a." : type + ".") + k.substr(us + 1)] = v;
    }
    return kv;
}

// Key flags of the video packets as ffprobe reads them from the file's index.
inline std::vector<bool> probeKeyFlags(const std::string& file) {
    std::string out;
    // csv=p=0 prints one line per packet with a flags string such as K__ or ___, so a leading K
    // marks a key packet.
    run("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + file + "'", &out);
    std::vector<bool> keys;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) keys.push_back(line[0] == 'K');
    return keys;
}

// Splits an H.264 elementary stream into access units at start codes.
inline std::vector<Frame> splitAccessUnits(const Bytes& s) {
    struct Nal {
        size_t start;  // first byte of the start code (a leading zero byte included)
        int type;
        bool firstSlice;
    };
    std::vector<Nal> nals;
    // The loop stops while s[i+3], the NAL header byte, still exists. After a match, i moves past
    // the 00 00 01 so it is not matched again.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A four-byte start code (00 00 00 01) is counted from its leading zero. That keeps
            // the zero with the NAL it introduces, not at the tail of the previous unit.
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            int type = s[i + 3] & 0x1f;
            // first_mb_in_slice is the slice header's first Exp-Golomb field, and a value of 0
            // codes as a single 1 bit. A set top bit therefore means the slice is the first of its
            // picture.
            bool first = i + 4 < s.size() && (s[i + 4] & 0x80);
            nals.push_back({start, type, first});
            i += 2;
        }
    }
    std::vector<Frame> aus;
    size_t auStart = 0;
    bool haveVcl = false, key = false;
    // A unit ends only once it holds a slice. The next SEI, SPS, PPS, delimiter or first slice
    // then starts a new one, so leading parameter sets stay with the slice after them. Example:
    // SPS PPS IDR slice: the SPS does not cut, the IDR sets key, and the next first slice pushes
    // one key unit.
    for (size_t k = 0; k < nals.size(); ++k) {
        const Nal& n = nals[k];
        bool vcl = n.type == 1 || n.type == 5;
        bool starts = (n.type == 6 || n.type == 7 || n.type == 8 || n.type == 9) || (vcl && n.firstSlice);
        if (haveVcl && starts) {
            aus.push_back({Bytes(s.begin() + auStart, s.begin() + n.start), key});
            auStart = n.start;
            haveVcl = key = false;
        }
        if (vcl) haveVcl = true;
        if (n.type == 5) key = true;
    }
    // The last unit is kept only if it has a slice, so a stream without slices gives an empty
    // vector.
    if (haveVcl) aus.push_back({Bytes(s.begin() + auStart, s.end()), key});
    return aus;
}

struct Media {
    std::vector<Frame> h264;
    std::vector<Frame> mjpeg;
    Bytes pcm;  // 8 kHz 16-bit mono
    int width = 320, height = 240, fps = 25;
};

// Real frames from libx264 and the MJPEG encoder, and a sine tone, made into dir.
inline Media makeMedia(const std::string& dir, int seconds = 2, int keyint = 12) {
    Media m;
    std::string out;
    std::string dur = std::to_string(seconds);
    int rc = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " + dur +
                     " -c:v libx264 -preset ultrafast -bf 0 -x264-params keyint=" + std::to_string(keyint) +
                     ":min-keyint=" + std::to_string(keyint) + ":scenecut=0 -f h264 '" + dir + "/v.h264'",
                 &out);
    EXPECT_EQ(rc, 0) << out;
    m.h264 = splitAccessUnits(readFile(dir + "/v.h264"));
    rc = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " + dur +
                 " -c:v mjpeg -q:v 5 -f image2 '" + dir + "/j%04d.jpg'",
             &out);
    EXPECT_EQ(rc, 0) << out;
    // image2 numbers files from 1; the loop stops at the first missing number.
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/j%04d.jpg", i);
        if (!exists(dir + name)) break;
        m.mjpeg.push_back({readFile(dir + name), true});
    }
    rc = run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + dur +
                 " -ac 1 -f s16le '" + dir + "/a.pcm'",
             &out);
    EXPECT_EQ(rc, 0) << out;
    // 2 s × 8000 samples × 2 bytes = 32000 bytes.
    m.pcm = readFile(dir + "/a.pcm");
    return m;
}

struct WriteResult {
    int videoWritten = 0;  // video chunks the library accepted
    int audioWritten = 0;
    // Stays 0 when every write succeeded.
    int firstError = 0;    // first negative result of a chunk write
    int closeResult = 0;
};

// Writes frames the way the local recorder does: main and stream headers rewritten after every
// frame, one 640-byte sound block (40 ms) after each video frame. onFrame(i) runs after frame i;
// returning false stops early. Stops at the first failed chunk write.
inline WriteResult record(const std::string& path, const std::vector<Frame>& video, const Bytes& pcm,
                          const char* handler, int width, int height, int fps, int frames = -1,
                          const std::function<bool(int)>& onFrame = nullptr, int limit = 268435456) {
    // Headers are set once before any data. Then each frame writes a video chunk, bumps and
    // rewrites the main and video headers, and does the same for an audio block. frames beyond
    // video.size() wrap with i % video.size(), so video must not be empty.
    WriteResult r;
    if (frames < 0) frames = static_cast<int>(video.size());
    tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_CREATE, 0);
    EXPECT_NE(h, nullptr) << path;
    if (!h) return r;
    tagAviMainHeader mh;
    tagAviStreamHeader vh, ah;
    GmAviStreamFormatTag vf, af;
    GMAVIFillAviMainHeaderValues(&mh, width, height, fps, 4194304, 0);
    GMAVIFillVideoStreamHeaderValues(&vh, &vf, handler, width, height, fps, 0, 0);
    GMAVIFillAudioStreamHeaderValues(&ah, &af, "PCM ", 1, 8000, 128000, 0);
    int vid = 0, aid = 0;
    EXPECT_EQ(GMAVISetAviMainHeader(h, &mh), 0);
    EXPECT_EQ(GMAVISetStreamHeader(h, &vh, &vf, &vid), 0);
    EXPECT_EQ(GMAVISetStreamHeader(h, &ah, &af, &aid), 0);
    // 640 bytes = 320 samples = 40 ms at 8 kHz, one frame period at 25 fps.
    const size_t block = 640;
    size_t apos = 0;
    for (int i = 0; i < frames; ++i) {
        const Frame& f = video[i % video.size()];
        int rc = GMAVISetStreamDataAndIndex(h, vid, reinterpret_cast<const char*>(f.data.data()),
                                            static_cast<int>(f.data.size()), f.key, nullptr, 0, limit);
        if (rc < 0) {
            r.firstError = rc;
            break;
        }
        ++r.videoWritten;
        ++mh.dwTotalFrames;
        GMAVISetAviMainHeader(h, &mh);
        ++vh.dwLength;
        // The literal 0 here and 1 below follow the order in which the video and audio headers
        // were set above.
        GMAVIUpdateStreamHeader(h, 0, &vh, &vf);
        if (!pcm.empty()) {
            // Restarts the tone when less than a full block is left; 32000 bytes is exactly 50
            // blocks, so block 51 starts again at 0.
            if (apos + block > pcm.size()) apos = 0;
            rc = GMAVISetStreamDataAndIndex(h, aid, reinterpret_cast<const char*>(pcm.data() + apos),
                                            static_cast<int>(block), 0, nullptr, 0, limit);
            if (rc < 0) {
                r.firstError = rc;
                break;
            }
            apos += block;
            ++r.audioWritten;
            // The audio length counts samples: 320 per 640-byte block.
            ah.dwLength += static_cast<int32_t>(block / 2);
            GMAVIUpdateStreamHeader(h, 1, &ah, &af);
        }
        if (onFrame && !onFrame(i)) break;
    }
    // Close runs after an error or an early stop too, and its result is kept apart from
    // firstError.
    r.closeResult = GMAVIClose(h);
    return r;
}

// Repeats frames the way record wraps them, giving the bytes that a count-frame recording should
// hold.
inline Bytes concat(const std::vector<Frame>& frames, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const Bytes& d = frames[i % frames.size()].data;
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

}  // namespace avitest
