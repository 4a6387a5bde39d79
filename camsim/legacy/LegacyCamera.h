// The virtual camera's legacy MJPEG family: ONE TCP port on 127.0.0.1 that serves the credential
// page ("/check_user.cgi") and the binary protocol, told apart by a connection's first bytes:
// "MO_O" control (login, verify, start and stop answers with the media id, the opaque messages
// 17, 18, 25), "MO_V" media (login with the media id, JPEG pictures as given by the test, IMA
// ADPCM sound of a tone, the talk sink), anything else HTTP. Everything received is recorded for
// tests; faults can be switched on at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camsim {

enum class LegacyCheck {
    Check,   // "var pri=" when user and pwd match, the refusal page otherwise
    Refuse,  // always the refusal page
    NoBody,  // an empty answer
    Hold,    // read the request, never answer
};

// Faults of one channel (control or media).
enum class LegacyFault {
    None,
    Refuse,        // close the connection at once
    Silent,        // read and record, never answer or stream
    CloseAfter,    // close after faultAfter messages sent (media: frames)
    Garbage,       // seven bytes of noise before every message
    WrongLength,   // media: the frame at faultAfter claims more bytes than its message holds
    ShortAnswers,  // control: start answers carry the result only
};

struct LegacyConfig {
    std::string user = "admin";
    std::string password;
    int privilege = 2;
    LegacyCheck checkUser = LegacyCheck::Check;
    int loginResult = 0;
    uint8_t verifyByte = 1;    // the byte after the verify result
    int videoResult = 0;
    int audioResult = 0;
    int talkResult = 0;
    uint32_t mediaId = 0x5a17c0de;  // handed out with the video start
    uint32_t audioValue = 0x0a0d;
    uint32_t talkValue = 0x7a1c;
    std::vector<std::string> jpegs;  // looped; pictures of different sizes make size changes
    int fps = 25;
    uint32_t bitRate = 2000000;      // value A of a picture
    uint8_t pictureFlag = 1;         // byte B of a picture
    uint8_t audioFormat = 2;
    uint32_t audioValueC = 3;
    uint32_t audioRate = 8000;       // value D of a sound block
    LegacyFault controlFault = LegacyFault::None;
    LegacyFault mediaFault = LegacyFault::None;
    int faultAfter = 10;
    bool keepSent = true;
    // Sound blocks as given, each once and in order, one every 40 ms while sound is on; then
    // nothing more on that connection. Empty: the tone.
    std::vector<std::string> audioFrames;
};

// One message a connection received.
struct LegacyMessage {
    int connection;
    bool media;
    int code;
    std::string payload;
    int64_t atMs;  // GetTickCount
};

struct LegacySent {
    int connection;
    bool video;
    int index;
    uint32_t stamp;
    std::string bytes;  // the picture or the sound block
};

// One talk packet as it arrived, fields taken apart.
struct LegacyTalk {
    uint32_t timeMs;
    uint32_t zero;
    uint32_t seconds;
    uint8_t byte;
    uint32_t length;
    std::string data;    // the first min(length, room) bytes after the fields
    size_t payloadSize;  // the whole payload
    bool granted = false;  // talk was started (and not ended) on the control connection
};

struct LegacyWebRequest {
    std::string target;
    std::string path;
    std::string user;  // decoded
    std::string pwd;   // decoded
};

class LegacyCamera {
public:
    explicit LegacyCamera(LegacyConfig config = {});
    ~LegacyCamera();
    LegacyCamera(const LegacyCamera&) = delete;
    LegacyCamera& operator=(const LegacyCamera&) = delete;

    bool start(unsigned short port = 0);
    void stop();
    unsigned short port() const { return port_; }

    LegacyConfig config() const;
    void setConfig(const LegacyConfig& config);
    void edit(const std::function<void(LegacyConfig&)>& change);

    // To every open control / media connection: a whole message, or bytes exactly as given.
    void sendControl(int code, const std::string& payload);
    void sendControlRaw(const std::string& bytes);
    void sendMediaRaw(const std::string& bytes);
    // Closes every open binary connection (a lost link, from the client's side).
    void dropBinaryConnections();

    std::vector<LegacyMessage> received() const;
    std::vector<LegacyMessage> received(bool media, int code) const;
    std::vector<LegacySent> sent() const;
    std::vector<LegacyTalk> talk() const;
    std::vector<LegacyWebRequest> webRequests() const;
    std::vector<uint32_t> mediaLogins() const;
    void clearRecords();
    int openControl() const;
    int openMedia() const;
    // Polls pred every 10 ms for up to timeoutMs.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs) const;

    // Builds one message of the family: magic "MO_O" or "MO_V", code, payload.
    static std::string Message(bool media, int code, const std::string& payload);

private:
    struct Conn;
    void acceptLoop();
    void serve(std::shared_ptr<Conn> conn);
    void serveHttp(Conn& conn, std::string pending);
    void serveBinary(Conn& conn, bool media, std::string pending);
    void onControl(Conn& conn, int code, const std::string& payload);
    void onMedia(Conn& conn, int code, const std::string& payload);
    void tickMedia(Conn& conn);
    bool sendMessage(Conn& conn, int code, const std::string& payload);
    bool sendAll(Conn& conn, const std::string& bytes);
    void sendRaw(bool media, const std::string& bytes);

    mutable std::mutex lock_;  // config_, records, conns_
    LegacyConfig config_;
    std::vector<LegacyMessage> received_;
    std::vector<LegacySent> sent_;
    std::vector<LegacyTalk> talk_;
    std::vector<LegacyWebRequest> web_;
    std::vector<uint32_t> mediaLogins_;
    std::list<std::shared_ptr<Conn>> conns_;
    std::list<std::thread> threads_;

    std::atomic<bool> videoOn_{false};
    std::atomic<bool> audioOn_{false};
    std::atomic<bool> talkOn_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> nextId_{1};
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
};

}  // namespace camsim
