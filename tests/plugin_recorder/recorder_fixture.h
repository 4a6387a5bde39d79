// Helpers for the recorder suites: a recorder with its reports and indicator calls logged, fixed
// or stepped clocks, real H.264/JPEG/PCM made by ffmpeg, small tmpfs mounts, and ffprobe readings.
#pragma once

#include "media/Recorder.h"
#include "record/avi_test_util.h"

#include <kestrova/vlnet.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rectest {

using kestrova::plugin::Recorder;
using avitest::Bytes;
using avitest::Frame;

// 2 March 2014, 14:05:09 local time.
inline std::tm fixedTime(int year = 2014, int mon = 3, int day = 2, int h = 14, int m = 5, int s = 9) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return t;
}

// A recorder whose reports and indicator switches are logged, with a fixed local time and a
// monotonic clock that the test moves.
class Harness {
public:
    Harness()
        : rec([this](uint32_t m, int64_t a, int64_t b) {
                  std::lock_guard<std::mutex> lk(mu);
                  msgs.push_back(m);
                  if (a != 0 || b != 0) badParams = true;
              },
              [this](bool on) {
                  std::lock_guard<std::mutex> lk(mu);
                  indicator.push_back(on);
              }) {
        rec.setClocks([this] { return localTime; }, [this] { return mono.load(); });
    }
    std::vector<uint32_t> messages() {
        std::lock_guard<std::mutex> lk(mu);
        return msgs;
    }
    std::vector<bool> indicators() {
        std::lock_guard<std::mutex> lk(mu);
        return indicator;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mu);
        msgs.clear();
        indicator.clear();
    }
    // One video frame through the frame path.
    bool video(const Frame& f, int w, int h, bool resolutionChanged = false, int type = FRAME_TYPE_VIDEO,
               uint32_t rate = 25) {
        return rec.recordVideoFrame(w, h, resolutionChanged, type, rate, 4000000, f.data.data(),
                                    static_cast<uint32_t>(f.data.size()), f.key ? 1 : 0, 0);
    }

    std::mutex mu;
    std::vector<uint32_t> msgs;
    std::vector<bool> indicator;
    bool badParams = false;
    std::tm localTime = fixedTime();
    std::atomic<int64_t> mono{1000};
    Recorder rec;
};

inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline bool isDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every path under dir (relative, "/" after folders), symbolic links not followed.
inline std::set<std::string> tree(const std::string& dir, const std::string& rel = "") {
    std::set<std::string> out;
    for (const std::string& n : listDir(dir + "/" + rel)) {
        std::string p = rel + n;
        struct stat st {};
        lstat((dir + "/" + p).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out.insert(p + "/");
            for (auto& s : tree(dir, p + "/")) out.insert(s);
        } else {
            out.insert(p);
        }
    }
    return out;
}

struct Stream {
    std::vector<Frame> frames;
    int width = 0, height = 0;
};

// count H.264 access units of width × height, a key frame every keyint.
inline Stream makeH264(const std::string& dir, int width, int height, int count, int keyint) {
    Stream s;
    s.width = width;
    s.height = height;
    const std::string out = dir + "/v" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
    std::string log;
    int rc = avitest::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count) +
                              " -c:v libx264 -preset ultrafast -bf 0 -x264-params keyint=" + std::to_string(keyint) +
                              ":min-keyint=" + std::to_string(keyint) + ":scenecut=0 -f h264 '" + out + "'",
                          &log);
    EXPECT_EQ(rc, 0) << log;
    s.frames = avitest::splitAccessUnits(avitest::readFile(out));
    EXPECT_EQ(s.frames.size(), static_cast<size_t>(count));
    return s;
}

// count JPEG pictures of width × height (key flag left clear, as a legacy camera sends them).
inline Stream makeJpegs(const std::string& dir, int width, int height, int count) {
    Stream s;
    s.width = width;
    s.height = height;
    const std::string pre = dir + "/j" + std::to_string(width) + "_";
    std::string log;
    int rc = avitest::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count) +
                              " -c:v mjpeg -q:v 5 -f image2 '" + pre + "%04d.jpg'",
                          &log);
    EXPECT_EQ(rc, 0) << log;
    for (int i = 1; i <= count; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "%04d.jpg", i);
        s.frames.push_back({avitest::readFile(pre + n), false});
    }
    return s;
}

