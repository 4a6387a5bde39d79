// The media connection of one player channel to an H.264 camera: live picture and sound, or the
// playback of one SD-card recording, plus the talk uplink. A network thread connects, sets the
// connection up (preamble, probe, key exchange), asks for the stream and hands frames upward:
// directly on the network thread (live), or through a bounded queue and a pacing thread that
// shows recorded video at its own frame rate with pre-buffering, pause and seek (playback).
//
// Threads: the network thread runs the connection cycles, ParseMsg and (direct mode) the frame
// callback; the pacing thread runs the frame callback in queued mode and the play-state reports;
// the player's threads call the commands, Seek, PausePlay, ResumePlay, PostMsg and SendTalkData.
// Neither callback may call CloseThread, and the frame callback in queued mode must not call Seek
// (it runs with m_seekLock held).
//
// Locks, in the only order they nest: m_sockLock (the socket's life against every sender) before
// the channel's sendLock; m_seekLock before m_queueLock; m_infoLock alone.
#pragma once

#include "Encrypt.h"
#include "MediaRecords.h"
#include "runtime/thread.h"
#include "transport/DataBase.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// Messages of the pacing thread's queue.
enum {
    AV_MSG_PLAY_INFO = 256,
    AV_MSG_SEEK_REPLY = 257,
    AV_MSG_PAUSE = 258,
    AV_MSG_RESUME = 259,
    AV_MSG_SEEK_FRAME = 260,
};

class CClient : public CDataBase {
public:
    // At most this many frames, or this many bytes, wait in the queue; beyond that the network
    // thread holds off reading (the camera is slowed down by the transport) until there is room.
    static constexpr size_t kMaxQueuedFrames = 3000;
    static constexpr size_t kMaxQueuedBytes = 64u << 20;

    CClient(const char* url, tagCtrlThreadParam* param, int queueConfig, VL_MEDIA_MSG_CALLBACK msgCallback,
            VL_MEDIA_FRAME_CALLBACK frameCallback, void* user, int channelConfig);
    ~CClient() override;

    void SetHttpsFlg(bool https) { m_https = https; }
    void StartThread();
    // Stops both threads and waits for them. Not from a callback of this session.
    void CloseThread();

    // Commands: 1 sent, -1 socket error, -2 gave up, 0 not ready (nothing sent).
    int OpenAudio();
    int OpenAudioAtType(int type);
    int CloseAudio();
    int OpenTalk();
    int CloseTalk();
    // -1 for a length outside 0..960 or missing data; 0 when not ready.
    int SendTalkData(uint32_t a, uint32_t b, uint32_t c, const unsigned char* data, int length);
    void PausePlay();
    void ResumePlay();
    void Seek(double percent);
    int PostMsg(int id, int64_t p1, int64_t p2);

    void ParseMsg(void* message) override;
    int GetConterMsgHeadSize() override;
    bool CheckDataString(void* at) override;
    long long GetDataLength(void* at) override;
    char* mallocCtlHead(int command, int& length) override;
    virtual void ParseURL(const char* url);

    // Network thread only.
    int OpenLive();
    int CloseLive();

    // What the locator made of this session.
    const char* fileName() const { return m_fileName; }
    int recordType() const { return m_recordType; }
    bool longUrl() const { return m_longUrl; }
    bool queued() const { return m_queued; }
    bool ready() const { return m_ready; }
    bool encrypted() const { return m_encrypted; }
    size_t queuedFrames();
    // Messages waiting for the pacing thread, and whether that thread has ended (tests).
    int pacingBacklog() { return m_avThread.messageSize(); }
    bool pacingEnded() const { return m_avEnded; }

private:
    using FrameHandler = void (CClient::*)(int type, const tagFrameHeadInfo* info, int length);

    enum class Step { Go, End, NewCycle };

