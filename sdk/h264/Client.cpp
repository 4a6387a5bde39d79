#include "Client.h"

#include "MsgHead.h"
#include "Records.h"
#include "Security.h"
#include "Setup.h"
#include <kestrova/vllog.h>
#include "runtime/wire.h"
#include "transport/Worker.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr int kStatusReady = 4;
constexpr int kStatusRetrying = 3;
constexpr int kStatusProbeFailed = 12;
constexpr int kRetryPauseMs = 50;
constexpr int kProbeRetryPauseMs = 1000;
constexpr int kKeyWaitSleepMs = 40;
// The rest between two receive passes once the line is quiet.
constexpr int kQuietWaitMs = 10;
constexpr int kNameFieldShort = 64;
constexpr int kNameFieldLong = 128;

// Zero-terminated copies of the 64-byte credentials.
void putCredentials(char* at, const tagCtrlThreadParam& p) {
    VlCopyField(at, 64, p.userName, sizeof p.userName);
    VlCopyField(at + 64, 64, p.password, sizeof p.password);
}

}  // namespace

CClient::CClient(const char* url, tagCtrlThreadParam* p, int queueConfig, VL_MEDIA_MSG_CALLBACK msgCallback,
                 VL_MEDIA_FRAME_CALLBACK frameCallback, void* user, int channelConfig)
    : CDataBase(p),
      m_msgUser(user),
      m_frameUser(user),
      m_msgCallback(msgCallback),
      m_frameCallback(frameCallback),
      m_prebufferFrames(queueConfig >> 16),
      m_channel(channelConfig & 0xffff),
      m_autoReconnect(static_cast<unsigned>(channelConfig) > 65535u) {
    setFrameShape(kVlraFrameShape);
    int reserve = queueConfig & 0xffff;
    m_queued = reserve != 0;
    m_frameHandler = m_queued ? &CClient::PushFrame : &CClient::CallFrame;
    int len = 4 + kMediaTalkMaxData;
    m_talkMsg = VlraMallocHead(MEDIA_TALK_DATA, len);
    m_talkPayload = m_talkMsg ? m_talkMsg + kVlraHeadSize : nullptr;
    ParseURL(url);
}

CClient::~CClient() {
    CloseThread();
    param = nullptr;
    std::free(m_talkMsg);
    std::free(m_fileName);
    clearQueue();
    m_encrypt.DeleteRootCert();
}

void CClient::StartThread() {
    m_endReported = false;
    m_deviceEnded = false;
    m_pauseAsked = false;
    if (m_queued) {
        m_avEnded = false;
        StartWorkerThread(m_avThread, &CClient::AVThread, this, "AVThread");
    }
    quit = false;
    StartWorkerThread(m_netThread, &CClient::NetThreadEntry, this, "NetThread");
}

void CClient::CloseThread() {
    bool net = m_netThread.handle() != 0;
    bool av = m_avThread.handle() != 0;
    // quit first: a connect that begins after this sees it, one already running is cut short.
    quit = true;
    if (sock) sock->_connectQuit();
    if (net) m_netThread.postThreadMessage(VL_MSG_QUIT, 0, 0);
    if (av) m_avThread.postThreadMessage(VL_MSG_QUIT, 0, 0);
    if (net) {
        m_netThread.waitForSingleObject(-1);
        m_netThread.closeHandle();
    }
    if (av) {
        m_avThread.waitForSingleObject(-1);
        m_avThread.closeHandle();
    }
}

int CClient::report(int id, int status, int arg) {
    int value = status;
    if (m_msgCallback) m_msgCallback(id, &value, m_msgUser, arg);
    return value;
}

int CClient::PostMsg(int id, int64_t p1, int64_t p2) {
    m_netThread.postThreadMessage(static_cast<uint32_t>(id), p1, p2);
    return 1;
}

bool CClient::napUntil(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (quit) return true;
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Only what is left of the wait: whole 10 ms steps would stretch every frame interval.
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
    }
}

