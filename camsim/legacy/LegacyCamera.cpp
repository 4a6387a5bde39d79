/*
 * Runs a loopback TCP server that plays a camera speaking a legacy binary protocol and a small
 * HTTP credential page on one port, recording all traffic for tests. acceptLoop gives each
 * connection its own thread in serve, which looks at the first four bytes to choose serveBinary
 * (control or media magic) or serveHttp. Binary messages are framed, recorded in received_ and
 * dispatched to onControl or onMedia, and media connections also get tickMedia on every loop pass,
 * which streams the configured JPEGs and sound blocks paced by GetTickCount. Config, records and
 * the connection list are guarded by lock_, while each connection's writes and its close go
 * through its sendLock; the video, audio and talk switches are camera-wide atomics that any
 * control connection flips.
 */
#include "LegacyCamera.h"

#include "mjpeg/MJRecords.h"
#include "runtime/clock.h"
#include "runtime/wire.h"

#include <kestrova/imaadpcm.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace camsim {

namespace {

// serveHttp stops reading the request head at the blank line or once this many bytes have arrived,
// whichever comes first.
constexpr size_t kMaxHttpHeader = 16 * 1024;
// A message head claiming a longer payload ends the connection rather than buffering it.
constexpr uint32_t kMaxBinaryPayload = 1u << 20;
// Sound blocks are due every kAudioBlockMs and stamped audioIndex times it, so block 3 carries
// stamp 120.
constexpr int kAudioBlockMs = 40;
constexpr int kAudioBlockSamples = 320;  // 40 ms at 8 kHz: 160 bytes of ADPCM
// Prefixed to every message while the Garbage fault is set; the terminating NUL is left off where
// it is used.
constexpr char kNoise[] = "\x01\x02\x03xyz\x04";

// Fixed-width fields built with WriteLE16 and WriteLE32, appended to payloads and answers below.
std::string u16(uint16_t v) {
    std::string s(2, '\0');
    WriteLE16(&s[0], v);
    return s;
}
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    WriteLE32(&s[0], v);
    return s;
}

// Value of one hex digit in either case, or -1 so the caller keeps a '%' that is not followed by
// two hex digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and %XX becomes one byte; anything else is copied, e.g. "a%2Bb+c" gives "a+b
// c" while a trailing "%4" stays as written.
std::string decodeQueryValue(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The raw text of one query parameter, or "" (and found false).
std::string queryParam(const std::string& query, const std::string& name, bool* found = nullptr) {
    size_t at = 0;
    // The loop runs while at <= size so an empty query or a trailing '&' still yields one empty
    // item; for "user=a&pwd", asking for pwd gives "" with found true.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = item.find('=');
        // The name is compared raw, before any decoding; an item without '=' compares whole.
        if (item.substr(0, eq) == name) {
            if (found) *found = true;
            return eq == std::string::npos ? std::string() : item.substr(eq + 1);
        }
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    if (found) *found = false;
    return std::string();
}

}  // namespace

// Shared by the serving thread and by callers of sendControl, sendRaw, dropBinaryConnections and
// stop, which reach it through conns_.
struct LegacyCamera::Conn {
    int fd = -1;
    int id = 0;
    // Atomic because other threads read them when choosing or counting connections, while only the
    // serving thread sets media and binary.
    std::atomic<bool> media{false};
    std::atomic<bool> binary{false};
    std::atomic<bool> open{true};
    std::atomic<bool> cut{false};  // set by dropBinaryConnections: a sender waiting for room gives up
    std::mutex sendLock;  // fd's writes and its close
    // Control.
    bool loginAnswered = false;
    // Counts control answers actually sent, compared with faultAfter under CloseAfter.
    int answers = 0;
    // Media.
    bool loggedIn = false;
    // Next due times in GetTickCount milliseconds, both set to the time of the first accepted
    // media login.
    int64_t nextVideo = 0, nextAudio = 0;
    // framesSent counts video messages that went out, checked against faultAfter; videoIndex picks
    // the picture and its stamp.
    int videoIndex = 0, audioIndex = 0, framesSent = 0;
    // Carried from block to block so the tone encodes as one stream; reset only at the first
    // accepted media login.
    ima_adpcm_state adpcm{};
};

