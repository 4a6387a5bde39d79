/*
 * Reads and builds the 23-byte legacy header at the MSG_HDR offsets, with byte-by-byte
 * little-endian access.
 */
#include "MJHead.h"

#include "runtime/wire.h"
#include "search/SearchRecords.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(MSG_HDR) == kMJHeadSize, "the legacy headers share the discovery layout");

bool MJCheck(const void* at, const char* magic) { return at && std::memcmp(at, magic, 4) == 0; }

uint16_t MJOperation(const void* at) { return ReadLE16(static_cast<const char*>(at) + offsetof(MSG_HDR, operation)); }

long long MJTotalLength(const void* at) {
    // The widening happens before the header is added, so a length field of 100 gives 123 and even
    // a field near 4 GiB cannot wrap.
    return static_cast<long long>(ReadLE32(static_cast<const char*>(at) + offsetof(MSG_HDR, bodyLength))) + kMJHeadSize;
}

char* MJMallocHead(const char* magic, int code, int& length) {
    // Lengths above 2^30 are refused as well, which keeps the returned total of length plus 23
    // inside an int.
    if (length < 0 || length > (1 << 30)) {
        length = 0;
        return nullptr;
    }
    char* m = static_cast<char*>(std::calloc(1, static_cast<size_t>(kMJHeadSize) + static_cast<size_t>(length)));
    if (!m) {
        length = 0;
        return nullptr;
    }
    std::memcpy(m + offsetof(MSG_HDR, magic), magic, 4);
    WriteLE16(m + offsetof(MSG_HDR, operation), static_cast<uint16_t>(code));
    WriteLE32(m + offsetof(MSG_HDR, bodyLength), static_cast<uint32_t>(length));
    // Both length fields carry the payload size: a 10-byte payload gives 10 in each and a 33-byte
    // message.
    WriteLE32(m + offsetof(MSG_HDR, requestMark), static_cast<uint32_t>(length));
    length += kMJHeadSize;
    return m;
}