bool CClient::napUntilQuit(int ms) {
    return napUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0)));
}

bool CClient::reportEndOnce() {
    if (m_endReported.exchange(true)) return false;
    reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_END);
    return true;
}

void CClient::postToPacing(uint32_t id, int64_t p1, int64_t p2) {
    if (!m_queued || m_avEnded || m_avThread.handle() == 0) return;
    m_avThread.postThreadMessage(id, p1, p2);
}

bool CClient::takeNetMessage(MSG* msg) {
    if (!m_deferred.empty()) {
        *msg = m_deferred.front();
        m_deferred.erase(m_deferred.begin());
        return true;
    }
    return m_netThread.peekMessage(msg);
}

// ---- framing of the H.264 family ----

int CClient::GetConterMsgHeadSize() { return kVlraHeadSize; }
bool CClient::CheckDataString(void* at) { return VlraCheck(at); }
long long CClient::GetDataLength(void* at) { return VlraTotalLength(at); }
char* CClient::mallocCtlHead(int command, int& length) { return VlraMallocHead(command, length); }

// ---- the locator ----

void CClient::ParseURL(const char* url) {
    if (!url) return;
    size_t urlLen = std::strlen(url);
    if (urlLen < 2) return;
    int slashes = 0;
    for (size_t i = 0; i < urlLen; ++i) slashes += url[i] == '/';
    m_longUrl = slashes >= 4;
    m_recordType = url[0] - '0';
    const char* text = url + 2;
    const char* slash = std::strchr(text, '/');
    if (slash && static_cast<size_t>(slash - text) < urlLen - 1 && slash[1] == '/') {
        text = slash + 2;
        slash = std::strchr(text, '/');
    }
    if (!slash || slash - text < 8) return;
    const char* candidate = slash + 1;
    const char* dot = std::strrchr(candidate, '.');
    if (dot && dot > candidate) m_fileName = strdup(candidate);
}

// ---- sending ----

void CClient::openSocket() { OpenWorkerSocket(sock.get(), m_sockLock); }

void CClient::closeSocket() { CloseWorkerSocket(sock.get(), m_sockLock, m_ready); }

int CClient::sendCommand(int command, const void* payload, int len, int plainRetries, int encRetries) {
    std::lock_guard<std::mutex> g(m_sockLock);
    if (!m_ready || !sock) return 0;
    bool seal = m_encrypted && m_keySet && m_encrypt.HasAESKey() && len > 0;
    int total = 0;
    char* msg = VlBuildMessage(m_encrypt, m_encrypted && m_keySet, command, payload, len, total);
    if (!msg) return -1;
    int rc = SendCmdData(msg, total, seal ? encRetries : plainRetries);
    std::free(msg);
    return rc;
}

int CClient::sendAccess(int command, uint8_t audioMask) {
    char payload[kMediaAccessPayload] = {};
    const tagCtrlThreadParam p = params();
    payload[0] = static_cast<char>(p.accessMode & 0xff);
    putCredentials(payload + 1, p);
    if (command == MEDIA_OPEN_LIVE) WriteLE32(payload + 129, static_cast<uint32_t>(p.userId));
    if (command == MEDIA_OPEN_AUDIO) payload[kMediaAudioMaskOffset] = static_cast<char>(audioMask);
    return sendCommand(command, payload, sizeof payload, command == MEDIA_OPEN_LIVE ? 100 : m_sendRetries);
}

int CClient::sendTalkRequest(int command, bool withUserId) {
    char payload[kMediaTalkPayload] = {};
    const tagCtrlThreadParam p = params();
    putCredentials(payload, p);
    if (withUserId) WriteLE32(payload + 128, static_cast<uint32_t>(p.userId));
    int retries = command == MEDIA_CLOSE_PLAYBACK ? m_sendRetries : 100;
    return sendCommand(command, payload, sizeof payload, retries);
}