LegacyCamera::LegacyCamera(LegacyConfig config) : config_(std::move(config)) {}

LegacyCamera::~LegacyCamera() { stop(); }

LegacyConfig LegacyCamera::config() const {
    std::lock_guard<std::mutex> g(lock_);
    return config_;
}

void LegacyCamera::setConfig(const LegacyConfig& config) {
    std::lock_guard<std::mutex> g(lock_);
    config_ = config;
}

// change runs while lock_ is held, so it must not call back into camera methods that take lock_.
void LegacyCamera::edit(const std::function<void(LegacyConfig&)>& change) {
    std::lock_guard<std::mutex> g(lock_);
    change(config_);
}

// Returns false with listenFd_ at -1 if the socket cannot be made, bound or put into listening.
bool LegacyCamera::start(unsigned short port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    // Lets a restarted camera bind the same port again straight away.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listenFd_, 32) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    socklen_t len = sizeof sa;
    // With port 0 the kernel picks the port, read back here so port() reports it.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Reset so a camera can be started again after stop().
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LegacyCamera::stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    // The acceptor is joined first so no new connection or thread is added while the rest are torn
    // down.
    if (acceptor_.joinable()) acceptor_.join();
    close(listenFd_);
    listenFd_ = -1;
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_) {
            std::lock_guard<std::mutex> s(c->sendLock);
            // Shutting the socket down wakes the serving thread's poll and recv; open is checked
            // under sendLock so a descriptor serve already closed is left alone.
            if (c->open) shutdown(c->fd, SHUT_RDWR);
        }
        // Joined outside lock_ because serving threads take lock_ to record and to read config;
        // joining under it would deadlock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> g(lock_);
    conns_.clear();
}

// poll with a 10 ms timeout so stopping_ is seen within about that long.
void LegacyCamera::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conn->id = nextId_++;
        std::lock_guard<std::mutex> g(lock_);
        conns_.push_back(conn);
        // The thread's own copy of the shared_ptr keeps Conn alive even after stop() clears
        // conns_.
        threads_.emplace_back([this, conn] { serve(conn); });
    }
}

