// The discovery datagram ("MO_I") on the wire. Records only: shared with the legacy cameras'
// headers, which have the same layout, and with the virtual camera.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// The discovery datagram's header (23 bytes, little-endian).
struct MSG_HDR {
    char magic[4];        // "MO_I"
    uint16_t operation;   // 0 request, 1 answer
    uint8_t zero[9];
    uint32_t bodyLength;
    uint32_t requestMark; // 4 in the request
};
#pragma pack(pop)
static_assert(sizeof(MSG_HDR) == 23, "discovery header is 23 bytes");