int CClient::sendHeadOnly(int command) {
    std::lock_guard<std::mutex> g(m_sockLock);
    if (!m_ready || !sock) return 0;
    int len = 0;
    char* msg = VlraMallocHead(command, len);
    if (!msg) return -1;
    int rc = SendCmdData(msg, len, m_sendRetries);
    std::free(msg);
    return rc;
}

int CClient::OpenAudio() { return sendAccess(MEDIA_OPEN_AUDIO, 0); }

int CClient::OpenAudioAtType(int type) {
    uint8_t mask = 0;
    if (type >= 9 && type <= 12) mask = static_cast<uint8_t>(1u << (type - 9));
    return sendAccess(MEDIA_OPEN_AUDIO, mask);
}

int CClient::CloseAudio() { return sendAccess(MEDIA_CLOSE_AUDIO, 0); }

int CClient::OpenTalk() {
    sendTalkRequest(MEDIA_OPEN_TALK, true);
    return 0;
}

int CClient::CloseTalk() {
    sendTalkRequest(MEDIA_CLOSE_TALK, false);
    return 0;
}

int CClient::SendTalkData(uint32_t, uint32_t, uint32_t, const unsigned char* data, int length) {
    if (length < 0 || length > kMediaTalkMaxData || (length > 0 && !data) || !m_talkMsg) return -1;
    // Readiness and the socket are looked at under the lock that also guards closing and
    // re-creating the socket, so a packet never goes to a descriptor that is being replaced.
    std::lock_guard<std::mutex> g(m_sockLock);
    if (!m_ready || !sock) return 0;
    WriteLE32(m_talkPayload, static_cast<uint32_t>(length));
    WriteLE32(m_talkMsg + 8, static_cast<uint32_t>(length + 4));
    if (length > 0) std::memcpy(m_talkPayload + 4, data, static_cast<size_t>(length));
    if (m_encrypted && m_keySet && length >= 128) VlEncryptBlockHeads(m_encrypt, m_talkPayload, length + 4);
    return SendCmdData(m_talkMsg, kVlraHeadSize + 4 + length, 0);
}

int CClient::OpenLive() {
    if (!m_fileName) return sendAccess(MEDIA_OPEN_LIVE, 0);
    int field = m_longUrl ? kNameFieldLong : kNameFieldShort;
    size_t nameLen = std::strlen(m_fileName);
    if (nameLen >= static_cast<size_t>(field)) {
        // A cut name would ask the camera for some other recording; refuse instead.
        vl_log("playback name of %zu bytes does not fit its %d-byte field\n", nameLen, field);
        return -1;
    }
    char payload[kMediaPlaybackLong] = {};
    int len = m_longUrl ? kMediaPlaybackLong : kMediaPlaybackShort;
    WriteLE32(payload, static_cast<uint32_t>(m_recordType));
    std::memcpy(payload + 4, m_fileName, nameLen);
    const tagCtrlThreadParam p = params();
    putCredentials(payload + 4 + field, p);
    WriteLE32(payload + 4 + field + 128, static_cast<uint32_t>(p.userId));
    return sendCommand(MEDIA_OPEN_PLAYBACK, payload, len, 100);
}

int CClient::CloseLive() {
    if (!m_fileName) return sendAccess(MEDIA_CLOSE_LIVE, 0);
    return sendTalkRequest(MEDIA_CLOSE_PLAYBACK, false);
}

void CClient::PausePlay() {
    if (!m_fileName) return;
    m_pauseAsked = true;
    postToPacing(AV_MSG_PAUSE);
    sendHeadOnly(MEDIA_PAUSE);
}

void CClient::ResumePlay() {
    if (!m_fileName) return;
    m_pauseAsked = false;
    postToPacing(AV_MSG_RESUME);
    sendHeadOnly(MEDIA_RESUME);
}

