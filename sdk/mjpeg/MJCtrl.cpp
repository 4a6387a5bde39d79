/*
 * Runs the control connection of a legacy MJPEG camera on one worker thread. Each round of
 * ThreadWork first checks the credentials over HTTP with check_user.cgi, reading the privilege
 * after "var pri=". It then connects in connectStep, sends the login and stays in loggedIn,
 * receiving and sending keep-alives, until the connection is lost, a reconnect is requested or the
 * thread is stopped. ParseMsg answers a login acceptance with the verify request and turns start
 * answers and three opaque messages into callback events. The request methods run on other threads
 * and send only under sockLock while connected.
 */
#include "MJCtrl.h"

#include "MJHead.h"
#include "h264/Security.h"
#include <kestrova/vllog.h>
#include "runtime/wire.h"
#include "transport/Worker.h"


#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pause at the end of every pass of loggedIn, so the receive and keep-alive checks run about 25
// times a second.
constexpr int kLoopSleepMs = 40;
// Pause between failed socket creations and while there is nothing to connect with.
constexpr int kCreateRetryMs = 100;
// Between two failed connects: a refused connect returns at once, and retrying without a pause
// would flood the owner with failure events.
constexpr int kConnectRetryMs = 50;
// Size of the buffer allocated for the check request.
constexpr int kCheckSendBuffer = 512;
// Marks the privilege number in the body of the check answer.
constexpr char kPrivilegeKey[] = "var pri=";


// Text of a fixed-size field that may fill all its bytes without a terminator: strnlen stops at
// size.
std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The fixed length each opaque camera message is passed on with.
int opaqueLength(int code) {
    // Only the three opaque codes have a length, and ParseMsg calls this for those codes only.
    switch (code) {
    case MJ_OPAQUE_17: return 21;
    case MJ_OPAQUE_18: return 22;
    case MJ_OPAQUE_25: return 23;
    default: return -1;
    }
}

}  // namespace

CMJCtrl::CMJCtrl(tagCtrlThreadParam* p, MJCtrlMsgCallBack cb, void* user) : CDataBase(p), callback(cb), userData(user) {
    setFrameShape(kMJControlFrameShape);
}

CMJCtrl::~CMJCtrl() {
    // The worker is joined before the callback is cleared, so no event arrives once it is gone.
    CloseThread();
    callback = nullptr;
    userData = nullptr;
}

int CMJCtrl::GetConterMsgHeadSize() { return kMJHeadSize; }
bool CMJCtrl::CheckDataString(void* at) { return MJCheck(at, kMJControlMagic); }
long long CMJCtrl::GetDataLength(void* at) { return MJTotalLength(at); }
char* CMJCtrl::mallocCtlHead(int command, int& length) { return MJMallocHead(kMJControlMagic, command, length); }

void CMJCtrl::CallMsg(int id, void* data, int len) {
    // Events are dropped without a callback; data points to memory of the caller, often a local.
    if (callback) callback(id, data, userData, len);
}

void* CMJCtrl::threadMain(void* self) {
    auto* ctrl = static_cast<CMJCtrl*>(self);
    ctrl->ThreadWork();
    ctrl->thread.ReleseThread();
    return nullptr;
}

void CMJCtrl::StartThread() {
    // Only the first call starts the worker.
    if (started.exchange(true)) return;
    StartWorkerThread(thread, &CMJCtrl::threadMain, this, "ctrl_thread");
}

void CMJCtrl::CloseThread() {
    if (!started.load() || !thread.handle()) return;
    // quit before the HTTP client's flag: the worker looks at quit after re-arming the client, so
    // a check that starts after this point still gives up.
    setQuit();
    checkClient.setUserQuit(true);
    if (sock) sock->_connectQuit();
    // The quit message wakes the worker's drain; the join below has no time limit.
    thread.postQuitMsg(VL_MSG_QUIT, 0, 0);
    thread.waitForSingleObject(-1);
    thread.closeHandle();
}

void CMJCtrl::closeConnection() { CloseWorkerSocket(sock.get(), sockLock, connected); }