void LegacyCamera::serve(std::shared_ptr<Conn> conn) {
    std::string pending;
    char buf[4096];
    // The first bytes decide: the two binary magics, or a web request.
    for (int waits = 0; pending.size() < 4 && waits < 500 && !stopping_; ++waits) {
        pollfd p{conn->fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(conn->fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
    }
    // Waits up to 500 polls of 10 ms for four bytes; fewer than four or any other prefix goes to
    // HTTP, and no bytes at all just closes.
    bool control = pending.size() >= 4 && pending.compare(0, 4, kMJControlMagic) == 0;
    bool media = pending.size() >= 4 && pending.compare(0, 4, kMJMediaMagic) == 0;
    if (control || media)
        serveBinary(*conn, media, std::move(pending));
    else if (!pending.empty())
        serveHttp(*conn, std::move(pending));
    // open is cleared and the descriptor closed under sendLock, so other threads that check open
    // under the same lock never write to or shut down a closed descriptor.
    std::lock_guard<std::mutex> s(conn->sendLock);
    conn->open = false;
    close(conn->fd);
}

// Serves one request per connection, then closes; a failing recv while reading the head ends it
// with no answer.
void LegacyCamera::serveHttp(Conn& conn, std::string pending) {
    char buf[4096];
    // Reads until the blank line, kMaxHttpHeader bytes, 300 polls (about 3 s) or stop, and parses
    // whatever has arrived by then.
    for (int waits = 0; pending.find("\r\n\r\n") == std::string::npos && pending.size() < kMaxHttpHeader && waits < 300 &&
                        !stopping_;
         ++waits) {
        pollfd p{conn.fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
    }
    size_t lineEnd = pending.find("\r\n");
    std::string line = pending.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // The request line needs two spaces, method target version; anything else gets no answer.
    if (sp2 == std::string::npos) return;
    LegacyWebRequest req;
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // Only user and pwd are taken from the query, percent-decoded.
    req.user = decodeQueryValue(queryParam(query, "user"));
    req.pwd = decodeQueryValue(queryParam(query, "pwd"));
    LegacyConfig cfg;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before answering, including under Hold, and the config is copied so the answer
        // uses one consistent snapshot.
        web_.push_back(req);
        cfg = config_;
    }
    std::string status = "200 OK", body;
    if (req.path == "/check_user.cgi") {
        bool match = req.user == cfg.user && req.pwd == cfg.password;
        switch (cfg.checkUser) {
        case LegacyCheck::Check:
            body = match ? "var user=\"" + cfg.user + "\";\nvar pri=" + std::to_string(cfg.privilege) + ";\n"
                         : "var result=\"Auth Failed\";\n";
            break;
        case LegacyCheck::Refuse: body = "var result=\"Auth Failed\";\n"; break;
        case LegacyCheck::NoBody: break;
        // Keeps the connection open, reading and discarding, until the peer closes or the camera
        // stops, and never answers.
        case LegacyCheck::Hold:
            while (!stopping_) {
                pollfd p{conn.fd, POLLIN, 0};
                if (poll(&p, 1, 10) > 0 && recv(conn.fd, buf, sizeof buf, 0) <= 0) return;
            }
            return;
        }
    } else {
        status = "404 Not Found";
        body = "not found\n";
    }
    std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    {
        std::lock_guard<std::mutex> s(conn.sendLock);
        sendAll(conn, resp);
        // Half-closing the write side tells the client the body is complete while reads continue
        // below.
        shutdown(conn.fd, SHUT_WR);
    }
    // Let the client read to the end before the descriptor goes.
    for (int waits = 0; waits < 100 && !stopping_; ++waits) {
        pollfd p{conn.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && recv(conn.fd, buf, sizeof buf, 0) <= 0) break;
    }
}

// The head from MJMallocHead is copied kMJHeadSize bytes long and freed, and the payload is
// appended after it.
std::string LegacyCamera::Message(bool media, int code, const std::string& payload) {
    int len = static_cast<int>(payload.size());
    char* m = MJMallocHead(media ? kMJMediaMagic : kMJControlMagic, code, len);
    std::string out(m, static_cast<size_t>(kMJHeadSize));
    std::free(m);
    return out + payload;
}

// The caller holds conn.sendLock. Waits for room in short polls, so that a peer that stops
// reading holds its sender only until the camera stops or the connection is dropped; stop() and
// dropBinaryConnections() need the same lock.
bool LegacyCamera::sendAll(Conn& conn, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (!conn.open || conn.cut || stopping_) return false;
        // Non-blocking, and MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE.
        ssize_t n = send(conn.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{conn.fd, POLLOUT, 0};
            poll(&p, 1, 10);
        } else {
            return false;
        }
    }
    return true;
}

// The fault is read under lock_ and that lock released before taking sendLock, so a slow peer
// never blocks lock_.
bool LegacyCamera::sendMessage(Conn& conn, int code, const std::string& payload) {
    LegacyFault fault;
    {
        std::lock_guard<std::mutex> g(lock_);
        fault = conn.media ? config_.mediaFault : config_.controlFault;
    }
    std::string bytes = (fault == LegacyFault::Garbage ? std::string(kNoise, sizeof kNoise - 1) : std::string()) +
                        Message(conn.media, code, payload);
    std::lock_guard<std::mutex> s(conn.sendLock);
    return sendAll(conn, bytes);
}

// Runs until stop, a peer close, a recv error, a Refuse fault or an oversized length, reading with
// 10 ms polls.
void LegacyCamera::serveBinary(Conn& conn, bool media, std::string pending) {
    conn.media = media;
    conn.binary = true;
    const char* magic = media ? kMJMediaMagic : kMJControlMagic;
    char buf[4096];
    while (!stopping_ && conn.open) {
        LegacyFault fault;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Read again each pass, so a fault switched on mid-connection takes effect on the next
            // pass.
            fault = media ? config_.mediaFault : config_.controlFault;
        }
        if (fault == LegacyFault::Refuse) return;
        while (pending.size() >= static_cast<size_t>(kMJHeadSize)) {
            // Bytes before a valid magic, such as a Garbage prefix from a peer, are dropped one at
            // a time until a head lines up.
            if (pending.compare(0, 4, magic) != 0) {
                pending.erase(0, 1);
                continue;
            }
            // The payload length sits at offset 15 of the head.
            uint32_t len = ReadLE32(pending.data() + 15);
            if (len > kMaxBinaryPayload) return;
            // Incomplete message: keep the bytes and read more.
            if (pending.size() < kMJHeadSize + static_cast<size_t>(len)) break;
            int code = MJOperation(pending.data());
            std::string payload = pending.substr(kMJHeadSize, len);
            pending.erase(0, kMJHeadSize + static_cast<size_t>(len));
            {
                std::lock_guard<std::mutex> g(lock_);
                // Every complete message is recorded, also under Silent, before it is handled.
                received_.push_back({conn.id, media, code, payload, GetTickCount()});
            }
            if (fault == LegacyFault::Silent) continue;
            if (media)
                onMedia(conn, code, payload);
            else
                onControl(conn, code, payload);
        }
        // Called on every pass, so streaming is paced by the 10 ms poll timeout and the due times
        // rather than by incoming data.
        if (media && fault != LegacyFault::Silent) tickMedia(conn);
        if (!conn.open) return;
        pollfd p{conn.fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Answers are built from one config snapshot, and CloseAfter counts only answers that were sent in
// full.
void LegacyCamera::onControl(Conn& conn, int code, const std::string& payload) {
    LegacyConfig cfg = config();
    bool shortAnswers = cfg.controlFault == LegacyFault::ShortAnswers;
    auto answer = [&](int op, const std::string& p) {
        if (!sendMessage(conn, op, p)) return;
        // Shutting down both directions makes the recv in serveBinary return 0, which ends the
        // connection.
        if (cfg.controlFault == LegacyFault::CloseAfter && ++conn.answers >= cfg.faultAfter) {
            std::lock_guard<std::mutex> s(conn.sendLock);
            shutdown(conn.fd, SHUT_RDWR);
        }
    };
    auto startAnswer = [&](int op, int result, uint32_t value) {
        // Full answers carry the result in two bytes and the value in four (six bytes);
        // ShortAnswers sends just the two.
        answer(op, shortAnswers ? u16(static_cast<uint16_t>(result)) : u16(static_cast<uint16_t>(result)) + u32(value));
    };
    switch (code) {
    case OPR_LOGIN_REQ:
        // The first is the login; later ones are the keep-alive, which is not answered.
        if (!conn.loginAnswered) {
            conn.loginAnswered = true;
            answer(OPR_LOGIN_RESP, u16(static_cast<uint16_t>(cfg.loginResult)));
        }
        break;
    case OPR_VERIFY_REQ: {
        std::string user, pwd;
        // Two NUL-padded fields of kMJVerifyField bytes each; a shorter payload leaves both empty,
        // which matches only an empty configured user and password.
        if (payload.size() >= static_cast<size_t>(kMJVerifyPayload)) {
            user.assign(payload.data(), strnlen(payload.data(), kMJVerifyField));
            pwd.assign(payload.data() + kMJVerifyField, strnlen(payload.data() + kMJVerifyField, kMJVerifyField));
        }
        // Only the first kMJVerifyChars characters of the configured user and password take part.
        bool match = user == cfg.user.substr(0, kMJVerifyChars) && pwd == cfg.password.substr(0, kMJVerifyChars);
        // Result 0 on a match and 1 otherwise, followed by the configured verifyByte.
        answer(OPR_VERIFY_RESP, u16(match ? 0 : 1) + std::string(1, static_cast<char>(cfg.verifyByte)));
        break;
    }
    case OPR_VIDEO_START_REQ:
        // These switches are camera-wide: a start on any control connection streams to every
        // logged-in media connection, and an end stops them all.
        if (cfg.videoResult == 0) videoOn_ = true;
        startAnswer(OPR_VIDEO_START_RESP, cfg.videoResult, cfg.mediaId);
        break;
    case OPR_VIDEO_END: videoOn_ = false; break;
    case OPR_AUDIO_START_REQ:
        if (cfg.audioResult == 0) audioOn_ = true;
        startAnswer(OPR_AUDIO_START_RESP, cfg.audioResult, cfg.audioValue);
        break;
    case OPR_AUDIO_END: audioOn_ = false; break;
    case OPR_TALK_START_REQ:
        if (cfg.talkResult == 0) talkOn_ = true;
        startAnswer(OPR_TALK_START_RESP, cfg.talkResult, cfg.talkValue);
        break;
    case OPR_TALK_END: talkOn_ = false; break;
    default: break;  // decoder control, frame interval, parameters, keep-alive: recorded only
    }
}

// Media login and talk packets are handled; other media codes are only recorded.
void LegacyCamera::onMedia(Conn& conn, int code, const std::string& payload) {
    if (code == MJ_MEDIA_LOGIN) {
        // A payload shorter than four bytes counts as id 0; every id is recorded, accepted or not.
        uint32_t id = payload.size() >= 4 ? ReadLE32(payload.data()) : 0;
        uint32_t issued;
        {
            std::lock_guard<std::mutex> g(lock_);
            mediaLogins_.push_back(id);
            issued = config_.mediaId;
        }
        if (id != issued) {
            // An id the camera never handed out: no stream.
            std::lock_guard<std::mutex> s(conn.sendLock);
            shutdown(conn.fd, SHUT_RDWR);
            return;
        }
        // A repeated login with the right id leaves the schedule and encoder state as they are.
        if (!conn.loggedIn) {
            conn.loggedIn = true;
            conn.nextVideo = conn.nextAudio = GetTickCount();
            ima_adpcm_init(&conn.adpcm, 0, 0);
        }
        return;
    }
    if (code == MJ_MEDIA_TALK) {
        LegacyTalk t{};
        t.payloadSize = payload.size();
        // Fields at offsets 0, 4, 8, 12 (one byte) and 13; a packet shorter than
        // kMJAudioDataOffset is recorded with only its size.
        if (payload.size() >= static_cast<size_t>(kMJAudioDataOffset)) {
            t.timeMs = ReadLE32(payload.data());
            t.zero = ReadLE32(payload.data() + 4);
            t.seconds = ReadLE32(payload.data() + 8);
            t.byte = static_cast<uint8_t>(payload[12]);
            t.length = ReadLE32(payload.data() + 13);
            size_t room = payload.size() - kMJAudioDataOffset;
            // The claimed length is clipped to the bytes present, e.g. length 500 with 320 bytes
            // after the fields keeps 320.
            t.data = payload.substr(kMJAudioDataOffset, std::min<size_t>(t.length, room));
        }
        // Taken from the camera-wide switch at arrival time.
        t.granted = talkOn_;
        std::lock_guard<std::mutex> g(lock_);
        talk_.push_back(std::move(t));
    }
}

// Sends whatever video and sound is due for one connection, at most a few frames per call.
void LegacyCamera::tickMedia(Conn& conn) {
    if (!conn.loggedIn) return;
    LegacyConfig cfg = config();
    int64_t now = GetTickCount();
    if (videoOn_ && !cfg.jpegs.empty()) {
        // 25 fps gives 40 ms, 30 fps gives 33 ms by integer division, and fps 0 or below is
        // treated as 1.
        int interval = 1000 / std::max(1, cfg.fps);
        // At most four frames per call, so a late connection catches up in steps instead of one
        // long burst.
        for (int burst = 0; now >= conn.nextVideo && burst < 4 && conn.open; ++burst) {
            const std::string& jpeg = cfg.jpegs[static_cast<size_t>(conn.videoIndex) % cfg.jpegs.size()];
            // Index 10 at 25 fps gives stamp 400; the stamp follows the index, not the clock.
            uint32_t stamp = static_cast<uint32_t>(conn.videoIndex * interval);
            uint32_t claimed = static_cast<uint32_t>(jpeg.size());
            // Only the frame sent when framesSent equals faultAfter claims 100 extra bytes; under
            // defaults that is the eleventh frame.
            if (cfg.mediaFault == LegacyFault::WrongLength && conn.framesSent == cfg.faultAfter) claimed += 100;
            std::string payload = u32(stamp) + u32(cfg.bitRate) + std::string(1, static_cast<char>(cfg.pictureFlag)) +
                                  u32(claimed) + jpeg;
            if (!sendMessage(conn, MJ_MEDIA_VIDEO, payload)) return;
            // A frame with a false length is sent but not kept in sent_.
            if (cfg.keepSent && claimed == jpeg.size()) {
                std::lock_guard<std::mutex> g(lock_);
                sent_.push_back({conn.id, true, conn.videoIndex, stamp, jpeg});
            }
            ++conn.videoIndex;
            ++conn.framesSent;
            conn.nextVideo += interval;
            if (cfg.mediaFault == LegacyFault::CloseAfter && conn.framesSent >= cfg.faultAfter) {
                std::lock_guard<std::mutex> s(conn.sendLock);
                shutdown(conn.fd, SHUT_RDWR);
                return;
            }
        }
        // More than a second behind: skip ahead rather than send the backlog.
        if (now - conn.nextVideo > 1000) conn.nextVideo = now;
    }
    if (audioOn_ && now >= conn.nextAudio && !cfg.audioFrames.empty()) {
        // Configured blocks go out once each; after the last one the due time still advances but
        // nothing more is sent.
        if (static_cast<size_t>(conn.audioIndex) < cfg.audioFrames.size()) {
            const std::string& block = cfg.audioFrames[static_cast<size_t>(conn.audioIndex)];
            uint32_t stamp = static_cast<uint32_t>(conn.audioIndex * kAudioBlockMs);
            std::string payload = u32(stamp) + u32(cfg.audioValueC) + u32(cfg.audioRate) +
                                  std::string(1, static_cast<char>(cfg.audioFormat)) +
                                  u32(static_cast<uint32_t>(block.size())) + block;
            if (sendMessage(conn, MJ_MEDIA_AUDIO, payload) && cfg.keepSent) {
                std::lock_guard<std::mutex> g(lock_);
                sent_.push_back({conn.id, false, conn.audioIndex, stamp, block});
            }
            ++conn.audioIndex;
        }
        conn.nextAudio += kAudioBlockMs;
        if (now - conn.nextAudio > 1000) conn.nextAudio = now;
    } else if (audioOn_ && now >= conn.nextAudio) {
        // 320 samples of a 440 Hz sine at amplitude 8000, sampled at 8000 per second, continued
        // from block to block.
        int16_t pcm[kAudioBlockSamples];
        for (int i = 0; i < kAudioBlockSamples; ++i) {
            // Sample time runs on from earlier blocks; audioIndex 2 with i 0 gives t = 640 / 8000
            // = 0.08 s.
            double t = (conn.audioIndex * kAudioBlockSamples + i) / 8000.0;
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        }
        // IMA ADPCM packs four bits per sample, so 320 samples fill 160 bytes.
        std::string block(kAudioBlockSamples / 2, '\0');
        ima_adpcm_encode(&conn.adpcm, reinterpret_cast<const char*>(pcm), sizeof pcm, &block[0]);
        uint32_t stamp = static_cast<uint32_t>(conn.audioIndex * kAudioBlockMs);
        std::string payload = u32(stamp) + u32(cfg.audioValueC) + u32(cfg.audioRate) +
                              std::string(1, static_cast<char>(cfg.audioFormat)) +
                              u32(static_cast<uint32_t>(block.size())) + block;
        if (sendMessage(conn, MJ_MEDIA_AUDIO, payload) && cfg.keepSent) {
            std::lock_guard<std::mutex> g(lock_);
            sent_.push_back({conn.id, false, conn.audioIndex, stamp, block});
        }
        ++conn.audioIndex;
        conn.nextAudio += kAudioBlockMs;
        if (now - conn.nextAudio > 1000) conn.nextAudio = now;
    }
}

// Connections are collected under lock_ and sent to outside it, so sendMessage can take lock_ to
// read the fault.
void LegacyCamera::sendControl(int code, const std::string& payload) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_)
            if (c->binary && !c->media && c->open) conns.push_back(c);
    }
    for (auto& c : conns) sendMessage(*c, code, payload);
}