void CClient::Seek(double percent) {
    if (!m_fileName || !m_ready || std::isnan(percent)) return;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    {
        std::lock_guard<std::mutex> s(m_seekLock);
        std::lock_guard<std::mutex> q(m_queueLock);
        m_discarding = true;
        m_deviceEnded = false;
        for (FRAME_HEAD& f : m_frameQueue) std::free(f.frame);
        m_frameQueue.clear();
        m_queuedBytes = 0;
    }
    int32_t totalFrames;
    {
        std::lock_guard<std::mutex> g(m_infoLock);
        totalFrames = m_playInfo.totalFrames;
    }
    char payload[4];
    WriteLE32(payload, static_cast<uint32_t>(static_cast<int32_t>(m_durationMs.load() * percent / 100.0)));
    double index = totalFrames > 0 ? totalFrames * percent / 100.0 : 0;
    m_seekIndex = static_cast<uint32_t>(index);
    // Marked before sending: the reply and the first frame of the new position can be parsed on
    // the network thread before the send returns here.
    m_seekWhilePaused = m_pauseAsked.load();
    if (sendCommand(MEDIA_SEEK, payload, sizeof payload, 0, 0) != 1) {
        m_seekWhilePaused = false;
        m_discarding = false;
    }
}

// ---- receiving ----

void CClient::ParseMsg(void* message) {
    char* msg = static_cast<char*>(message);
    int command = VlraCommand(msg);
    int len = static_cast<int>(VlraTotalLength(msg) - kVlraHeadSize);
    char* payload = msg + kVlraHeadSize;

    if (m_encrypted && command != CTRL_CGI_RESULT && command != CTRL_KEY_EXCHANGE) {
        if (command == MEDIA_VIDEO_FRAME || command == MEDIA_AUDIO_FRAME) {
            if (!VlDecryptBlockHeads(m_encrypt, payload, len)) return;
        } else {
            // Whole payload, in an area as large as it; on failure it stays as received.
            VlDecryptIncoming(m_encrypt, msg);
        }
    }

    switch (command) {
    case MEDIA_LIVE_REPLY:
    case MEDIA_TALK_OPEN_REPLY:
    case MEDIA_TALK_CLOSE_REPLY: {
        if (len < 4) return;
        int32_t result = static_cast<int32_t>(ReadLE32(payload));
        if (command == MEDIA_LIVE_REPLY)
            reportChannel(NET_MSG_LIVE, result + 10);
        else
            reportChannel(command == MEDIA_TALK_OPEN_REPLY ? NET_MSG_TALK_OPEN : NET_MSG_TALK_CLOSE, result);
        return;
    }
    case MEDIA_PLAYBACK_INFO: {
        int expected = m_encrypted ? VlEncryptedSize(sizeof(tagPlayInfo)) : static_cast<int>(sizeof(tagPlayInfo));
        if (len != expected) {
            reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_BAD_INFO);
            return;
        }
        tagPlayInfo info;
        VlReadRecord(payload, len, &info);
        if (info.totalFrames < m_prebufferFrames && info.result != 0) m_prebufferFrames = info.totalFrames;
        {
            std::lock_guard<std::mutex> g(m_infoLock);
            m_playInfo = info;
        }
        postToPacing(AV_MSG_PLAY_INFO);
        reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_OPENED + info.result);
        return;
    }
    case MEDIA_SEEK_REPLY: {
        // A short reply still ends the discarding; what is missing counts as "not usable".
        int32_t result = len >= 4 ? static_cast<int32_t>(ReadLE32(payload)) : -1;
        int32_t position = len >= 8 ? static_cast<int32_t>(ReadLE32(payload + 4)) : 0;
        // Frames after the reply are from the new position: stop discarding in stream order, not
        // when the pacing thread gets round to the reply.
        m_discarding = false;
        postToPacing(AV_MSG_SEEK_REPLY, result, position);
        return;
    }
    case MEDIA_PLAYBACK_END:
        if (!m_queued) {
            reportEndOnce();
            return;
        }
        // Queued, the camera's end only means it has sent everything: the pacing thread reports
        // the end once the queue has been shown. An end that arrives while a seek's frames are
        // being discarded was sent before the camera saw the seek: it is not the new position's.
        {
            std::lock_guard<std::mutex> q(m_queueLock);
            if (m_discarding) return;
            m_deviceEnded = true;
        }
        // Pacing that has already ended (on its own, or without playback information) will not
        // report it; the end is reported once per playback either way.
        if (m_avEnded) reportEndOnce();
        return;
    case MEDIA_VIDEO_FRAME:
    case MEDIA_AUDIO_FRAME: {
        if (len < static_cast<int>(sizeof(tagFrameHeadInfo))) return;
        const auto* info = reinterpret_cast<const tagFrameHeadInfo*>(payload);
        bool video = command == MEDIA_VIDEO_FRAME;
        uint32_t frameLen = ReadLE32(payload + (video ? 8 : 12));
        if (static_cast<uint64_t>(frameLen) + sizeof(tagFrameHeadInfo) != static_cast<uint64_t>(len)) return;
        (this->*m_frameHandler)(video ? FRAME_TYPE_VIDEO : FRAME_TYPE_AUDIO, info, static_cast<int>(frameLen));
        // A frame dropped while discarding is from before the seek: the mark waits for the first
        // frame of the new position.
        if (video && !m_discarding && m_seekWhilePaused.exchange(false)) postToPacing(AV_MSG_SEEK_FRAME);
        return;
    }
    case CTRL_KEY_EXCHANGE:
        // Once ready, other threads encrypt with the installed key without a lock: a second reply
        // (a confused or hostile camera) must not replace it under them.
        if (m_ready) return;
        if (VlHandleKeyReply(m_encrypt, payload, len)) {
            m_keySet = true;
            m_ready = true;
        }
        return;
    default:
        return;
    }
}

