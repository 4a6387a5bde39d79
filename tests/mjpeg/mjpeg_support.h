// What the legacy-camera tests share: real baseline JPEG pictures made by ffmpeg at test time,
// the virtual camera's legacy family on loopback, and recorders for both sessions' callbacks.
#pragma once

#include "LegacyCamera.h"
#include "mjpeg/MJClient.h"
#include "mjpeg/MJCtrl.h"
#include "mjpeg/MJHead.h"
#include "runtime/thread.h"
#include "runtime/wire.h"
#include "support/tempdir.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Pictures of two sizes (320x240 and 176x144), made once per test program.
struct JpegFixture {
    std::vector<std::string> large;
    std::vector<std::string> small;
    // Builds both picture sets once, on first use, through a function-local static, so every later
    // call in the test program returns the same vectors without running ffmpeg again.
    static const JpegFixture& get() {
        static JpegFixture fx = [] {
            JpegFixture f;
            TempDir dir;
            // Renders the given number of frames of ffmpeg's synthetic test source as separate
            // JPEG files named with the prefix and a three-digit counter, then reads them back in
            // order.
            auto make = [&](const char* size, int frames, const char* prefix) {
                std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::string(size) +
                                  ":rate=25 -frames:v " + std::to_string(frames) +
                                  " -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -f image2 '" + dir.path() + "/" + prefix +
                                  "%03d.jpg' 2>&1";
                RunCommand(cmd);
                std::vector<std::string> out;
                // The image2 output numbering starts at 1, hence the loop runs from 1 to frames
                // inclusive.
                for (int i = 1; i <= frames; ++i) {
                    char name[32];
                    std::snprintf(name, sizeof name, "%s%03d.jpg", prefix, i);
                    std::string bytes = dir.read(name);
                    // A missing or empty file is skipped rather than kept as an empty entry, so if
                    // ffmpeg fails the vector is shorter than requested, possibly empty.
                    if (!bytes.empty()) out.push_back(bytes);
                }
                return out;
            };
            f.large = make("320x240", 8, "l");
            f.small = make("176x144", 4, "s");
            return f;
        }();
        return fx;
    }
};

// Width and height from a JPEG's baseline frame header (SOF0), or 0 and 0.
inline std::pair<int, int> JpegSize(const std::string& j) {
    // Starts at offset 2, just past the start-of-image marker, and walks segment by segment;
    // requiring i + 9 < size keeps every read up to j[i + 8] inside the string.
    for (size_t i = 2; i + 9 < j.size();) {
        // Each segment must begin with 0xFF; any other byte ends the walk with 0,0 instead of
        // guessing.
        if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
        unsigned char marker = static_cast<unsigned char>(j[i + 1]);
        // The big-endian length counts its own two bytes and the payload but not the two marker
        // bytes, which is why the step below adds 2.
        size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
        // Only the baseline frame header is recognised; other segments are skipped by their
        // length. Height sits at i+5..6 and width at i+7..8, so a 320x240 picture yields {320,
        // 240}, width first.
        if (marker == 0xC0)
            return {(static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]),
                    (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6])};
        i += 2 + len;
    }
    return {0, 0};
}

// Polls every 10 ms until the predicate holds; past the deadline it evaluates once more, so a
// condition that turned true during the last sleep still counts as success.
inline bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        usleep(10000);
    }
    return true;
}

inline tagCtrlThreadParam LegacyParam(unsigned short port, const std::string& user, const std::string& password) {
    tagCtrlThreadParam p;
    // Zeroing first leaves every char array NUL-terminated; the strncpy calls copy at most size -
    // 1 bytes, so an overlong name is cut short but still terminated.
    std::memset(&p, 0, sizeof p);
    std::strcpy(p.ip, "127.0.0.1");
    p.port = port;
    p.webPort = port;
    std::strncpy(p.userName, user.c_str(), sizeof p.userName - 1);
    std::strncpy(p.password, password.c_str(), sizeof p.password - 1);
    p.accessMode = 2;
    p.ownerIndex = 7;
    return p;
}

// Every event of a control session: id, the bytes behind data (4 for an int32 status unless the
// event says otherwise), the length argument.
struct CtrlEvent {
    int id;
    std::string data;
    int length;
    // Reads the first four bytes as a little-endian int32; with fewer bytes, for example when the
    // callback passed null data, it returns -1, which a real status of -1 cannot be told apart
    // from.
    int status() const { return data.size() >= 4 ? static_cast<int32_t>(ReadLE32(data.data())) : -1; }
};

