/*
 * Runs the media side of a legacy MJPEG camera session on one network thread started by
 * StartThread. NetThreadWork waits in waitForMediaId until PostMsg delivers a media id. It then
 * loops between connectCycle, which drains queued ids, connects and logs in, and stream, which
 * reacts to queued messages and receives until the connection fails. ParseMsg turns each video or
 * audio message into a FRAME_HEAD for the frame callback. SendTalkData runs on another thread and
 * uses the socket only under m_sockLock, which opening and closing also take; CloseThread sets
 * quit, interrupts a connect, posts the quit message and joins.
 */
#include "MJClient.h"

#include "MJHead.h"
#include <kestrova/vllog.h>
#include "runtime/wire.h"
#include "transport/Worker.h"


#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Status reported with NET_MSG_MEDIA_READY after a login was sent.
constexpr int kStatusReady = 4;
// Reported for a failed connect once a reconnection is under way, in place of the status derived
// from the failure.
constexpr int kStatusRetrying = 3;
// Pause after a failed connect or lost connection, and between messages while waiting for the
// media id.
constexpr int kRetryPauseMs = 50;
// Sleep slice: quit is looked at between slices, so a stop is noticed within about this long.
constexpr int kPollMs = 10;


}  // namespace

// channelConfig splits in two: 0x10003 gives channel 3 with reconnection on, 3 gives channel 3
// with it off; a negative value turns into a large unsigned one and so also turns reconnection on.
CMJClient::CMJClient(const char*, tagCtrlThreadParam* p, int, VL_MEDIA_MSG_CALLBACK msgCallback,
                     VL_MEDIA_FRAME_CALLBACK frameCallback, void* user, int channelConfig)
    : CDataBase(p),
      m_msgUser(user),
      m_msgCallback(msgCallback),
      m_frameCallback(frameCallback),
      m_channel(channelConfig & 0xffff),
      m_autoReconnect(static_cast<unsigned>(channelConfig) > 65535u) {
    setFrameShape(kMJMediaFrameShape);
    // The talk message is built once and reused for every packet, with len going in as the payload
    // size. If allocation fails both pointers stay null and SendTalkData refuses every packet.
    int len = kMJTalkPayload;
    m_talkMsg = MJMallocHead(kMJMediaMagic, MJ_MEDIA_TALK, len);
    m_talkPayload = m_talkMsg ? m_talkMsg + kMJHeadSize : nullptr;
}

CMJClient::~CMJClient() {
    // The network thread is stopped and joined before the talk buffer goes away.
    CloseThread();
    param = nullptr;
    std::free(m_talkMsg);
}

int CMJClient::GetConterMsgHeadSize() { return kMJHeadSize; }
bool CMJClient::CheckDataString(void* at) { return MJCheck(at, kMJMediaMagic); }
long long CMJClient::GetDataLength(void* at) { return MJTotalLength(at); }
char* CMJClient::mallocCtlHead(int command, int& length) { return MJMallocHead(kMJMediaMagic, command, length); }

void CMJClient::StartThread() {
    // Only the first call starts a thread; later calls return at once.
    if (m_started.exchange(true)) return;
    quit = false;
    StartWorkerThread(m_netThread, &CMJClient::NetThreadEntry, this, "MJNetThread");
}

void CMJClient::CloseThread() {
    if (!m_started.load() || !m_netThread.handle()) return;
    // quit first: a connect that begins after this sees it, one already running is cut short.
    quit = true;
    if (sock) sock->_connectQuit();
    // The quit message ends waitForMediaId, the drains in connectCycle and stream, and the wait
    // after RecvData returns -4; the join below has no time limit.
    m_netThread.postQuitMsg(VL_MSG_QUIT, 0, 0);
    m_netThread.waitForSingleObject(-1);
    m_netThread.closeHandle();
}

int CMJClient::PostMsg(int id, int64_t p1, int64_t p2) {
    // The id and its message 15 are stored and queued under m_idLock, so mediaIdKnown and the
    // drain in connectCycle see both or neither.
    std::lock_guard<std::mutex> g(m_idLock);
    if (id == MJ_MSG_MEDIA_ID) m_mediaId = static_cast<uint32_t>(p1);
    m_netThread.postThreadMessage(static_cast<uint32_t>(id), p1, p2);
    return 1;
}