void LegacyCamera::sendRaw(bool media, const std::string& bytes) {
    // Sent outside lock_: a peer that is slow to read must not hold up the camera's records.
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_)
            if (c->binary && c->media == media && c->open) conns.push_back(c);
    }
    // Bytes go out as given, with no head and no Garbage prefix.
    for (auto& c : conns) {
        std::lock_guard<std::mutex> s(c->sendLock);
        sendAll(*c, bytes);
    }
}

void LegacyCamera::sendControlRaw(const std::string& bytes) { sendRaw(false, bytes); }

void LegacyCamera::sendMediaRaw(const std::string& bytes) { sendRaw(true, bytes); }

// lock_ is taken before each sendLock here, the same order as in stop(); cut set first makes a
// sender waiting in sendAll give up its sendLock.
void LegacyCamera::dropBinaryConnections() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : conns_) {
        if (!c->binary) continue;
        c->cut = true;  // first, so that a sender waiting for room lets go of sendLock
        std::lock_guard<std::mutex> s(c->sendLock);
        if (c->open) shutdown(c->fd, SHUT_RDWR);
    }
}

std::vector<LegacyMessage> LegacyCamera::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

// Filters one copy from received(), so lock_ is taken once.
std::vector<LegacyMessage> LegacyCamera::received(bool media, int code) const {
    std::vector<LegacyMessage> out;
    for (auto& m : received())
        if (m.media == media && m.code == code) out.push_back(m);
    return out;
}

