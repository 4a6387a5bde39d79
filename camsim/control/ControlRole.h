// The virtual camera's control channel: checks the login record and answers with the device
// state (message 100) or a refusal, notes keep-alives with their times, answers CGI requests sent
// over the binary channel with message 115 (the command's name after the result block),
// reassembles uploaded files, and sends state messages, events and snapshots when a test asks.
// Faults: a connection that never gets a byte, one closed after N messages, a message stalled
// half-way, garbage between messages; and a port that never accepts.
#pragma once

#include "DeviceServer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace camsim {

// The plain payload size of a camera message on the control channel; 0 for those of any size.
int ControlPlainSize(int command);
// Every state message and event with a fixed size, in command order.
const std::vector<int>& ControlSizedCommands();

struct LoginSeen {
    int connection;
    std::string user;
    std::string password;
    uint32_t userId;
    int32_t accessMode;
    int wireLength;
    bool encrypted;
    bool accepted;
    int64_t atMs;
};

struct KeepAliveSeen {
    int connection;
    uint32_t value;
    int wireLength;
    bool encrypted;
    int64_t atMs;
};

struct CgiSeen {
    int connection;
    std::string wire;     // the text as it came (after decryption)
    std::string decoded;  // percent-decoding applied
    std::string command;  // the value of cmd=, or ""
    bool encrypted;
};

// One file as its pieces arrived.
struct UploadSeen {
    std::string name;
    int32_t fileSize = 0;
    int16_t kind = 0;
    int pieceCount = 0;
    int piecesReceived = 0;
    std::string data;               // fileSize bytes, filled where pieces arrived
    std::vector<bool> have;         // per piece
    std::vector<std::string> errors;  // inconsistent pieces
    bool complete() const;
};

enum class ControlFault {
    None,
    Silent,          // accept, read everything, send nothing at all
    CloseAfter,      // close the connection after faultCount messages were sent
    StallMidMessage, // send half of the next message, then nothing more
    Garbage,         // bytes without the magic before every message
    CloseOnUpload,   // close the connection when the first upload piece arrives
};

class ControlCamera {
public:
    explicit ControlCamera(DeviceServer& server);
    ~ControlCamera();
    ControlCamera(const ControlCamera&) = delete;
    ControlCamera& operator=(const ControlCamera&) = delete;

    // The role for a connection whose first command is `firstCommand` (12: control), or null.
    std::unique_ptr<DeviceRole> makeRole(int firstCommand);
    // Makes the server use this camera's roles only (media commands are then refused).
    void install();

    void setCredentials(const std::string& user, const std::string& password);
    // The login result sent when the credentials do not match (0 would accept anyone).
    void setRefusal(int32_t result) { refusal_ = result; }
    // Answer logins at all (false: read them, say nothing).
    void setAnswerLogin(bool answer) { answerLogin_ = answer; }
    // The result in the acknowledgement of "fwUpgrade" and "importConfig".
    void setUploadResult(int result) { uploadResult_ = result; }
    // Put the command's name after the result block of a 115 answer.
    void setTrailingNames(bool on) { trailingNames_ = on; }
    void setFault(ControlFault fault, int count = 0);

    // The init-info record sent for an accepted login (default: InitInfoPayload(0)); a refusal
    // sends the same record with the refusal result. Any size is sent as given.
    void setInitInfo(const std::string& payload);
    // The answer block for a CGI command (instead of the built-in one), sent after delayMs;
    // answer=false: the request is read and never answered.
    void setCgiAnswer(const std::string& command, const std::string& block, int delayMs = 0, bool answer = true);
    // The JPEG sent as message 116 when the command "snapPicture" arrives (empty: no snapshot).
    void setSnapshotJpeg(const std::string& jpeg);

    // Sends to the newest logged-in connection; false when there is none or it is gone.
    // The payload is `size` bytes (-1: the command's plain size) of a recognisable pattern.
    bool sendEvent(int command, int size = -1);
    bool sendPayload(int command, const std::string& payload, Seal seal = Seal::Full);
    bool sendSnapshot(const std::string& jpeg);
    bool sendCgiResult(const std::string& block, const std::string& trailing);
    bool sendRawBytes(const std::string& bytes);
    // The same to one connection (by id), for several instances on one camera.
    bool sendPayloadTo(int connection, int command, const std::string& payload, Seal seal = Seal::Full);
    // Connections that logged in with accepted credentials and are still open, oldest first.
    std::vector<int> loggedInConnections() const;
    // Closes the newest logged-in connection within about 10 ms.
    bool closeCurrent();

    // The payload sendEvent uses for a command and size.
    static std::string EventPayload(int command, int size);
    // The tagInitInfoMsg bytes of a login answer.
    static std::string InitInfoPayload(int32_t result);

    std::vector<LoginSeen> logins() const;
    std::vector<KeepAliveSeen> keepAlives() const;
    std::vector<CgiSeen> cgiRequests() const;
    std::vector<int> headOnly14() const;  // connection ids
    std::map<std::string, UploadSeen> uploads() const;
    int piecesReceived() const { return pieces_.load(); }
    void clear();

    DeviceServer& server() { return server_; }

private:
    class Role;
    friend class Role;
    std::shared_ptr<DeviceConn> current() const;
    bool send(DeviceConn& conn, int command, const std::string& payload, Seal seal);
    void onLogin(DeviceConn& conn, const std::string& payload, int wireLength);
    void onCgi(DeviceConn& conn, const std::string& payload);
    void onPiece(const std::string& payload);

    DeviceServer& server_;
    std::atomic<int32_t> refusal_{-2};
    std::atomic<bool> answerLogin_{true};
    std::atomic<int> uploadResult_{0};
    std::atomic<bool> trailingNames_{true};
    std::atomic<int> pieces_{0};

    mutable std::mutex lock_;  // everything below
    std::string user_ = "admin";
    std::string password_;
    ControlFault fault_ = ControlFault::None;
    int faultCount_ = 0;
    std::map<int, int> sentPerConn_;
    std::map<int, bool> stalled_;
    std::set<int> closeRequested_;  // closed by the connection's own thread at its next tick
    int currentConn_ = 0;
    std::vector<LoginSeen> logins_;
    std::string initInfo_;  // empty: the built-in record
    struct CgiAnswer {
        std::string block;
        int delayMs = 0;
        bool answer = true;
    };
    std::map<std::string, CgiAnswer> cgiAnswers_;
    std::string snapshotJpeg_;
    struct Delayed {
        int connection;
        int64_t dueMs;
        std::string payload;
    };
    std::vector<Delayed> delayed_;  // CGI answers waiting for their time
    std::set<int> accepted_;
    std::vector<KeepAliveSeen> keepAlives_;
    std::vector<CgiSeen> cgi_;
    std::vector<int> headOnly_;
    std::map<std::string, UploadSeen> uploads_;
};

// A TCP port on 127.0.0.1 whose accept queue is full: connects to it get no answer at all.
class NeverAcceptPort {
public:
    NeverAcceptPort();
    ~NeverAcceptPort();
    unsigned short port() const { return port_; }
    bool ok() const { return filler_ >= 0; }

private:
    int listen_ = -1;
    int filler_ = -1;
    unsigned short port_ = 0;
};

// Percent-decoding of a query text ('+' is a space).
std::string PercentDecode(const std::string& text);

}  // namespace camsim
