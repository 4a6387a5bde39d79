/*
 * Runs one camera control session on its own worker thread: each cycle resets the session state,
 * connects, runs the connection setup (HTTPS probe, then plain or key exchange), waits until login
 * is possible, logs in and then reads while sending keep-alives until the connection is lost, a
 * reconnect is asked for or quit is set. Incoming messages go through ParseMsg, which decrypts
 * them once a key is installed, sorts CGI results into their own message ids and starts the device
 * information requests after NET_MSG_INIT_INFO. Callers on other threads send through SendSockMsg
 * under sockLock, and only while readyToLogin holds. The upload path and kind are kept under
 * uploadLock from the request until its acknowledgement triggers the file upload.
 */
#include "Ctrl.h"

#include "MsgHead.h"
#include "Records.h"
#include "Security.h"
#include "Setup.h"
#include "http/HttpParser.h"
#include <kestrova/vllog.h>
#include "runtime/wire.h"
#include "transport/Worker.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLoopSleepMs = 40;
constexpr int kRetrySleepMs = 50;
// After an HTTPS probe that could not be sent: the pause before the next attempt.
constexpr int kProbeRetryMs = 1000;
// The HTTP client's error code, reported with NET_MSG_CONNECT_FAILED when the HTTPS probe fails:
// it cannot be mistaken for a socket result.
constexpr int kProbeFailedStatus = 12;
// The byte count passed to mallocSendData for each information request built by fetchCgi.
constexpr int kInfoSendBuffer = 500;
// Idle 10 ms waits for an information answer: 60 ms lost the answers of busy cameras (and of
// loaded machines); a silent server still costs the worker at most half a second per request.
constexpr int kInfoIdleWaits = 50;
// Size of the buffer receiving the URL-encoded channel request; CtrlUrlEncode cuts longer text at
// this size.
constexpr size_t kEncodedRequestSize = 200;

constexpr char kResultOpen[] = "<CGI_Result>";
constexpr char kResultClose[] = "</CGI_Result>";
constexpr char kPathTemplate[] = "/cgi-bin/CGIProxy.fcgi?usr=%s&pwd=%s&cmd=%s";


// Reads a fixed-size character field that need not be terminated, stopping at the first zero or at
// `size` bytes.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The text between `open` and the first `close` after it, when it is shorter than `area` (so
// that it fits with its terminator).
bool extract(const std::string& body, const char* open, const char* close, size_t area, std::string& out) {
    // Example: area 20 accepts at most 19 characters, so the copy always fits into a zeroed
    // 20-byte area with room left for its terminator.
    size_t a = body.find(open);
    if (a == std::string::npos) return false;
    a += std::strlen(open);
    size_t b = body.find(close, a);
    if (b == std::string::npos || b - a >= area) return false;
    out = body.substr(a, b - a);
    return true;
}

// A CGI result block located in a payload: offsets of "<CGI_Result>" and the end of the first
// "</CGI_Result>" after it.
bool findBlock(const char* payload, int len, int* start, int* end) {
    // Example: for "x<CGI_Result>ok</CGI_Result>getDevInfo", start is 1 and end is 28, the offset
    // just past the closing tag, so the command name left after the block starts at end.
    const char* a = VlFind(payload, len, kResultOpen);
    if (!a) return false;
    const char* from = a + sizeof kResultOpen - 1;
    // The search for the closing tag starts after the opening tag and stays within the payload's
    // length.
    const char* b = VlFind(from, static_cast<int>(payload + len - from), kResultClose);
    if (!b) return false;
    *start = static_cast<int>(a - payload);
    *end = static_cast<int>(b - payload) + static_cast<int>(sizeof kResultClose - 1);
    return true;
}

bool contains(const char* text, int len, const char* needle) { return VlFind(text, len, needle) != nullptr; }

}  // namespace

