// What a camera can send during set-up, arbitrary: the key reply, encrypted payloads (the
// snapshot's block rule included) and the "getSWFlag" answer. Nothing may be read or written
// outside the bytes given.
#include "h264/MsgHead.h"
#include "h264/Security.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static CEncrypt* enc = [] {
        auto* e = new CEncrypt();
        e->RsaCreateRootCert();
        return e;
    }();
    const char* body = reinterpret_cast<const char*>(data + 1);
    int len = static_cast<int>(size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::vector<char> reply(body, body + len);
            VlHandleKeyReply(*enc, reply.data(), len);
            break;
        }
        case 1: {
            // A received message as framing hands it over: header plus exactly its payload.
            int payload = len;
            int command = (data[0] & 4) ? 116 : 100;
            char* msg = VlraMallocHead(command, payload);
            if (!msg) return 0;
            std::memcpy(msg + kVlraHeadSize, body, static_cast<size_t>(len));
            CEncrypt keyed;
            keyed.SetAESKey("Fz1Fz2Fz3Fz4Fz5F", 16);
            VlDecryptIncoming(keyed, msg);
            free(msg);
            break;
        }
        default: {
            std::vector<char> copy(body, body + len);  // exact size: a read past it is caught
            VlDecideProbe(copy.data(), len, (data[0] & 8) != 0);
            break;
        }
    }
    return 0;
}