// Returns true whenever the key is found, even with no digits after it: "var pri=255;" gives 255,
// "var pri= -2" gives -2, "var pri=;" gives 0. Each digit step clamps to INT_MAX, so 99999999999
// gives INT_MAX, or -INT_MAX with a minus sign.
bool CMJCtrl::ParsePrivilege(const char* body, int length, int* privilege) {
    if (!body || length <= 0) return false;
    const char* at = VlFind(body, length, kPrivilegeKey);
    if (!at) return false;
    const char* p = at + sizeof kPrivilegeKey - 1;
    const char* end = body + length;
    while (p < end && *p == ' ') ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    long long value = 0;
    // Digits up to ";" (or whatever else ends the number), held within int range.
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        if (value > INT_MAX) value = INT_MAX;
    }
    if (privilege) *privilege = static_cast<int>(negative ? -value : value);
    return true;
}

CMJCtrl::Step CMJCtrl::credentialCheck() {
    // userRight is reset each round, so a failed or skipped check leaves 0 for the verify event.
    userRight = 0;
    // Without connection parameters the check is skipped and the connection goes ahead.
    if (!param) return Step::Go;
    const tagCtrlThreadParam p = params();
    std::string ip = fieldText(p.ip, sizeof p.ip);
    // User and password are URL-encoded into the query; host takes the form ip:port.
    std::string path = "/check_user.cgi?user=" + UrlEncode(fieldText(p.userName, sizeof p.userName)) +
                       "&pwd=" + UrlEncode(fieldText(p.password, sizeof p.password));
    char host[sizeof p.ip + 16];
    std::snprintf(host, sizeof host, "%s:%d", ip.c_str(), static_cast<int>(p.port));

    checkClient.mallocSendData(kCheckSendBuffer);
    checkClient.setRequest(path.c_str(), "GET", host, nullptr, nullptr);
    checkClient.createHttpSocket();
    // Creating the socket re-arms the client; a stop that came before must still hold.
    if (isQuit()) {
        checkClient.closeHttpSocket();
        return Step::End;
    }
    // Any connect failure other than a stop lets the session connect without a privilege check;
    // only HTTP_ABANDONED ends the thread.
    int rc = checkClient.httpConnect(ip.c_str(), static_cast<short>(p.port));
    if (rc == HTTP_ABANDONED) {
        checkClient.closeHttpSocket();
        return Step::End;
    }
    if (rc != HTTP_SUCCESS) {
        checkClient.closeHttpSocket();
        return Step::Go;
    }
    // Other results of the request and response are not checked: whatever body arrived is examined
    // below.
    if (checkClient.httpRequest() == HTTP_ABANDONED || checkClient.httpResponse(kCheckIdleWaits) == HTTP_ABANDONED) {
        checkClient.closeHttpSocket();
        return Step::End;
    }
    checkClient.closeHttpSocket();
    const char* body = checkClient.GetContentData();
    int length = checkClient.GetContentLength();
    // No body: go on, with no privilege event.
    if (!body || length <= 0) {
        checkClient.freeContentData();
        return Step::Go;
    }
    int privilege = 0;
    // A body without the key counts as refused: the event carries 0, and End stops the worker for
    // good because ThreadWork returns. With the key, the privilege is kept for the verify event.
    bool accepted = ParsePrivilege(body, length, &privilege);
    checkClient.freeContentData();
    int32_t flag = accepted ? 1 : 0;
    if (accepted) userRight = privilege;
    CallMsg(NET_MSG_PRIVILEGE, &flag, sizeof flag);
    return accepted ? Step::Go : Step::End;
}