class CtrlRecorder {
public:
    // Matches the control session's callback; user is the recorder that CtrlSession hands to the
    // CMJCtrl constructor.
    static void Call(int id, void* data, void* user, int length) {
        auto* self = static_cast<CtrlRecorder*>(user);
        // The opaque messages and the verify record carry `length` bytes; the others an int32.
        size_t n = (id == NET_MSG_VERIFY || (id == NET_MSG_CONNECT_FAILED && length > 4)) ? size_t(length) : 4;
        // The bytes are copied while the call lasts, so the record does not depend on the pointer
        // afterwards; null data gives an empty string.
        CtrlEvent e{id, data ? std::string(static_cast<char*>(data), n) : std::string(), length};
        // Callbacks arrive on the session's thread while tests read on their own, so every access
        // to events_ takes the lock.
        std::lock_guard<std::mutex> g(self->lock_);
        self->events_.push_back(std::move(e));
    }
    // Returns a copy taken under the lock, letting callers iterate without holding it while new
    // events arrive.
    std::vector<CtrlEvent> events() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<CtrlEvent> with(int id) const {
        std::vector<CtrlEvent> out;
        for (auto& e : events())
            if (e.id == id) out.push_back(e);
        return out;
    }
    // True once at least n events with this id exist; each poll filters a fresh snapshot.
    bool waitFor(int id, size_t n, int timeoutMs) const {
        return Eventually([&] { return with(id).size() >= n; }, timeoutMs);
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<CtrlEvent> events_;
};

struct MediaEvent {
    int id, status, arg;
};

struct MediaFrame {
    int cbType;
    FRAME_HEAD head;  // frame pointer not valid after the call
    std::string bytes;
    int channel;
};

class MediaRecorder {
public:
    static void OnMsg(int id, void* data, void* user, int arg) {
        auto* s = static_cast<MediaRecorder*>(user);
        std::lock_guard<std::mutex> g(s->lock_);
        // Stores the int that data points to as the status, so this callback assumes data is
        // non-null.
        s->events_.push_back({id, *static_cast<int*>(data), arg});
    }
    static void OnFrame(int type, FRAME_HEAD* f, void* user, int channel) {
        auto* s = static_cast<MediaRecorder*>(user);
        std::lock_guard<std::mutex> g(s->lock_);
        // The header is copied by value and the payload copied into bytes; later checks should
        // read bytes, not head.frame.
        s->frames_.push_back({type, *f, std::string(reinterpret_cast<char*>(f->frame), f->length), channel});
    }
    std::vector<MediaEvent> events() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    // The default status of -1 matches every status, so counting events whose status is exactly -1
    // is not possible.
    size_t count(int id, int status = -1) const {
        size_t n = 0;
        // The comparison is a bool, adding 1 for a match and 0 otherwise.
        for (auto& e : events()) n += e.id == id && (status < 0 || e.status == status);
        return n;
    }
    // Filters under the lock directly instead of copying every frame first.
    std::vector<MediaFrame> frames(int type) const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<MediaFrame> out;
        for (auto& f : frames_)
            if (f.cbType == type) out.push_back(f);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
        frames_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<MediaEvent> events_;
    std::vector<MediaFrame> frames_;
};

// A legacy camera on loopback and the record a session reads.
struct LegacyRig {
    camsim::LegacyCamera cam;
    tagCtrlThreadParam param{};

    // The camera is configured before start so it serves these credentials and the larger picture
    // set; the parameter record is built after start, from the port the camera then reports.
    explicit LegacyRig(const std::string& user = "admin", const std::string& password = "secret") {
        cam.edit([&](camsim::LegacyConfig& c) {
            c.user = user;
            c.password = password;
            c.jpegs = JpegFixture::get().large;
        });
        cam.start();
        param = LegacyParam(cam.port(), user, password);
    }
};

// A started control session, stopped at the end of the scope.
struct CtrlSession {
    CtrlRecorder rec;
    std::unique_ptr<CMJCtrl> ctrl;
    // rec is declared before ctrl, so members are destroyed in reverse order and the controller is
    // gone before the recorder its callbacks write to.
    explicit CtrlSession(tagCtrlThreadParam* param) {
        ctrl = std::make_unique<CMJCtrl>(param, &CtrlRecorder::Call, &rec);
        ctrl->CreateSock(0);
        ctrl->StartThread();
    }
    // Resets the controller explicitly while rec is still alive.
    ~CtrlSession() { ctrl.reset(); }
    // Waits for the verify answer: the session is logged in and may send requests.
    bool loggedIn(int timeoutMs = 8000) { return rec.waitFor(NET_MSG_VERIFY, 1, timeoutMs); }
};

// A started media session.
struct MediaSession {
    MediaRecorder rec;
    std::unique_ptr<CMJClient> client;
    // With withFrames false no frame callback is passed, so only messages are recorded.
    MediaSession(tagCtrlThreadParam* param, int channelConfig, bool withFrames = true) {
        client = std::make_unique<CMJClient>(nullptr, param, 0, &MediaRecorder::OnMsg,
                                             withFrames ? &MediaRecorder::OnFrame : nullptr, &rec, channelConfig);
        client->setFrameUser(&rec);
        client->CreateSock(0);
        client->StartThread();
    }
    // Stops the client's thread before the unique_ptr destroys the client, and both happen before
    // rec is destroyed.
    ~MediaSession() {
        if (client) client->CloseThread();
    }
};

// Builds expected little-endian wire fields; Le32(1) gives the bytes 01 00 00 00.
inline std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    WriteLE32(&s[0], v);
    return s;
}
inline std::string Le16(uint16_t v) {
    std::string s(2, '\0');
    WriteLE16(&s[0], v);
    return s;
}
