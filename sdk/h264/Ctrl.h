// The control connection to an H.264 camera: connects (TCP or UDT), sets up security, logs in,
// keeps the login alive every 3 s, reconnects after a loss or on request, hands every camera
// message to one callback, and carries the caller's requests (login, CGI over the binary channel,
// reconnection, firmware or configuration upload).
//
// Threads: one worker per session runs the connection, the receive loop, the message handling,
// the HTTP information requests and uploads; every callback arrives on it. SendSockMsg may be
// called from any thread. StopThread (and so the destructor) must not be called from the callback.
#pragma once

#include "Encrypt.h"
#include "runtime/thread.h"
#include "transport/DataBase.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// id, data (valid only during the call), user pointer, data length.
typedef void (*CtrlMsgCallBack)(int id, void* data, void* user, int length);

// Thread messages of the control worker beyond 1001 and 1002 (dropped on arrival).
enum { CTRL_THREAD_STARTED = 5555 };

// The percent-encoding of the encrypted "getProductAllInfo" request: 'A'-'Y', 'a'-'y', '0'-'8'
// and "*-._" are copied, a space becomes '+', every other byte (also 'Z', 'z', '9') "%XX" with
// upper-case digits. Stops before an item that does not fit (a copied byte needs 2 bytes of room,
// an escape 4, counting the terminator); `out` is always terminated when outSize > 0. Returns the
// length written, without the terminator.
size_t CtrlUrlEncode(const char* in, char* out, size_t outSize);

class CCtrl : public CDataBase {
public:
    static constexpr int kSendRetries = 100;
    static constexpr int kKeepAliveMs = 3000;
    // Longest CGI text accepted from a caller (code 19).
    static constexpr int kMaxCgiText = 64 * 1024;
    // Upload pieces and the limit the 16-bit piece fields give.
    static constexpr int kPieceBytes = 1024;
    static constexpr long long kMaxUploadBytes = 32767LL * kPieceBytes;
    static constexpr size_t kUploadPathSize = 260;

    CCtrl(tagCtrlThreadParam* param, CtrlMsgCallBack callback, void* userData);
    ~CCtrl() override;

    void ParseMsg(void* message) override;
    int GetConterMsgHeadSize() override;
    bool CheckDataString(void* at) override;
    long long GetDataLength(void* at) override;
    char* mallocCtlHead(int command, int& length) override;

    virtual void ThreadWork();
    virtual void CallMsg(int id, void* data, int len);

    // Before StartThread: the "getSWFlag" probe goes over HTTPS.
    void SetHttpsFlg(bool https) { useHttps = https; }
    void StartThread();
    // Stops the worker and waits for it; prompt in every state. Not from the callback.
    void StopThread();

    // 12 fresh login, 14 header-only message 14, 19 CGI text (a = length, b = text pointer),
    // 23 upload path (a = text pointer or 0), 1002 reconnect. 12, 14 and 19 are dropped until the
    // session may log in. Any thread.
    void SendSockMsg(unsigned code, int64_t a, int64_t b);

    // Streams a file to the camera in 1 KB pieces (kind 1 firmware, 0 configuration). Runs on the
    // worker while it handles the camera's acknowledgement.
    void SendUpdataFile(const char* path, int kind);

    // The information requests of a plain login, over HTTP to the camera's web server.
    void InitPlugin();
    void GetDeviceAllInfo();
    void GetHttpsPort();

    // For tests and the fuzz target: the per-connection state.
    bool isReadyToLogin() const { return readyToLogin.load(); }
    bool isEncrypted() const { return encrypted.load(); }
    bool isKeyInstalled() const { return keyInstalled.load(); }
    // Puts the session in a state without a worker or a connection (the fuzz target).
    void setSessionState(bool ready, bool encryptedOn, bool keyOn) {
        readyToLogin = ready;
        encrypted = encryptedOn;
        keyInstalled = keyOn;
    }
    CEncrypt& crypto() { return encrypt; }

private:
    using Drain = WorkerDrain;
    enum class Step { Go, End, NewCycle };

    static void* threadMain(void* self);
    Drain drain() { return DrainWorkerQueue(thread, quit); }
    void beginCycle();
    Step connectStep();
    Step waitForKey(char* chunk);
    Step loggedIn(char* chunk);
    // Closes the socket under sockLock after clearing the login flag.
    void closeConnection();
    // Sleeps about ms in 50 ms steps, draining the queue: Quit or Reconnect end it early.
    Drain pause(int ms);

    bool sendLogin();
    bool sendKeepAlive();
    // Builds and sends a message, encrypted when the session is keyed.
    int sendMessage(int command, const void* payload, int len, bool mayEncrypt);
    void handleCgiResult(int command, char* payload, int len);
    void requestProductAllInfoOverChannel();
    // One GET of `cmd` (with user and password) over HTTP; the body or empty.
    bool fetchCgi(const char* cmd, std::string& body);

    CtrlMsgCallBack callback;
    void* userData;
    CVLThread thread;
    CEncrypt encrypt;
    std::atomic<bool> readyToLogin{false};
    std::atomic<bool> encrypted{false};
    std::atomic<bool> keyInstalled{false};
    std::atomic<bool> useHttps{false};
    std::mutex uploadLock;  // uploadPath, uploadKind
    char uploadPath[kUploadPathSize] = {};
    int32_t uploadKind = -1;

    // Held while the socket is closed or re-created, and by callers while they check the login
    // flag and send: no request goes into a socket being torn down.
    std::mutex sockLock;
    std::atomic<bool> started{false};
    uint32_t keepAlivePayload = 0;
    int64_t lastKeepAlive = 0;
};