CMJCtrl::Step CMJCtrl::connectStep() {
    for (;;) {
        // Each attempt starts from a fresh receive state and first takes pending messages: a quit
        // ends the worker, and a reconnect request goes back to the credential check.
        resetRecv();
        Drain d = drain();
        if (d == Drain::Quit) return Step::End;
        if (d == Drain::Reconnect) return Step::Restart;
        if (!sock || !param) {
            // Nothing to connect with: wait for the stop instead of spinning.
            if (pause(kCreateRetryMs) == Drain::Quit) return Step::End;
            continue;
        }
        // Socket creation is retried every 100 ms until it works or a message interrupts.
        while (OpenWorkerSocket(sock.get(), sockLock) < 0) {
            Drain p = pause(kCreateRetryMs);
            if (p == Drain::Quit) return Step::End;
            if (p == Drain::Reconnect) return Step::Restart;
        }
        // A stop that arrives during socket creation is honoured before connecting.
        if (isQuit()) {
            closeConnection();
            return Step::End;
        }
        int rc = ConnectWorkerSocket(sock.get(), params());
        if (rc == VL_TRANSPORT_OK) {
            // connected lets the request methods send, and it is set only once the TCP connect has
            // succeeded.
            connected = true;
            return Step::Go;
        }
        vl_log("connect error -- %d\n", params().ownerIndex);
        closeConnection();
        // A stopped connect ends the worker without a failure event.
        if (rc == VL_TRANSPORT_STOPPED) return Step::End;
        int32_t status = ConnectFailureStatus(rc);
        // Every other failure reports its status and tries again after 50 ms, without a new
        // credential check.
        CallMsg(NET_MSG_CONNECT_FAILED, &status, sizeof status);
        Drain p = pause(kConnectRetryMs);
        if (p == Drain::Quit) return Step::End;
        if (p == Drain::Reconnect) return Step::Restart;
    }
}

CMJCtrl::Step CMJCtrl::loggedIn(char* chunk) {
    for (;;) {
        Drain d = drain();
        if (d == Drain::Reconnect) {
            closeConnection();
            vl_log("mustReconnect -- 2 ");
            return Step::Restart;
        }
        if (d == Drain::Quit) {
            vl_log("WM_QUIT -- 1");
            closeConnection();
            return Step::End;
        }
        int counter = 0;
        // -1 and -3 are handled as a lost connection and lead to a new round that begins with the
        // credential check; -4 ends the worker.
        int rc = RecvData(chunk, counter);
        if (rc == -1 || rc == -3) {
            closeConnection();
            vl_log("mustReconnect -- 3 ");
            return Step::Restart;
        }
        if (rc == -4) {
            closeConnection();
            return Step::End;
        }
        // kKeepAliveMs is measured from lastKeepAlive, which ThreadWork seeds at start and only
        // this step advances.
        if (PeriodElapsed(lastKeepAlive, kKeepAliveMs)) {
            // The keep-alive is the bare login request: a header with code 0 and no payload.
            sendOnWorker(OPR_LOGIN_REQ, nullptr, 0);
            lastKeepAlive = GetTickCount();
        }
        SleepMs(kLoopSleepMs);
    }
}

void CMJCtrl::ThreadWork() {
    std::vector<char> chunk(kChunkSize);
    // The keep-alive period runs from the last keep-alive, across reconnections: a login on a new
    // connection does not restart it.
    lastKeepAlive = GetTickCount();
    for (;;) {
        // Every round, including each after a lost connection or reconnect request, checks the
        // credentials again before connecting.
        Step s = credentialCheck();
        if (s == Step::End) return;
        s = connectStep();
        if (s == Step::End) return;
        if (s == Step::Restart) continue;
        // The login request goes out right after connecting; ParseMsg answers an accepted login
        // with the verify request.
        sendOnWorker(OPR_LOGIN_REQ, nullptr, 0);
        s = loggedIn(chunk.data());
        if (s == Step::End) return;
    }
}

int CMJCtrl::sendOnWorker(int code, const void* payload, int len) {
    // total goes in as the payload length and is handed to SendCmdData as MJMallocHead leaves it.
    // No lock is taken here; sendRequest takes sockLock around it.
    int total = len;
    char* msg = MJMallocHead(kMJControlMagic, code, total);
    if (!msg) return -1;
    // A zero or negative len sends the header alone.
    if (len > 0) std::memcpy(msg + kMJHeadSize, payload, static_cast<size_t>(len));
    int rc = SendCmdData(msg, total, sendRetries);
    std::free(msg);
    return rc;
}

