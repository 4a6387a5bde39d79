// The framed message channel every device session is built on: whole messages out, and the
// received byte stream cut back into messages with one-byte resynchronisation.
#pragma once

#include "FrameShape.h"
#include "SockBase.h"

#include <kestrova/vlnet.h>

#include <atomic>
#include <memory>
#include <mutex>

// Results of ParseData and RecvData beyond the transport's.
enum {
    FRAME_DONE = 0,
    FRAME_DISCARDED = -1,      // ParseData: bytes refused (null or negative count)
    FRAME_PROTOCOL_ERROR = -2, // ParseData: a length field that no real message can have
};

class CDataBase {
public:
    // Room for received bytes not yet framed; no message may be longer.
    static constexpr int kRecvBufferSize = 1000000;
    static constexpr int kMaxMessageSize = kRecvBufferSize - 1;
    // RecvData reads at most this many bytes per chunk, and at most kMaxChunks chunks per call.
    static constexpr int kChunkSize = 1000;
    static constexpr int kMaxChunks = 1000;

    explicit CDataBase(tagCtrlThreadParam* param);
    virtual ~CDataBase();
    CDataBase(const CDataBase&) = delete;
    CDataBase& operator=(const CDataBase&) = delete;

    // Handles one complete message. `message` points at its first header byte inside the receive
    // buffer, is valid only during the call, and holds GetDataLength(message) bytes; the handler
    // may rewrite them in place. Called on the worker with recvLock held.
    virtual void ParseMsg(void* message) = 0;
    virtual int GetConterMsgHeadSize() = 0;
    // True when a message header starts at `at` (GetConterMsgHeadSize() bytes are readable).
    virtual bool CheckDataString(void* at) = 0;
    // Total length, header included, of the message whose header starts at `at`. Values below
    // the header size or above kMaxMessageSize are protocol errors.
    virtual long long GetDataLength(void* at) = 0;
    // A zero-filled message with `length` payload bytes and its header; `length` becomes the total
    // size. The caller frees it with free().
    virtual char* mallocCtlHead(int command, int& length) = 0;

    // kind 0: TCP, kind 1: UDT. Does nothing when a socket exists or the kind is unknown.
    void CreateSock(int kind);
    void ReleaseSock();

    // 1 all sent; -1 socket error (or no socket); -2 the socket accepted nothing retries + 1
    // times in a row. Thread-safe: the bytes of one call stay together on the wire.
    int SendCmdData(const char* data, int len, int retries);

    // Receives and frames until the line is quiet. `chunk` holds at least kChunkSize bytes;
    // the caller sets `counter` to 0 before each call. 0 nothing more for now; -1 socket error or
    // a stream that cannot be framed (reconnect); -3 peer closed; -4 quit is set.
    int RecvData(char* chunk, int& counter);

    // Appends n bytes and dispatches every complete message. 0 done; -1 refused input;
    // -2 protocol error (the buffered bytes are dropped: the stream cannot be trusted);
    // -4 quit is set.
    int ParseData(const char* src, int n);

    void setQuit() { quit = true; }
    bool isQuit() const { return quit.load(); }
    // Forgets buffered bytes: each new connection starts framing afresh.
    void resetRecv() {
        recvStart = 0;
        recvLength = 0;
        pendingTotal = 0;
    }
    int bufferedLength() const { return recvLength; }

protected:
    // Once this many framed bytes lie before the unframed ones, the rest moves to the front.
    static constexpr int kCompactAfter = 16 * 1024;

    // Declares that GetConterMsgHeadSize, CheckDataString and GetDataLength describe `shape`
    // (a length field read unsigned: any value no message can have is a protocol error either
    // way). Framing then reads headers itself instead of calling them. Constructors only.
    void setFrameShape(const FrameShape& shape);

    // Frames what is buffered and steps past it. Returns 0, -2 or -4.
    int frameBuffered();
    template <bool Shaped>
    int frameMessages(int* consumed);
    // Room behind the buffered bytes for new ones (a message may not exceed kMaxMessageSize).
    int room() const { return kMaxMessageSize - recvStart - recvLength; }
    // Moves the buffered bytes to the front when fewer than `wanted` bytes of room are left.
    void makeRoom(int wanted) {
        if (recvStart > 0 && room() < wanted) moveToFront();
    }
    void moveToFront();

    // The parameters as they are now, copied under the SDK's parameter lock (a program may change
    // them while this session runs); zero when the session has none.
    tagCtrlThreadParam params() const;

    tagCtrlThreadParam* param;
    std::unique_ptr<CSockBase> sock;
    std::atomic<bool> quit{false};
    std::unique_ptr<char[]> recvBuffer;
    int recvStart = 0;          // where the unframed bytes begin in recvBuffer
    int recvLength = 0;         // how many there are
    long long pendingTotal = 0; // length of the incomplete message at recvStart, once known
    bool shaped = false;
    FrameShape shape{};
    std::mutex sendLock;
    std::mutex recvLock;
};
