// Arbitrary camera message streams through the control session's message handling: every event
// handed to the callback must be readable for its whole length (CGI blocks also terminated), and
// nothing may be read or written outside the messages.
#include "h264/Ctrl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(int id, void* data, void*, int length) {
    if (length < 0) std::abort();
    if (length > 0 && !data) std::abort();
    // Touch every byte the callback was promised.
    static std::vector<char> copy;
    copy.assign(static_cast<char*>(data), static_cast<char*>(data) + length);
    bool block = id == 20 || id == 21 || id == 22 || id == 24 || id == 115 || id == 603;
    if (block && static_cast<char*>(data)[length] != 0) std::abort();
    if (id == 600) std::abort();  // the key reply is never passed on
    // Without HTTP or sockets the session raises none of its own texts; a camera message with
    // one of those numbers must not pass for one.
    if (id == 8 || (id >= 13 && id <= 17) || id == 19 || id == 23) std::abort();
    if (id == 18 && (length != 1 || static_cast<char*>(data)[0] != 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: bits 0-1 the session state, bits 2-7 the chunk size.
    uint8_t mode = data[0];
    ++data;
    --size;
    CCtrl ctrl(nullptr, &Check, nullptr);
    switch (mode & 3) {
    case 0: break;                                    // connected, not logged in
    case 1: ctrl.setSessionState(true, false, false); break;  // plain, logged in
    case 2:
        ctrl.crypto().RsaCreateRootCert();
        ctrl.setSessionState(false, true, false);     // waiting for the key
        break;
    case 3:
        ctrl.crypto().SetAESKey("0123456789abcdef", 16);
        ctrl.setSessionState(true, true, true);       // keyed
        break;
    }
    size_t chunk = size_t(mode >> 2) * 16 + 1;
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        int rc = ctrl.ParseData(reinterpret_cast<const char*>(data + at), int(n));
        if (rc != 0 && rc != FRAME_PROTOCOL_ERROR) std::abort();
    }
    return 0;
}