int CMJCtrl::sendRequest(int code, const void* payload, int len) {
    // sockLock is also the lock closeConnection passes, so a request never goes to a socket being
    // closed; -1 while not connected.
    std::lock_guard<std::mutex> g(sockLock);
    if (!connected.load() || !sock) return -1;
    return sendOnWorker(code, payload, len);
}

int CMJCtrl::VideoStartReq() {
    // Start requests carry the single byte 1; end requests carry no payload.
    uint8_t one = 1;
    return sendRequest(OPR_VIDEO_START_REQ, &one, 1);
}
int CMJCtrl::VideoEnd() { return sendRequest(OPR_VIDEO_END, nullptr, 0); }
int CMJCtrl::AudioStartReq() {
    uint8_t one = 1;
    return sendRequest(OPR_AUDIO_START_REQ, &one, 1);
}
int CMJCtrl::AudioEnd() { return sendRequest(OPR_AUDIO_END, nullptr, 0); }
int CMJCtrl::TalkStartReq() {
    uint8_t one = 1;
    return sendRequest(OPR_TALK_START_REQ, &one, 1);
}
int CMJCtrl::TalkEnd() { return sendRequest(OPR_TALK_END, nullptr, 0); }
int CMJCtrl::DecoderControlReq(int command) {
    // Only the low 8 bits of command are sent: 258 goes out as 2.
    uint8_t c = static_cast<uint8_t>(command);
    return sendRequest(OPR_DECODER_CONTROL_REQ, &c, 1);
}
int CMJCtrl::VideoFrameIntervalReq(int interval) {
    unsigned char p[4];
    // The interval goes out as 4 little-endian bytes.
    WriteLE32(p, static_cast<uint32_t>(interval));
    return sendRequest(OPR_VIDEO_FRAME_INTERVAL, p, sizeof p);
}
int CMJCtrl::CameraParamsFetchReq() { return sendRequest(OPR_CAMERA_PARAMS_FETCH_REQ, nullptr, 0); }
int CMJCtrl::CameraParamsSetReq(int parameter, int value) {
    // Parameter and value are each cut to one byte.
    uint8_t p[2] = {static_cast<uint8_t>(parameter), static_cast<uint8_t>(value)};
    return sendRequest(OPR_CAMERA_PARAMS_SET_REQ, p, sizeof p);
}
int CMJCtrl::KeepAliveReq() { return sendRequest(OPR_KEEP_ALIVE, nullptr, 0); }

void CMJCtrl::SendSockMsg(unsigned code, int64_t, int64_t) {
    // Only the transport's reconnect notice is acted on, posted to the worker as VL_MSG_RECONNECT;
    // other codes and both arguments are ignored.
    if (code == VL_ROAD_MSG_RECONNECT) thread.postThreadMessage(VL_MSG_RECONNECT, 0, 0);
}

void CMJCtrl::sendVerify() {
    // The caller's record is shared with every other session: cut copies, never the record.
    char payload[kMJVerifyPayload] = {};
    if (param) {
        const tagCtrlThreadParam p = params();
        std::memcpy(payload, p.userName, strnlen(p.userName, kMJVerifyChars));
        std::memcpy(payload + kMJVerifyField, p.password, strnlen(p.password, kMJVerifyChars));
    }
    sendOnWorker(OPR_VERIFY_REQ, payload, sizeof payload);
}

