// The media connection to a legacy MJPEG camera ("MO_V" messages): waits for the media id that
// the camera handed out in its answer to the control connection's video start (message 15),
// connects, logs in with it, and hands every JPEG picture and sound block to the frame callback at
// once, in place in the receive buffer; carries the talk uplink. With reconnection on, a lost
// connection is re-established and logged in again with the same id.
//
// Threads: the network thread ("MJNetThread") runs the connection, ParseMsg and both callbacks;
// any thread may call PostMsg; the player's audio-input thread calls SendTalkData. Neither
// callback may call CloseThread.
//
// Locks: m_sockLock (the socket's life against the talk sender) before the channel's sendLock;
// m_idLock (the media id with its message) before the thread's queue lock.
#pragma once

#include "MJRecords.h"
#include "runtime/thread.h"
#include "transport/DataBase.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The player's message carrying the media id in its first argument: MJ_MSG_MEDIA_ID (vlrecords.h).

// The frame rate every picture is reported with: the camera sends none.
constexpr uint32_t kMJVideoFrameRate = 23;

class CMJClient : public CDataBase {
public:
    static constexpr int kSendRetries = 100;

    // As the H.264 media session's constructor; url and queueConfig are not used. channelConfig:
    // low 16 bits the channel handed to the callbacks, above 65535 reconnection on.
    CMJClient(const char* url, tagCtrlThreadParam* param, int queueConfig, VL_MEDIA_MSG_CALLBACK msgCallback,
              VL_MEDIA_FRAME_CALLBACK frameCallback, void* user, int channelConfig);
    ~CMJClient() override;

    // The frame callback's user pointer: null until set (the device API sets it to `user`).
    void setFrameUser(void* user) { m_frameUser = user; }

    void StartThread();
    // Stops the network thread and waits for it; prompt in every state. Not from a callback.
    void CloseThread();

    // 15 stores the low 32 bits of p1 as the media id first; every message goes to the network
    // thread. Returns 1.
    int PostMsg(int id, int64_t p1, int64_t p2);
    // Sends the media login with `id`: 1 sent, -1 socket error or no connection, -2 gave up.
    int LoginReq(int id);
    // One talk packet: time index × 40 ms, the wall clock in seconds, `length` (0 to 160) encoded
    // bytes. -1 for a bad length or missing data, or while no connection is up; else as LoginReq.
    int SendTalkData(uint32_t a, uint32_t index, uint32_t c, const unsigned char* data, int length);

    void ParseMsg(void* message) override;
    int GetConterMsgHeadSize() override;
    bool CheckDataString(void* at) override;
    long long GetDataLength(void* at) override;
    char* mallocCtlHead(int command, int& length) override;

    uint32_t mediaId() const { return m_mediaId.load(); }
    bool isConnected() const { return m_connected.load(); }

private:
    enum class Next { Stream, NewCycle, End };

    static void* NetThreadEntry(void* self);
    void NetThreadWork();
    // Waits until a media id is known. False when the thread is to end.
    bool waitForMediaId();
    bool mediaIdKnown();
    Next connectCycle(bool& retry);
    Next stream(char* chunk, bool& retry);
    void openSocket();
    void closeSocket();
    void report(int id, int status);
    // Short sleeps until ms have passed; true once quit is set.
    bool nap(int ms);

    void* m_msgUser;
    void* m_frameUser = nullptr;
    VL_MEDIA_MSG_CALLBACK m_msgCallback;
    VL_MEDIA_FRAME_CALLBACK m_frameCallback;
    int m_sendRetries = kSendRetries;
    int m_channel;
    bool m_autoReconnect;
    char* m_talkMsg = nullptr;
    char* m_talkPayload = nullptr;
    CVLThread m_netThread;
    std::atomic<uint32_t> m_mediaId{0};
    // Keeps a stored media id and its queued message 15 together, so that the network thread
    // never acts on the id and then again on its message. Taken before the thread's queue lock.
    std::mutex m_idLock;

    std::mutex m_sockLock;  // the socket's life, m_talkMsg
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_started{false};
};