// ---- the network thread ----

void* CClient::NetThreadEntry(void* self) {
    auto* c = static_cast<CClient*>(self);
    c->NetThreadWork();
    c->m_netThread.ReleseThread();
    return nullptr;
}

void CClient::NetThreadWork() {
    if (!sock || !param) return;
    std::vector<char> chunk(kChunkSize);
    // Set once a connection has been lost or a connect has failed: later cycles are reconnections.
    bool retry = false;
    for (;;) {
        beginCycle(retry);
        Step s = connectStep(retry);
        if (s == Step::End) return;
        s = setupStep(retry);
        if (s == Step::End) return;
        if (s == Step::NewCycle) continue;
        s = waitForKey(chunk.data());
        if (s == Step::End) return;
        if (s == Step::NewCycle) continue;
        if (requestStream() == Step::End) return;
        if (streaming(chunk.data(), retry) == Step::End) return;
    }
}

void CClient::beginCycle(bool retry) {
    {
        std::lock_guard<std::mutex> g(m_sockLock);
        resetRecv();
        m_ready = false;
        m_encrypted = false;
        m_keySet = false;
        m_encrypt.SetAESKey("", 0);
    }
    m_holdRecv = false;
    if (retry) reportChannel(NET_MSG_MEDIA_RECONNECT, 0);
}

CClient::Step CClient::connectStep(bool& retry) {
    MSG msg;
    for (;;) {
        while (takeNetMessage(&msg))
            if (msg.id == VL_MSG_QUIT) return Step::End;
        if (quit) return Step::End;
        openSocket();
        if (quit) {
            closeSocket();
            return Step::End;
        }
        int rc = ConnectWorkerSocket(sock.get(), params());
        if (rc == VL_TRANSPORT_OK) return Step::Go;
        if (rc == VL_TRANSPORT_STOPPED) {
            closeSocket();
            return Step::End;
        }
        reportChannel(NET_MSG_MEDIA_CONNECT, retry ? kStatusRetrying : ConnectFailureStatus(rc));
        closeSocket();
        // Failed connects are retried without starting a new cycle.
        if (!m_autoReconnect || napUntilQuit(kRetryPauseMs)) return Step::End;
        retry = true;
    }
}