    static void* NetThreadEntry(void* self);
    static void* AVThread(void* self);
    // One connection cycle after another, in named steps; each step closes the socket when it
    // gives up. `retry` marks the cycles after a lost connection or a failed connect.
    void NetThreadWork();
    void beginCycle(bool retry);
    Step connectStep(bool& retry);
    Step setupStep(bool& retry);
    Step waitForKey(char* chunk);
    Step requestStream();
    Step streaming(char* chunk, bool& retry);
    // The pre-buffer phase, then the playing phase.
    void AVThreadRun();
    int AVThreadWork(float fps, int total, int start);
    void reportEnd();
    // Reports PLAY_STATE_END unless it has been reported already in this playback; true if it did.
    bool reportEndOnce();
    // Posts to the pacing thread only while it runs: in direct mode, or once it has ended, nothing
    // would ever take the message off its queue.
    void postToPacing(uint32_t id, int64_t p1 = 0, int64_t p2 = 0);

    void CallFrame(int type, const tagFrameHeadInfo* info, int length);
    void PushFrame(int type, const tagFrameHeadInfo* info, int length);

    // Sends a request payload, encrypted when the session is; the retry budget is `plainRetries`
    // in plain and `encRetries` encrypted. Refused (0) while not ready.
    int sendCommand(int command, const void* payload, int len, int plainRetries, int encRetries = 100);
    int sendAccess(int command, uint8_t audioMask);
    int sendTalkRequest(int command, bool withUserId);
    int sendHeadOnly(int command);

    // The socket's life, under m_sockLock so that no sender uses a descriptor being replaced.
    void openSocket();
    void closeSocket();
    // Reports an event; the status is what the callee may have left behind `data`.
    int report(int id, int status, int arg);
    int reportChannel(int id, int status) { return report(id, status, m_channel); }
    // Thread messages of the network thread, including those set aside while it waited for room.
    bool takeNetMessage(MSG* msg);
    // Sleep ms, or until the deadline, in steps of at most 10 ms and no further than asked;
    // return early (true) once quit is set.
    bool napUntilQuit(int ms);
    bool napUntil(std::chrono::steady_clock::time_point deadline);
    void clearQueue();
    // The queued frames, and whether the queue is at (or within one message of) its bound, so
    // that the network thread may be held back and no more frames arrive until some leave.
    size_t queueLevel(bool* full);

    FrameHandler m_frameHandler;
    CVLThread m_netThread;
    CVLThread m_avThread;
    int m_sendRetries = 0;
    char* m_talkMsg = nullptr;
    char* m_talkPayload = nullptr;
    std::deque<FRAME_HEAD> m_frameQueue;  // guarded by m_queueLock; frame bytes owned
    size_t m_queuedBytes = 0;             // guarded by m_queueLock
    std::mutex m_queueLock;
    std::mutex m_seekLock;
    std::atomic<bool> m_discarding{false};
    std::atomic<bool> m_paused{false};
    // What the owner asked for last (PausePlay or ResumePlay): the pacing thread takes the request
    // from its queue a moment later, and a Seek in between must already count as paused.
    std::atomic<bool> m_pauseAsked{false};
    std::atomic<bool> m_seekWhilePaused{false};
    std::atomic<uint32_t> m_durationMs{0};
    std::atomic<uint32_t> m_seekIndex{0};
    char* m_fileName = nullptr;
    int m_recordType = 0;
    void* m_msgUser;
    void* m_frameUser;
    VL_MEDIA_MSG_CALLBACK m_msgCallback;
    VL_MEDIA_FRAME_CALLBACK m_frameCallback;
    std::atomic<int> m_prebufferFrames;
    int m_channel;
    bool m_autoReconnect;
    bool m_longUrl = false;
    bool m_queued;
    tagPlayInfo m_playInfo{};  // guarded by m_infoLock
    std::mutex m_infoLock;
    CEncrypt m_encrypt;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_encrypted{false};
    std::atomic<bool> m_keySet{false};
    std::atomic<bool> m_https{false};

    std::mutex m_sockLock;
    // The camera has sent the whole recording. Set by ParseMsg and cleared by Seek, both under
    // m_queueLock, so that an end sent before the camera saw a seek cannot outlive the seek.
    std::atomic<bool> m_deviceEnded{false};
    std::atomic<bool> m_avEnded{false};   // the pacing thread has ended: nothing more is queued
    std::atomic<bool> m_endReported{false};  // PLAY_STATE_END has been reported in this playback
    std::atomic<bool> m_holdRecv{false};  // a quit or reconnect arrived while waiting for room
    std::vector<MSG> m_deferred;          // network thread only
};