// seconds of a 440 Hz tone, 8 kHz 16-bit mono.
inline Bytes makePcm(const std::string& dir, int seconds) {
    const std::string out = dir + "/a.pcm";
    std::string log;
    int rc = avitest::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
                              std::to_string(seconds) + " -ac 1 -f s16le '" + out + "'",
                          &log);
    EXPECT_EQ(rc, 0) << log;
    return avitest::readFile(out);
}

// ffprobe with packet counting: "v.codec_name", "v.width", "v.nb_read_packets", "a.sample_rate",
// "a.duration", ...
inline std::map<std::string, std::string> probePackets(const std::string& file) {
    std::string out;
    avitest::run("ffprobe -v error -count_packets -show_entries "
                 "stream=codec_type,codec_name,codec_tag_string,width,height,r_frame_rate,nb_frames,"
                 "nb_read_packets,sample_rate,channels,duration -of flat=s=_ '" + file + "'",
                 &out);
    std::map<std::string, std::string> raw, kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        raw[line.substr(0, eq)] = v;
    }
    const std::string pre = "streams_stream_";
    for (auto& [k, v] : raw) {
        if (k.compare(0, pre.size(), pre) != 0) continue;
        auto us = k.find('_', pre.size());
        std::string n = k.substr(pre.size(), us - pre.size());
        std::string type = raw[pre + n + "_codec_type"];
        kv[(type == "video" ? "v." : type == "audio" ? "a." : type + ".") + k.substr(us + 1)] = v;
    }
    return kv;
}

// End time in seconds of the sound as ffprobe reads its packets (the last one's start + duration).
inline double audioEnd(const std::string& file) {
    std::string out;
    avitest::run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,duration_time -of csv=p=0 '" +
                     file + "'",
                 &out);
    double end = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto comma = line.find(',');
        if (comma != std::string::npos) end = std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1);
    }
    return end;
}

// The video stream copied out of an AVI by ffmpeg, in the stream's own format.
inline Bytes copyVideo(const std::string& avi, const std::string& format, const std::string& scratch) {
    const std::string dst = scratch + "/copy.out";
    std::string out;
    int rc = avitest::run("ffmpeg -nostdin -v error -y -i '" + avi + "' -map 0:v:0 -c copy -f " + format + " '" +
                              dst + "'",
                          &out);
    EXPECT_EQ(rc, 0) << out;
    Bytes b = avitest::readFile(dst);
    unlink(dst.c_str());
    return b;
}

// ffmpeg decodes the whole file without an error.
inline void expectDecodesCleanly(const std::string& avi) {
    std::string out;
    EXPECT_EQ(avitest::run("ffmpeg -nostdin -v error -xerror -i '" + avi + "' -f null -", &out), 0) << out;
}

inline Bytes concat(const std::vector<Frame>& frames, size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to; ++i) out.insert(out.end(), frames[i].data.begin(), frames[i].data.end());
    return out;
}

// A tmpfs of the given size mounted on a fresh folder, detached at the end; ok() is false where
// mounting is not allowed.
class SmallFs {
public:
    explicit SmallFs(const std::string& size) {
        if (mount("kestrova-rec", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallFs() {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return dir_.path(); }

private:
    avitest::TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

inline uint64_t freeBytes(const std::string& path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills a file system until exactly `keep` bytes stay free (tmpfs counts whole pages).
inline bool fillUntilFree(const std::string& dir, uint64_t keep) {
    uint64_t free = freeBytes(dir);
    if (free < keep) return false;
    int fd = open((dir + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = posix_fallocate(fd, 0, static_cast<off_t>(free - keep)) == 0;
    close(fd);
    return ok && freeBytes(dir) == keep;
}

}  // namespace rectest
