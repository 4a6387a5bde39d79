// Arbitrary "MO_O" and "MO_V" streams from a legacy camera through the control and media
// sessions' framing and message handling: every event and frame handed upward must be readable for
// its whole length, and nothing may be read or written outside the messages.
#include "mjpeg/MJClient.h"
#include "mjpeg/MJCtrl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void touch(const void* data, size_t n) {
    static std::vector<char> copy;
    copy.assign(static_cast<const char*>(data), static_cast<const char*>(data) + n);
}

void onCtrl(int id, void* data, void*, int length) {
    if (!data) std::abort();
    switch (id) {
    case NET_MSG_LOGIN:
    case NET_MSG_LIVE:
    case NET_MSG_AUDIO:
    case NET_MSG_TALK:
        touch(data, 4);
        break;
    case NET_MSG_VERIFY:
        if (length != 7) std::abort();
        touch(data, 7);
        break;
    case NET_MSG_CONNECT_FAILED:
        // Without a socket the session raises no connect failure: these are the opaque messages.
        if (length != 21 && length != 22 && length != 23) std::abort();
        touch(data, static_cast<size_t>(length));
        break;
    default:
        std::abort();  // no other id is raised without HTTP or sockets
    }
}

void onMsg(int, void* data, void*, int) {
    if (!data) std::abort();
}

void onFrame(int type, FRAME_HEAD* f, void*, int) {
    if (type != FRAME_TYPE_MJPEG && type != FRAME_TYPE_AUDIO) std::abort();
    if (f->length > 0 && !f->frame) std::abort();
    touch(f->frame, f->length);
}

template <class Session>
void feed(Session& s, const uint8_t* data, size_t size, size_t chunk) {
    for (size_t at = 0; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        int rc = s.ParseData(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
        if (rc != 0 && rc != FRAME_PROTOCOL_ERROR) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: bit 0 the session (control or media), bits 1-7 the chunk size.
    uint8_t mode = data[0];
    ++data;
    --size;
    size_t chunk = size_t(mode >> 1) * 8 + 1;
    static tagCtrlThreadParam param{};
    if (mode & 1) {
        CMJClient client(nullptr, &param, 0, &onMsg, &onFrame, nullptr, 65537);
        feed(client, data, size, chunk);
    } else {
        CMJCtrl ctrl(&param, &onCtrl, nullptr);
        feed(ctrl, data, size, chunk);
    }
    return 0;
}
