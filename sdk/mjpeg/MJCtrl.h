// The control connection to a legacy MJPEG camera ("MO_O" messages on the port that also serves
// the camera's web pages): checks the credentials over HTTP, logs in, verifies, keeps the login
// alive every 10 s, reconnects after a loss or on request, asks for video, sound and talk, and
// hands the camera's answers to one callback of the control-session shape.
//
// Threads: one worker ("ctrl_thread") runs the credential check, the connection, the receive loop
// and ParseMsg; every callback arrives on it. The requests may be called from any thread; they are
// sent at once on the caller's thread, and dropped while no connection is up. CloseThread (and so
// the destructor) must not be called from the callback.
//
// Locks: sockLock (the socket's life against the requesters) before the channel's sendLock; the
// worker takes recvLock, then sendLock inside ParseMsg.
#pragma once

#include "MJRecords.h"
#include "http/HttpParser.h"
#include "runtime/thread.h"
#include "transport/DataBase.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// id, data (valid only during the call), user pointer, length.
typedef void (*MJCtrlMsgCallBack)(int id, void* data, void* user, int length);

// The int32 behind `data` of the session's events: MJ_LOGIN_ACCEPTED ... in vlrecords.h.

class CMJCtrl : public CDataBase {
public:
    static constexpr int kSendRetries = 100;
    static constexpr int kKeepAliveMs = 10000;
    // Idle 10 ms waits allowed for the credential page.
    static constexpr int kCheckIdleWaits = 300;

    CMJCtrl(tagCtrlThreadParam* param, MJCtrlMsgCallBack callback, void* userData);
    ~CMJCtrl() override;

    void ParseMsg(void* message) override;
    int GetConterMsgHeadSize() override;
    bool CheckDataString(void* at) override;
    long long GetDataLength(void* at) override;
    char* mallocCtlHead(int command, int& length) override;

    virtual void ThreadWork();
    virtual void CallMsg(int id, void* data, int len);

    void StartThread();
    // Stops the worker and waits for it; prompt in every state (a credential check in progress
    // gives up within about 10 ms). Not from the callback.
    void CloseThread();

    // Requests: 1 sent, -1 socket error or not connected, -2 the socket stayed unwritable.
    int VideoStartReq();
    int VideoEnd();
    int AudioStartReq();
    int AudioEnd();
    int TalkStartReq();
    int TalkEnd();
    int DecoderControlReq(int command);
    int VideoFrameIntervalReq(int interval);
    int CameraParamsFetchReq();
    int CameraParamsSetReq(int parameter, int value);
    int KeepAliveReq();
    // Only 1002 (reconnect) is understood; every other code is ignored.
    void SendSockMsg(unsigned code, int64_t a, int64_t b);

    // The privilege the last credential check found (0 before one succeeded).
    int userRightValue() const { return userRight.load(); }
    bool isConnected() const { return connected.load(); }

    // Parses a credential page: true when it carries "var pri=", with the number after it.
    static bool ParsePrivilege(const char* body, int length, int* privilege);

private:
    using Drain = WorkerDrain;
    enum class Step { Go, End, Restart };

    static void* threadMain(void* self);
    Drain drain() { return DrainWorkerQueue(thread, quit); }
    // Sleeps about ms in 10 ms steps, draining the queue; Quit or Reconnect end it early.
    Drain pause(int ms) { return PauseWorker(thread, quit, ms, 10); }
    Step credentialCheck();
    Step connectStep();
    Step loggedIn(char* chunk);
    void closeConnection();

    // Sends a request from any thread: only while a connection is up.
    int sendRequest(int code, const void* payload, int len);
    // Sends on the worker, which owns the socket's life.
    int sendOnWorker(int code, const void* payload, int len);
    void sendVerify();
    void raiseStart(int okId, int okStatus, int errStatus, const char* payload, int len, const char* what);

    MJCtrlMsgCallBack callback;
    void* userData;
    CVLThread thread;
    int sendRetries = kSendRetries;
    CHttpParser checkClient;
    std::atomic<int> userRight{0};

    std::mutex sockLock;
    std::atomic<bool> connected{false};
    std::atomic<bool> started{false};
    int64_t lastKeepAlive = 0;  // worker only; kept across reconnections
};
