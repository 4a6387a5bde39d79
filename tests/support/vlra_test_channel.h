// A channel with the H.264 cameras' 12-byte header that records every message it is handed, for
// the framing tests, the framing fuzz target and the framing benchmark.
#pragma once

#include "h264/MsgHead.h"
#include "runtime/wire.h"
#include "transport/DataBase.h"

#include <cstring>
#include <string>
#include <vector>

struct FramedMessage {
    int32_t command;
    std::string payload;
    bool operator==(const FramedMessage& o) const { return command == o.command && payload == o.payload; }
};

class VlraTestChannel : public CDataBase {
public:
    // shaped: framed through the header shape as the sessions are; without it, through the
    // virtual operations alone.
    explicit VlraTestChannel(tagCtrlThreadParam* p = nullptr, bool keep = true, bool shaped = true)
        : CDataBase(p), keep_(keep) {
        if (shaped) setFrameShape(kVlraFrameShape);
    }

    void ParseMsg(void* message) override {
        ++count;
        bytes += static_cast<size_t>(VlraTotalLength(message));
        if (!keep_) return;
        const char* m = static_cast<const char*>(message);
        int32_t len = static_cast<int32_t>(ReadLE32(m + 8));
        messages.push_back({VlraCommand(m), std::string(m + kVlraHeadSize, static_cast<size_t>(len))});
    }
    int GetConterMsgHeadSize() override { return kVlraHeadSize; }
    bool CheckDataString(void* at) override { return VlraCheck(at); }
    long long GetDataLength(void* at) override { return VlraTotalLength(at); }
    char* mallocCtlHead(int command, int& length) override { return VlraMallocHead(command, length); }

    CSockBase* socket() { return sock.get(); }
    // Makes the channel's socket (0 TCP, 1 UDT) and connects it to 127.0.0.1:port.
    bool connectLoopback(unsigned short port, int transport = 0) {
        CreateSock(transport);
        sock->_createsocket();
        sock->_setsocketsomeopt();
        return sock->_connect("127.0.0.1", short(port)) == 1;
    }

    std::vector<FramedMessage> messages;
    size_t count = 0;
    size_t bytes = 0;

private:
    bool keep_;
};

// The bytes of one message as a camera sends it.
inline std::string VlraBytes(int32_t command, const std::string& payload) {
    int len = static_cast<int>(payload.size());
    char* m = VlraMallocHead(command, len);
    std::memcpy(m + kVlraHeadSize, payload.data(), payload.size());
    std::string out(m, static_cast<size_t>(len));
    free(m);
    return out;
}

// A header whose length field says whatever the caller wants.
inline std::string VlraHeader(int32_t command, int32_t length) {
    std::string h(kVlraHeadSize, '\0');
    WriteLE32(&h[0], static_cast<uint32_t>(command));
    std::memcpy(&h[4], "VLRA", 4);
    WriteLE32(&h[8], static_cast<uint32_t>(length));
    return h;
}