void CMJClient::report(int id, int status) {
    int value = status;
    // The callback gets a pointer to a local copy of status, valid only during the call, and the
    // channel from the constructor.
    if (m_msgCallback) m_msgCallback(id, &value, m_msgUser, m_channel);
}

bool CMJClient::nap(int ms) {
    // Sleeps in 10 ms slices: 50 ms is five slices, with quit checked before each and once more at
    // the end; ms of 0 or less only returns quit.
    for (int waited = 0; waited < ms; waited += kPollMs) {
        if (quit) return true;
        SleepMs(kPollMs);
    }
    return quit;
}

void CMJClient::openSocket() { OpenWorkerSocket(sock.get(), m_sockLock); }

void CMJClient::closeSocket() { CloseWorkerSocket(sock.get(), m_sockLock, m_connected); }

int CMJClient::LoginReq(int id) {
    // The header is built on the heap and copied into a stack buffer of header plus 4 bytes, with
    // the little-endian id following it, so nothing needs freeing after the send.
    char msg[kMJHeadSize + 4];
    int len = 4;
    char* m = MJMallocHead(kMJMediaMagic, MJ_MEDIA_LOGIN, len);
    if (!m) return -1;
    std::memcpy(msg, m, sizeof msg);
    std::free(m);
    WriteLE32(msg + kMJHeadSize, static_cast<uint32_t>(id));
    // Returns -1 without a connection, checked under the same lock that closing takes.
    std::lock_guard<std::mutex> g(m_sockLock);
    if (!m_connected.load() || !sock) return -1;
    return SendCmdData(msg, sizeof msg, m_sendRetries);
}