// Writes at most outSize bytes including the terminator, and returns the count without it. Copied
// characters and spaces (sent as '+') take one byte and need two free; every other byte becomes
// %XX and needs four free. Encoding stops at the first character that does not fit. Example:
// outSize 5 with "ab c" gives "ab+c" and returns 4; with "ab/c" it stops before '/' and returns 2.
size_t CtrlUrlEncode(const char* in, char* out, size_t outSize) {
    // With no room for even a terminator nothing is written; a null input counts as empty text.
    if (!out || outSize == 0) return 0;
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const char* p = in ? in : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool copy = (c >= 'A' && c <= 'Y') || (c >= 'a' && c <= 'y') || (c >= '0' && c <= '8') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (copy || c == ' ') {
            if (n + 2 > outSize) break;
            out[n++] = c == ' ' ? '+' : static_cast<char>(c);
        } else {
            if (n + 4 > outSize) break;
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = 0;
    return n;
}

CCtrl::CCtrl(tagCtrlThreadParam* p, CtrlMsgCallBack cb, void* user) : CDataBase(p), callback(cb), userData(user) {
    setFrameShape(kVlraFrameShape);
}

CCtrl::~CCtrl() {
    StopThread();
    callback = nullptr;
    userData = nullptr;
    encrypt.DeleteRootCert();
}

int CCtrl::GetConterMsgHeadSize() { return kVlraHeadSize; }
bool CCtrl::CheckDataString(void* at) { return VlraCheck(at); }
long long CCtrl::GetDataLength(void* at) { return VlraTotalLength(at); }
char* CCtrl::mallocCtlHead(int command, int& length) { return VlraMallocHead(command, length); }

void CCtrl::CallMsg(int id, void* data, int len) {
    if (callback) callback(id, data, userData, len);
}

void* CCtrl::threadMain(void* self) {
    auto* ctrl = static_cast<CCtrl*>(self);
    ctrl->ThreadWork();
    ctrl->thread.ReleseThread();
    return nullptr;
}

void CCtrl::StartThread() {
    // exchange makes a second call a no-op, so only one worker is ever started for the session.
    if (started.exchange(true)) return;
    StartWorkerThread(thread, &CCtrl::threadMain, this, "ctrl_thread");
    // The first message on the worker's queue marks that the thread has started.
    thread.postThreadMessage(CTRL_THREAD_STARTED, 0, 0);
}

void CCtrl::StopThread() {
    // A session whose worker never started, or has no handle, has nothing to stop.
    if (!started.load() || !thread.handle()) return;
    if (pthread_equal(thread.handle(), pthread_self())) {
        // From the callback: waiting for ourselves would never end. Ask, and let the owner wait.
        vl_log("ctrl: StopThread called on the session's own worker; not waiting\n");
        setQuit();
        thread.postQuitMsg(VL_MSG_QUIT, 0, 0);
        return;
    }
    // The quit flag first: a connect that starts after the abort request below still sees it.
    setQuit();
    // Aborts a connect that is already under way, so that the wait below does not sit through it.
    if (sock) sock->_connectQuit();
    thread.postQuitMsg(VL_MSG_QUIT, 0, 0);
    // Waits with no timeout until the worker has returned from ThreadWork.
    thread.waitForSingleObject(-1);
    thread.closeHandle();
}

CCtrl::Drain CCtrl::pause(int ms) { return PauseWorker(thread, quit, ms, kRetrySleepMs); }

void CCtrl::closeConnection() { CloseWorkerSocket(sock.get(), sockLock, readyToLogin); }

void CCtrl::beginCycle() {
    // Taken under sockLock so that a sender holding the lock never sees readyToLogin or the
    // encryption flags half reset.
    std::lock_guard<std::mutex> g(sockLock);
    resetRecv();
    // Keep-alives carry the user id; it is read again each cycle in case the parameters have
    // changed.
    keepAlivePayload = static_cast<uint32_t>(params().userId);
    readyToLogin = false;
    encrypted = false;
    keyInstalled = false;
    // A new connection never reuses the old session key.
    encrypt.SetAESKey(nullptr, 0);
}

CCtrl::Step CCtrl::connectStep() {
    for (;;) {
        // Thread messages are handled before every attempt, so a quit or reconnect that arrives
        // during retries takes effect on the next pass.
        Drain d = drain();
        if (d == Drain::Quit) return Step::End;
        if (d == Drain::Reconnect) {
            closeConnection();
            return Step::NewCycle;
        }
        // With no socket object or no parameters this stays a transport error and takes the
        // failure path below.
        int rc = VL_TRANSPORT_ERROR;
        if (sock && param) {
            OpenWorkerSocket(sock.get(), sockLock);
            // Checked after the socket is opened, because a StopThread that ran during the open
            // cannot have aborted it.
            if (isQuit()) {
                closeConnection();
                return Step::End;
            }
            rc = ConnectWorkerSocket(sock.get(), params());
        }
        if (rc == VL_TRANSPORT_OK) return Step::Go;
        if (rc == VL_TRANSPORT_STOPPED) {
            closeConnection();
            return Step::End;
        }
        // Each failed attempt is reported to the owner before the pause, so a dead camera produces
        // one NET_MSG_CONNECT_FAILED per retry.
        int32_t status = ConnectFailureStatus(rc);
        CallMsg(NET_MSG_CONNECT_FAILED, &status, sizeof status);
        closeConnection();
        // Without a socket object there is nothing to wait on: do not spin.
        Drain p = pause(sock ? kRetrySleepMs : kProbeRetryMs);
        if (p == Drain::Quit) return Step::End;
        if (p == Drain::Reconnect) return Step::NewCycle;
    }
}

CCtrl::Step CCtrl::waitForKey(char* chunk) {
    // readyToLogin is set by the setup step for a plain session, or by ParseMsg once the key reply
    // has been installed.
    while (!readyToLogin.load()) {
        Drain d = drain();
        if (d != Drain::None) {
            closeConnection();
            return d == Drain::Quit ? Step::End : Step::NewCycle;
        }
        int counter = 0;
        int rc = RecvData(chunk, counter);
        // -4 ends the worker; -1 and -3 count as a lost connection, which starts a new cycle after
        // a short pause.
        if (rc == -4) {
            closeConnection();
            return Step::End;
        }
        if (rc == -1 || rc == -3) {
            closeConnection();
            SleepMs(kRetrySleepMs);
            return Step::NewCycle;
        }
        // Checked again right after the read, so a key that arrived in it does not cost one more
        // sleep.
        if (readyToLogin.load()) break;
        SleepMs(kLoopSleepMs);
    }
    return Step::Go;
}

CCtrl::Step CCtrl::loggedIn(char* chunk) {
    for (;;) {
        Drain d = drain();
        if (d != Drain::None) {
            closeConnection();
            return d == Drain::Quit ? Step::End : Step::NewCycle;
        }
        int counter = 0;
        int rc = RecvData(chunk, counter);
        if (rc == -1 || rc == -3) {
            closeConnection();
            SleepMs(kRetrySleepMs);
            return Step::NewCycle;
        }
        if (rc == -4) {
            closeConnection();
            return Step::End;
        }
        // Sends a keep-alive once every kKeepAliveMs, measured from the last one sent; the first
        // one is sent right after the login in ThreadWork.
        if (PeriodElapsed(lastKeepAlive, kKeepAliveMs)) {
            sendKeepAlive();
            lastKeepAlive = GetTickCount();
        }
        SleepMs(kLoopSleepMs);
    }
}

void CCtrl::ThreadWork() {
    std::vector<char> chunk(kChunkSize);
    for (;;) {
        beginCycle();
        Step s = connectStep();
        if (s == Step::End) return;
        if (s == Step::NewCycle) continue;

        // The HTTPS flag is read once per cycle, so a change takes effect on the next connection.
        VlSetupResult setup = VlConnectionSetup(*this, encrypt, params(), useHttps.load(), kSendRetries);
        if (setup == SETUP_PROBE_FAILED) {
            // Report it, or the owner would wait for a login that never comes.
            int32_t status = kProbeFailedStatus;
            CallMsg(NET_MSG_CONNECT_FAILED, &status, sizeof status);
            closeConnection();
            if (pause(kProbeRetryMs) == Drain::Quit) return;
            continue;
        }
        if (setup == SETUP_SEND_FAILED) {
            closeConnection();
            if (pause(kRetrySleepMs) == Drain::Quit) return;
            continue;
        }
        // Encrypted setups still wait in waitForKey for the key reply; only a plain setup is ready
        // to log in at once.
        if (setup == SETUP_ENCRYPT) encrypted = true;
        if (setup == SETUP_PLAIN) readyToLogin = true;

        s = waitForKey(chunk.data());
        if (s == Step::End) return;
        if (s == Step::NewCycle) continue;

        // The login goes out before the first keep-alive, and both go out before the loop that
        // reads the answers.
        sendLogin();
        sendKeepAlive();
        lastKeepAlive = GetTickCount();

        s = loggedIn(chunk.data());
        if (s == Step::End) return;
    }
}

int CCtrl::sendMessage(int command, const void* payload, int len, bool mayEncrypt) {
    int total = 0;
    // Encrypts only when the caller allows it, the setup chose encryption and the key reply has
    // been installed; otherwise the message goes out plain.
    bool on = mayEncrypt && encrypted.load() && keyInstalled.load();
    char* msg = VlBuildMessage(encrypt, on, command, payload, len, total);
    if (!msg) return -1;
    // SendCmdData's result is passed through, and 1 means sent; callers such as sendLogin treat
    // anything else as failure. The built message is freed whatever the result.
    int rc = SendCmdData(msg, total, kSendRetries);
    std::free(msg);
    return rc;
}

bool CCtrl::sendLogin() {
    if (!param) return false;
    tagLoginReqMsg login;
    VlBuildLogin(params(), &login);
    return sendMessage(CTRL_LOGIN, &login, sizeof login, true) == 1;
}

bool CCtrl::sendKeepAlive() {
    unsigned char payload[4];
    WriteLE32(payload, keepAlivePayload);
    return sendMessage(CTRL_KEEPALIVE, payload, sizeof payload, true) == 1;
}

void CCtrl::SendSockMsg(unsigned code, int64_t a, int64_t b) {
    switch (code) {
    case VL_ROAD_MSG_LOGIN: {
        std::lock_guard<std::mutex> g(sockLock);
        // Holding sockLock keeps the socket from being replaced during the send; a request made
        // before readiness is dropped, not queued.
        if (readyToLogin.load()) sendLogin();
        break;
    }
    case VL_ROAD_MSG_HEAD_ONLY: {
        std::lock_guard<std::mutex> g(sockLock);
        if (readyToLogin.load()) sendMessage(CTRL_HEAD_ONLY_14, nullptr, 0, false);
        break;
    }
    case VL_ROAD_MSG_CGI: {
        // For this code `a` is the text length and `b` its address; text that is null, negative in
        // length or longer than kMaxCgiText is refused before the lock is taken.
        const char* text = reinterpret_cast<const char*>(static_cast<intptr_t>(b));
        if (!text || a < 0 || a > kMaxCgiText) {
            vl_log("ctrl: CGI text refused (length %lld)\n", static_cast<long long>(a));
            break;
        }
        int len = static_cast<int>(a);
        std::lock_guard<std::mutex> g(sockLock);
        if (!readyToLogin.load()) break;
        {
            std::lock_guard<std::mutex> u(uploadLock);
            // The upload kind is taken from the request text; text naming both ends with kind 0,
            // because importConfig is checked last.
            if (contains(text, len, "fwUpgrade")) uploadKind = 1;
            if (contains(text, len, "importConfig")) uploadKind = 0;
        }
        sendMessage(CTRL_CGI_REQUEST, text, len, true);
        break;
    }
    case VL_ROAD_MSG_UPLOAD_PATH: {
        const char* path = reinterpret_cast<const char*>(static_cast<intptr_t>(a));
        std::lock_guard<std::mutex> u(uploadLock);
        // The old path is cleared before any check, so a null or refused path leaves no path at
        // all.
        std::memset(uploadPath, 0, sizeof uploadPath);
        if (!path) break;
        size_t n = strnlen(path, sizeof uploadPath);
        // A cut path would name another file: keep none.
        if (n >= sizeof uploadPath) {
            vl_log("ctrl: upload path longer than %zu bytes refused\n", sizeof uploadPath - 1);
            break;
        }
        std::memcpy(uploadPath, path, n);
        break;
    }
    case VL_ROAD_MSG_RECONNECT:
        // Reconnecting is left to the worker: drain sees the message and closes the connection
        // there.
        thread.postThreadMessage(VL_MSG_RECONNECT, 0, 0);
        break;
    default:
        break;
    }
}

void CCtrl::ParseMsg(void* message) {
    char* m = static_cast<char*>(message);
    int command = VlraCommand(m);
    long long total = VlraTotalLength(m);
    // A length below a header or above kMaxMessageSize drops the message before its payload is
    // touched.
    if (total < kVlraHeadSize || total > kMaxMessageSize) return;
    int len = static_cast<int>(total - kVlraHeadSize);
    char* payload = m + kVlraHeadSize;
    bool keyed = encrypted.load() && keyInstalled.load();

    // The ids the session raises itself carry texts in areas of fixed size; a camera message
    // with such a number would be taken for one of them.
    if (command == NET_MSG_CONNECT_FAILED || (command >= NET_MSG_PRODUCT_NAME && command <= NET_MSG_DEVICE_RESTART)) {
        vl_log("ctrl: camera message %d dropped (an id of the session's own)\n", command);
        return;
    }
    // The key reply is handled before the whole-message decryption below, which needs the key it
    // installs.
    if (command == CTRL_KEY_EXCHANGE) {
        // A reply after the login would change the key under requests already running.
        if (readyToLogin.load()) return;
        if (VlHandleKeyReply(encrypt, payload, len)) {
            keyInstalled = true;
            readyToLogin = true;
            char one = 1;
            CallMsg(NET_MSG_ENCRYPT_READY, &one, 1);
        }
        return;
    }
    if (command == NET_MSG_SNAPSHOT) {
        // Snapshots are decrypted block head by block head instead of as a whole message; one
        // whose heads fail is dropped.
        if (keyed && len > 0 && !VlDecryptBlockHeads(encrypt, payload, len)) return;
        CallMsg(NET_MSG_SNAPSHOT, payload, len);
        return;
    }
    if (keyed) VlDecryptIncoming(encrypt, m);
    if (command == CTRL_CGI_RESULT || command == 603) {
        handleCgiResult(command, payload, len);
        return;
    }
    CallMsg(command, payload, len);
    // Only NET_MSG_INIT_INFO starts the information requests: over HTTP when the session is plain,
    // or as an encrypted CGI request over this channel once the key is installed.
    if (command != NET_MSG_INIT_INFO) return;
    if (!encrypted.load()) {
        InitPlugin();
        GetDeviceAllInfo();
        GetHttpsPort();
    } else if (keyInstalled.load()) {
        requestProductAllInfoOverChannel();
    }
}

// Splits the payload into the CGI result block and the command text after it. Code 603 passes the
// block on unchanged; known command names get their own message ids; everything else is reported
// as NET_MSG_CGI_RESULT, followed by NET_MSG_DEVICE_RESTART for encrypted commands that restart
// the device. An acknowledged fwUpgrade or importConfig then sends the stored file once.
void CCtrl::handleCgiResult(int command, char* payload, int len) {
    int start = 0, end = 0;
    bool haveBlock = len > 0 && findBlock(payload, len, &start, &end);
    // The block goes out as a terminated copy: trimming in place would write past the payload.
    std::vector<char> block;
    const char* trailing = nullptr;
    int trailingLen = 0;
    if (haveBlock) {
        block.assign(payload + start, payload + end);
        trailing = payload + end;
        trailingLen = len - end;
    } else {
        // Without a block the whole payload is passed on, and no command names are looked for.
        block.assign(payload, payload + (len > 0 ? len : 0));
    }
    int blockLen = static_cast<int>(block.size());
    // The terminator lies past blockLen, so callees get terminated text while the reported length
    // leaves it out.
    block.push_back(0);

    if (command == 603) {
        CallMsg(603, block.data(), blockLen);
        return;
    }
    if (haveBlock) {
        int id = contains(trailing, trailingLen, "getDevInfo")          ? NET_MSG_CGI_DEV_INFO
                 : contains(trailing, trailingLen, "getProductAllInfo") ? NET_MSG_CGI_PRODUCT_ALL_INFO
                 : contains(trailing, trailingLen, "getPortInfo")       ? NET_MSG_CGI_PORT_INFO
                                                                        : 0;
        if (id) {
            CallMsg(id, block.data(), blockLen);
            return;
        }
    }
    // Needs both the upload flag and result 0 in the block; any other result leaves the stored
    // path for a later acknowledgement.
    bool acknowledged = (contains(block.data(), blockLen, "<flag>fwUpgrade</flag>") ||
                         contains(block.data(), blockLen, "<flag>importConfig</flag>")) &&
                        contains(block.data(), blockLen, "<result>0</result>");
    CallMsg(NET_MSG_CGI_RESULT, block.data(), blockLen);
    if (haveBlock && encrypted.load()) {
        for (const char* name : {"setIpInfo", "rebootSystem", "restoreToFactorySetting", "removePath", "fwUpgrade"}) {
            if (contains(trailing, trailingLen, name)) {
                CallMsg(NET_MSG_DEVICE_RESTART, block.data(), blockLen);
                break;
            }
        }
    }
    if (!acknowledged) return;
    char path[kUploadPathSize];
    int kind;
    {
        std::lock_guard<std::mutex> u(uploadLock);
        // The path and kind are copied and cleared under uploadLock, so each stored path is
        // uploaded at most once; the upload itself runs outside the lock.
        if (uploadPath[0] == 0 || uploadKind == -1) return;
        std::memcpy(path, uploadPath, sizeof path);
        kind = uploadKind;
        std::memset(uploadPath, 0, sizeof uploadPath);
        uploadKind = -1;
    }
    SendUpdataFile(path, kind);
}

void CCtrl::requestProductAllInfoOverChannel() {
    if (!param) return;
    char request[512];
    // A copy of the parameters is used, so the fields stay the same for the whole request.
    const tagCtrlThreadParam p = params();
    std::snprintf(request, sizeof request, kPathTemplate, fieldText(p.userName, sizeof p.userName).c_str(),
                  fieldText(p.password, sizeof p.password).c_str(), "getProductAllInfo");
    char encoded[kEncodedRequestSize];
    // The request is encoded whole, including the '?', '&' and '=' of the template, and is cut at
    // kEncodedRequestSize bytes.
    size_t n = CtrlUrlEncode(request, encoded, sizeof encoded);
    SendSockMsg(19, static_cast<int64_t>(n), static_cast<int64_t>(reinterpret_cast<intptr_t>(encoded)));
}

bool CCtrl::fetchCgi(const char* cmd, std::string& body) {
    body.clear();
    // Works only once the session is ready to log in, and only with parameters.
    if (!readyToLogin.load() || !param) return false;
    const tagCtrlThreadParam p = params();
    std::string ip = fieldText(p.ip, sizeof p.ip);
    // User name and password are URL-encoded, since they are placed in the query string as they
    // are.
    std::string user = UrlEncode(fieldText(p.userName, sizeof p.userName));
    std::string pwd = UrlEncode(fieldText(p.password, sizeof p.password));
    std::string path = "/cgi-bin/CGIProxy.fcgi?usr=" + user + "&pwd=" + pwd + "&cmd=" + cmd;
    char host[sizeof p.ip + 16];
    std::snprintf(host, sizeof host, "%s:%d", ip.c_str(), static_cast<int>(p.webPort));

    CHttpParser http;
    http.mallocSendData(kInfoSendBuffer);
    http.setRequest(path.c_str(), "GET", host, nullptr, nullptr);
    http.createHttpSocket();
    VlQuitWatch<CHttpParser> watch(this, http);
    int rc = http.httpConnect(ip.c_str(), static_cast<short>(p.webPort));
    // A failed or abandoned connect returns before any request is sent.
    if (rc == HTTP_TIMEOUT || rc == HTTP_ERROR || rc == HTTP_ABANDONED) {
        http.closeHttpSocket();
        return false;
    }
    if (http.httpRequest() == HTTP_ABANDONED) {
        http.closeHttpSocket();
        return false;
    }
    // The response is read only on a live connection, waiting up to kInfoIdleWaits idle steps for
    // it.
    if (http.IsConnected()) http.httpResponse(kInfoIdleWaits);
    const char* data = http.GetContentData();
    if (data) body.assign(data, static_cast<size_t>(http.GetContentLength()));
    http.closeHttpSocket();
    // Success means the response had content, even if that content is empty or lacks the wanted
    // field.
    return data != nullptr;
}

void CCtrl::InitPlugin() {
    std::string body, name;
    if (!fetchCgi("getDevInfo", body)) return;
    char area[256] = {};
    if (!extract(body, "<productName>", "</productName>", sizeof area, name)) return;
    // The zeroed 256-byte area keeps the name terminated, and the full area size is reported
    // whatever the name's length.
    std::memcpy(area, name.data(), name.size());
    CallMsg(NET_MSG_PRODUCT_NAME, area, sizeof area);
}

void CCtrl::GetDeviceAllInfo() {
    std::string body, text;
    if (!fetchCgi("getProductAllInfo", body)) return;
    char all[1000] = {};
    // The body is cut to 999 bytes, so the reported 1000-byte area always ends in zero.
    std::memcpy(all, body.data(), std::min(body.size(), sizeof all - 1));
    CallMsg(NET_MSG_DEV_ALL_INFO, all, sizeof all);
    char rows[20] = {};
    // Motion rows and columns are reported separately, each only when its field is in the body and
    // shorter than 20 characters.
    if (extract(body, "<motionAreaRows>", "</motionAreaRows>", sizeof rows, text)) {
        std::memcpy(rows, text.data(), text.size());
        CallMsg(NET_MSG_MOTION_ROWS, rows, sizeof rows);
    }
    char cols[20] = {};
    if (extract(body, "<motionAreaCols>", "</motionAreaCols>", sizeof cols, text)) {
        std::memcpy(cols, text.data(), text.size());
        CallMsg(NET_MSG_MOTION_COLS, cols, sizeof cols);
    }
}

void CCtrl::GetHttpsPort() {
    std::string body, port;
    if (!fetchCgi("getPortInfo", body)) return;
    char area[20] = {};
    // The port goes out as text in a zeroed 20-byte area; the field must be shorter than 20
    // characters.
    if (!extract(body, "<httpsPort>", "</httpsPort>", sizeof area, port)) return;
    std::memcpy(area, port.data(), port.size());
    CallMsg(NET_MSG_HTTPS_PORT, area, sizeof area);
}
