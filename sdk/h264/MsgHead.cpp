/*
 * Allocates a zeroed message and fills in its 12-byte header, for the message builders.
 */
#include "MsgHead.h"

#include <cstdlib>
#include <cstring>

char* VlraMallocHead(int command, int& length) {
    // The upper bound keeps the payload plus header within int range, so the total written back to
    // length cannot overflow.
    if (length < 0 || length > 0x7fffffff - kVlraHeadSize) return nullptr;
    auto* msg = static_cast<char*>(std::calloc(1, static_cast<size_t>(length) + kVlraHeadSize));
    if (!msg) return nullptr;
    WriteLE32(msg, static_cast<uint32_t>(command));
    std::memcpy(msg + 4, kVlraMagic, 4);
    WriteLE32(msg + 8, static_cast<uint32_t>(length));
    length += kVlraHeadSize;
    return msg;
}