void CMJCtrl::raiseStart(int okId, int okStatus, int errStatus, const char* payload, int len, const char* what) {
    // The owner index is used only for logging.
    int owner = params().ownerIndex;
    // The answer starts with a 16-bit little-endian result, where 0 means success; callers have
    // checked that 2 bytes are there.
    uint16_t result = ReadLE16(payload);
    int32_t status;
    int length;
    if (result == 0) {
        // The stream value follows the result; an answer without it cannot start anything.
        if (len < 6) {
            vl_log("%s -- answer of %d bytes refused\n", what, len);
            return;
        }
        // On success the callback's length argument carries the 32-bit stream value, not a byte
        // count: bytes 00 00 05 00 00 00 give okStatus with length 5. On failure it carries the
        // result code, with errStatus.
        uint32_t value = ReadLE32(payload + 2);
        status = okStatus;
        length = static_cast<int>(value);
        if (okId == NET_MSG_LIVE) vl_log("OPR_VIDEO_START_RESP--%u---\n\n", value);
    } else {
        status = errStatus;
        length = result;
        if (okId == NET_MSG_LIVE) vl_log("OPR_VIDEO_START_RESP--error--%d\n\n", owner);
    }
    CallMsg(okId, &status, length);
}

void CMJCtrl::ParseMsg(void* message) {
    char* m = static_cast<char*>(message);
    long long total = MJTotalLength(m);
    // Messages shorter than a header or longer than kMaxMessageSize are dropped.
    if (total < kMJHeadSize || total > kMaxMessageSize) return;
    int len = static_cast<int>(total - kMJHeadSize);
    const char* payload = m + kMJHeadSize;
    int code = MJOperation(m);
    vl_log("ParseMsg -- %d msg:%d\n", params().ownerIndex, code);

    switch (code) {
    case OPR_LOGIN_RESP: {
        // The login answer's result goes out as the callback's length argument; an acceptance
        // sends the verify request before the event is raised.
        if (len < 2) return;
        uint16_t result = ReadLE16(payload);
        int32_t status;
        if (result == 0) {
            sendVerify();
            status = MJ_LOGIN_ACCEPTED;
        } else {
            vl_log("err\n\n");
            status = MJ_LOGIN_REFUSED;
        }
        CallMsg(NET_MSG_LOGIN, &status, result);
        return;
    }
    case OPR_VERIFY_RESP: {
        if (len < 3) return;
        uint16_t result = ReadLE16(payload);
        vl_log("OPR_VERIFY_RESP %d\n", result);
        // The verify event packs the 16-bit result, the third payload byte and the privilege from
        // this round's credential check as little-endian fields at 0, 2 and 3.
        unsigned char event[kMJVerifyEventSize];
        WriteLE16(event, result);
        event[2] = static_cast<unsigned char>(payload[2]);
        WriteLE32(event + 3, static_cast<uint32_t>(userRight.load()));
        CallMsg(NET_MSG_VERIFY, event, sizeof event);
        return;
    }
    case OPR_VIDEO_START_RESP:
        // Each start answer needs its 2-byte result; raiseStart also checks that the stream value
        // fits.
        if (len < 2) return;
        raiseStart(NET_MSG_LIVE, MJ_VIDEO_STARTED, MJ_VIDEO_ERROR, payload, len, "OPR_VIDEO_START_RESP");
        return;
    case OPR_AUDIO_START_RESP:
        if (len < 2) return;
        raiseStart(NET_MSG_AUDIO, MJ_AUDIO_STARTED, MJ_AUDIO_ERROR, payload, len, "OPR_AUDIO_START_RESP");
        return;
    case OPR_TALK_START_RESP:
        if (len < 2) return;
        raiseStart(NET_MSG_TALK, MJ_TALK_STARTED, MJ_TALK_ERROR, payload, len, "OPR_TALK_START_RESP");
        return;
    case MJ_OPAQUE_17:
    case MJ_OPAQUE_18:
    case MJ_OPAQUE_25: {
        int want = opaqueLength(code);
        // The receiver reads the fixed length: a shorter message would send it past the payload.
        if (len < want) {
            vl_log("ParseMsg -- message %d of %d bytes refused\n", code, len);
            return;
        }
        // The opaque messages go to the owner under the connect-failure event id, cut to their
        // fixed length: an MJ_OPAQUE_17 message of 30 bytes passes 21.
        CallMsg(NET_MSG_CONNECT_FAILED, const_cast<char*>(payload), want);
        return;
    }
    default:
        // Every other code is ignored.
        return;
    }
}