std::vector<LegacySent> LegacyCamera::sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

std::vector<LegacyTalk> LegacyCamera::talk() const {
    std::lock_guard<std::mutex> g(lock_);
    return talk_;
}

std::vector<LegacyWebRequest> LegacyCamera::webRequests() const {
    std::lock_guard<std::mutex> g(lock_);
    return web_;
}

std::vector<uint32_t> LegacyCamera::mediaLogins() const {
    std::lock_guard<std::mutex> g(lock_);
    return mediaLogins_;
}

// Only the records are emptied; connections, config and the video, audio and talk switches stay as
// they are.
void LegacyCamera::clearRecords() {
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
    sent_.clear();
    talk_.clear();
    web_.clear();
    mediaLogins_.clear();
}

int LegacyCamera::openControl() const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    // Each bool adds 0 or 1.
    for (auto& c : conns_) n += c->binary && !c->media && c->open;
    return n;
}

int LegacyCamera::openMedia() const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (auto& c : conns_) n += c->binary && c->media && c->open;
    return n;
}

// After the deadline pred is checked one last time, so a condition that turned true during the
// final sleep still counts.
bool LegacyCamera::waitFor(const std::function<bool()>& pred, int timeoutMs) const {
    int64_t end = GetTickCount() + timeoutMs;
    while (!pred()) {
        if (GetTickCount() > end) return pred();
        usleep(10 * 1000);
    }
    return true;
}

}  // namespace camsim