CClient::Step CClient::setupStep(bool& retry) {
    VlSetupResult setup = VlConnectionSetup(*this, m_encrypt, params(), m_https, 100);
    if (setup == SETUP_PROBE_FAILED) {
        // Over HTTPS the camera could not be asked at all: say so rather than vanish.
        reportChannel(NET_MSG_MEDIA_CONNECT, kStatusProbeFailed);
        closeSocket();
        if (!m_autoReconnect || napUntilQuit(kProbeRetryPauseMs)) return Step::End;
        retry = true;
        return Step::NewCycle;
    }
    if (setup == SETUP_SEND_FAILED) {
        closeSocket();
        if (!m_autoReconnect) {
            reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR);
            return Step::End;
        }
        if (napUntilQuit(kRetryPauseMs)) return Step::End;
        retry = true;
        return Step::NewCycle;
    }
    if (setup == SETUP_PLAIN) m_ready = true;
    if (setup == SETUP_ENCRYPT) m_encrypted = true;
    return Step::Go;
}

CClient::Step CClient::waitForKey(char* chunk) {
    // The device's key in encrypted mode, or a late one when the probe decided nothing.
    MSG msg;
    while (!m_ready) {
        while (takeNetMessage(&msg)) {
            if (msg.id == VL_MSG_QUIT) {
                closeSocket();
                return Step::End;
            }
            if (msg.id == VL_MSG_RECONNECT) {
                closeSocket();
                m_encrypted = false;
                return Step::NewCycle;
            }
        }
        int counter = 0;
        int rc = RecvData(chunk, counter);
        if (rc == -4) {
            closeSocket();
            return Step::End;
        }
        if (rc == -1 || rc == -3) {
            closeSocket();
            if (napUntilQuit(kRetryPauseMs)) return Step::End;
            m_encrypted = false;
            return Step::NewCycle;
        }
        if (!m_ready) usleep(kKeyWaitSleepMs * 1000);
    }
    return Step::Go;
}

CClient::Step CClient::requestStream() {
    int opened = OpenLive();
    if (opened == 1) {
        reportChannel(NET_MSG_MEDIA_READY, kStatusReady);
    } else if (opened == -1 && m_fileName) {
        reportChannel(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR);
        closeSocket();
        // The pacing thread would wait for playback information that will never come.
        if (m_queued) m_avThread.postThreadMessage(VL_MSG_QUIT, 0, 0);
        return Step::End;
    }
    return Step::Go;
}

CClient::Step CClient::streaming(char* chunk, bool& retry) {
    MSG msg;
    for (;;) {
        while (takeNetMessage(&msg)) {
            if (msg.id == VL_MSG_QUIT) {
                CloseLive();
                closeSocket();
                return Step::End;
            }
            if (msg.id == VL_MSG_RECONNECT && m_autoReconnect) {
                closeSocket();
                return napUntilQuit(kRetryPauseMs) ? Step::End : Step::NewCycle;
            }
        }
        m_holdRecv = false;
        int counter = 0;
        int rc = RecvData(chunk, counter);
        if (rc == -4) {
            CloseLive();
            closeSocket();
            return Step::End;
        }
        if (rc == -1 || rc == -3) {
            closeSocket();
            if (m_autoReconnect) {
                if (napUntilQuit(kRetryPauseMs)) return Step::End;
                retry = true;
                return Step::NewCycle;
            }
            reportChannel(NET_MSG_PLAY_STATE, rc == -3 ? PLAY_STATE_CLOSED : PLAY_STATE_ERROR);
            return Step::End;
        }
        // The line is quiet: the pass rests as long as it always has, but on the socket, so that
        // a frame arriving meanwhile is taken at once instead of after the rest.
        if (!m_holdRecv) sock->_waitRecv(kQuietWaitMs);
    }
}
