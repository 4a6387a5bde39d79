#include "MsgHead.h"

#include "../runtime/wire.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr char kMagic[4] = {'V', 'L', 'R', 'A'};
}

bool VlraCheck(const void* at) { return std::memcmp(static_cast<const char*>(at) + 4, kMagic, 4) == 0; }

long long VlraTotalLength(const void* at) {
    return static_cast<long long>(static_cast<int32_t>(ReadLE32(static_cast<const char*>(at) + 8))) + kVlraHeadSize;
}

int32_t VlraCommand(const void* at) { return static_cast<int32_t>(ReadLE32(at)); }

char* VlraMallocHead(int command, int& length) {
    if (length < 0 || length > 0x7fffffff - kVlraHeadSize) return nullptr;
    auto* msg = static_cast<char*>(std::calloc(1, static_cast<size_t>(length) + kVlraHeadSize));
    if (!msg) return nullptr;
    WriteLE32(msg, static_cast<uint32_t>(command));
    std::memcpy(msg + 4, kMagic, 4);
    WriteLE32(msg + 8, static_cast<uint32_t>(length));
    length += kVlraHeadSize;
    return msg;
}