int CMJClient::SendTalkData(uint32_t, uint32_t index, uint32_t, const unsigned char* data, int length) {
    // Rejects a length outside 0 to kMJTalkMaxData and a null data pointer with a non-zero length
    // before touching the shared message.
    if (length < 0 || length > kMJTalkMaxData || (length > 0 && !data) || !m_talkMsg) return -1;
    // Under the lock that guards closing and re-creating the socket: a packet never goes to a
    // descriptor being replaced, and the one message buffer is filled by one sender at a time.
    std::lock_guard<std::mutex> g(m_sockLock);
    if (!m_connected.load() || !sock) return -1;
    unsigned char* p = reinterpret_cast<unsigned char*>(m_talkPayload);
    // Payload layout: time in ms at 0 (index 25 gives 1000), zero at 4, seconds since the epoch at
    // 8, a zero byte at 12, the data length at 13 and the data at kMJAudioDataOffset.
    WriteLE32(p, index * 40u);
    WriteLE32(p + 4, 0);
    WriteLE32(p + 8, static_cast<uint32_t>(std::time(nullptr)));
    p[12] = 0;
    WriteLE32(p + 13, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(p + kMJAudioDataOffset, data, static_cast<size_t>(length));
    // Nothing of an earlier, longer packet stays behind in the reused message.
    std::memset(p + kMJAudioDataOffset + length, 0, static_cast<size_t>(kMJTalkMaxData - length));
    // The full fixed-size message is sent whatever the length; the length field marks how much of
    // it is data.
    return SendCmdData(m_talkMsg, kMJHeadSize + kMJTalkPayload, m_sendRetries);
}

void CMJClient::ParseMsg(void* message) {
    char* m = static_cast<char*>(message);
    long long total = MJTotalLength(m);
    // A declared length below one header or above kMaxMessageSize drops the message, so len is
    // never negative below.
    if (total < kMJHeadSize || total > kMaxMessageSize) return;
    int len = static_cast<int>(total - kMJHeadSize);
    unsigned char* payload = reinterpret_cast<unsigned char*>(m + kMJHeadSize);
    int code = MJOperation(m);
    if (!m_frameCallback) return;

    FRAME_HEAD f{};
    if (code == MJ_MEDIA_VIDEO) {
        // Video payload: stamp at 0, bit rate at 4, key flag byte at 8, picture length at 9,
        // picture at kMJVideoDataOffset; after this check the subtraction below cannot go
        // negative.
        if (len < kMJVideoDataOffset) return;
        uint32_t length = ReadLE32(payload + 9);
        // The picture must lie within its message.
        if (length > static_cast<uint32_t>(len - kMJVideoDataOffset)) return;
        f.type = 1;
        f.stamp = ReadLE32(payload);
        f.frameRate = kMJVideoFrameRate;
        f.length = length;
        // Every JPEG picture stands alone.
        f.keyFrame = 1;
        f.bitRate = ReadLE32(payload + 4);
        f.keyFlag = payload[8];
        // The callback gets the picture in place inside the message, without a copy.
        f.frame = payload + kMJVideoDataOffset;
        m_frameCallback(FRAME_TYPE_MJPEG, &f, m_frameUser, m_channel);
    } else if (code == MJ_MEDIA_AUDIO) {
        // Audio payload: stamp at 0, a value passed on as keyFlag at 4, frame rate at 8, type byte
        // at 12, length at 13, data at kMJAudioDataOffset, the same offsets SendTalkData writes.
        // Any other code raises no callback.
        if (len < kMJAudioDataOffset) return;
        uint32_t length = ReadLE32(payload + 13);
        if (length > static_cast<uint32_t>(len - kMJAudioDataOffset)) return;
        f.type = payload[12];
        f.stamp = ReadLE32(payload);
        f.frameRate = ReadLE32(payload + 8);
        f.length = length;
        f.keyFrame = 0;
        f.bitRate = 0;
        f.keyFlag = ReadLE32(payload + 4);
        f.frame = payload + kMJAudioDataOffset;
        m_frameCallback(FRAME_TYPE_AUDIO, &f, m_frameUser, m_channel);
    }
}

void* CMJClient::NetThreadEntry(void* self) {
    auto* c = static_cast<CMJClient*>(self);
    c->NetThreadWork();
    c->m_netThread.ReleseThread();
    return nullptr;
}

bool CMJClient::waitForMediaId() {
    int owner = params().ownerIndex;
    MSG msg;
    // An id stored by PostMsg ends the wait at once and leaves its message 15 queued for
    // connectCycle's drain. Each other message taken costs a 50 ms pause, and a quit message or
    // flag returns false.
    while (!mediaIdKnown()) {
        if (quit) return false;
        if (!m_netThread.peekMessage(&msg)) {
            SleepMs(kPollMs);
            continue;
        }
        if (msg.id == VL_MSG_QUIT) return false;
        vl_log("Mideo ID %u, self:%d\n", m_mediaId.load(), owner);
        if (msg.id == MJ_MSG_MEDIA_ID) {
            m_mediaId = static_cast<uint32_t>(msg.param1);
            vl_log("Mideo ID %u, self:%d\n", m_mediaId.load(), owner);
        }
        if (nap(kRetryPauseMs)) return false;
    }
    return true;
}

bool CMJClient::mediaIdKnown() {
    // An id seen here has its message queued already: the drain before the connect takes it.
    std::lock_guard<std::mutex> g(m_idLock);
    return m_mediaId.load() != 0;
}

CMJClient::Next CMJClient::connectCycle(bool& retry) {
    MSG msg;
    uint32_t loginId = 0;
    for (;;) {
        {
            // The id to log in with matches the messages taken: one posted later is left queued
            // for the streaming loop, which logs in with it once.
            std::lock_guard<std::mutex> g(m_idLock);
            while (m_netThread.peekMessage(&msg)) {
                // A quit message ends the thread; every message other than 15 is discarded here.
                if (msg.id == VL_MSG_QUIT) return Next::End;
                if (msg.id == MJ_MSG_MEDIA_ID) {
                    m_mediaId = static_cast<uint32_t>(msg.param1);
                    vl_log("Mideo ID %d\n", static_cast<int>(m_mediaId.load()));
                }
            }
            loginId = m_mediaId.load();
        }
        if (quit) return Next::End;
        // quit is checked again after opening, since CloseThread may set it while the socket is
        // created; the open socket is closed before leaving.
        openSocket();
        if (quit) {
            closeSocket();
            return Next::End;
        }
        int rc = ConnectWorkerSocket(sock.get(), params());
        if (rc == VL_TRANSPORT_OK) break;
        if (rc == VL_TRANSPORT_STOPPED) {
            closeSocket();
            return Next::End;
        }
        // The first failure reports the status derived from rc; once retry is set, here or after a
        // lost stream, every failure reports 3. Without reconnection a single failure ends the
        // thread.
        int status = retry ? kStatusRetrying : ConnectFailureStatus(rc);
        report(NET_MSG_MEDIA_CONNECT, status);
        vl_log("connect error  -- client ");
        closeSocket();
        if (!m_autoReconnect) return Next::End;
        if (nap(kRetryPauseMs)) return Next::End;
        retry = true;
    }
    // m_connected gates LoginReq and SendTalkData, so it is set before the login can be sent.
    m_connected = true;
    int rc = LoginReq(static_cast<int>(loginId));
    // Only -1 drops the connection and starts over after a pause, even without reconnection; -2
    // keeps the connection and streams without a ready report.
    if (rc == 1) {
        report(NET_MSG_MEDIA_READY, kStatusReady);
    } else if (rc == -1) {
        vl_log("socketerror  -- client ");
        closeSocket();
        return nap(kRetryPauseMs) ? Next::End : Next::NewCycle;
    }
    return Next::Stream;
}

CMJClient::Next CMJClient::stream(char* chunk, bool& retry) {
    MSG msg;
    for (;;) {
        while (m_netThread.peekMessage(&msg)) {
            // A new id while streaming is stored and logged in with on the open connection,
            // without reconnecting.
            if (msg.id == MJ_MSG_MEDIA_ID) {
                uint32_t id = static_cast<uint32_t>(msg.param1);
                m_mediaId = id;
                vl_log("Mideo ID %d\n", static_cast<int>(id));
                if (LoginReq(static_cast<int>(id)) == 1) report(NET_MSG_MEDIA_READY, kStatusReady);
            } else if (msg.id == VL_MSG_RECONNECT) {
                // Without reconnection there is nothing to do: the request carries no media id.
                if (!m_autoReconnect) continue;
                vl_log("reconnect -- client");
                closeSocket();
                return nap(kRetryPauseMs) ? Next::End : Next::NewCycle;
            } else if (msg.id == VL_MSG_QUIT) {
                vl_log("wm_quit -- client");
                closeSocket();
                return Next::End;
            }
        }
        int counter = 0;
        int rc = RecvData(chunk, counter);
        // -1 and -3 are handled as a lost connection. Without reconnection the owner gets
        // PLAY_STATE_ERROR and the thread ends; with it, the next cycle reports
        // NET_MSG_MEDIA_RECONNECT and connects again.
        if (rc == -1 || rc == -3) {
            closeSocket();
            if (!m_autoReconnect) {
                report(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR);
                return Next::End;
            }
            vl_log("reconnect  --2-- client -- %d\n", static_cast<int>(m_mediaId.load()));
            if (nap(kRetryPauseMs)) return Next::End;
            retry = true;
            return Next::NewCycle;
        }
        if (rc == -4) {
            // Being closed: wait for the quit message that follows the flag.
            closeSocket();
            // Only a quit message ends this loop; the quit flag is not looked at.
            for (;;) {
                while (m_netThread.peekMessage(&msg))
                    if (msg.id == VL_MSG_QUIT) return Next::End;
                SleepMs(kPollMs);
            }
        }
        // The line is quiet: rest as long as always, but on the socket, so that a picture
        // arriving meanwhile is taken at once.
        sock->_waitRecv(kPollMs);
    }
}

void CMJClient::NetThreadWork() {
    if (!sock || !param) {
        // Nothing to connect with: stay until stopped.
        while (!quit) SleepMs(kPollMs);
        return;
    }
    // One receive buffer for the thread's life, handed to every stream call.
    std::vector<char> chunk(kChunkSize);
    vl_log("Mideo ID %u, self:%d\n", m_mediaId.load(), params().ownerIndex);
    // Nothing connects before a media id is known; a stop while waiting ends the thread.
    if (!waitForMediaId()) return;
    bool retry = false;
    for (;;) {
        {
            // Receive state is reset before each connection, under the same lock as opening and
            // closing the socket.
            std::lock_guard<std::mutex> g(m_sockLock);
            resetRecv();
        }
        // Each cycle after a failure announces the reconnection with status 0 before connecting.
        if (retry) report(NET_MSG_MEDIA_RECONNECT, 0);
        Next n = connectCycle(retry);
        if (n == Next::End) return;
        if (n == Next::NewCycle) continue;
        if (stream(chunk.data(), retry) == Next::End) return;
    }
}
