// The H.264 cameras' message header, 12 bytes, little-endian:
//
//   0        4        8        12
//   +--------+--------+--------+--------------
//   |command | "VLRA" | length | payload (length bytes)
//   +--------+--------+--------+--------------
#pragma once

#include "runtime/wire.h"
#include "transport/FrameShape.h"

#include <cstdint>
#include <cstring>

constexpr int kVlraHeadSize = 12;
constexpr char kVlraMagic[4] = {'V', 'L', 'R', 'A'};
// What VlraCheck and VlraTotalLength describe, for the framing loop.
constexpr FrameShape kVlraFrameShape{kVlraHeadSize, 4, {'V', 'L', 'R', 'A'}, 8};

// Inline: the framing loop asks these of every message.
// True when the magic stands at bytes 4 to 7 of `at` (kVlraHeadSize bytes readable).
inline bool VlraCheck(const void* at) { return std::memcmp(static_cast<const char*>(at) + 4, kVlraMagic, 4) == 0; }
// Header plus payload, computed wide so that hostile length fields cannot overflow.
inline long long VlraTotalLength(const void* at) {
    return static_cast<long long>(static_cast<int32_t>(ReadLE32(static_cast<const char*>(at) + 8))) + kVlraHeadSize;
}
inline int32_t VlraCommand(const void* at) { return static_cast<int32_t>(ReadLE32(at)); }
// A zero-filled message with `length` payload bytes and its header; `length` becomes the total.
// Freed by the caller with free(). Null for a negative length or when memory is short.
char* VlraMallocHead(int command, int& length);
