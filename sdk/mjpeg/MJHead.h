// The 23-byte message header of the legacy MJPEG cameras, shared by the control ("MO_O") and
// media ("MO_V") connections and laid out like the discovery header (MSG_HDR):
//
//   0   4  magic
//   4   2  operation code (uint16)
//   6   9  zero
//   15  4  payload length (uint32), header not counted
//   19  4  payload length again (written in requests; answers may leave it anything)
//   23     payload
#pragma once

#include "transport/FrameShape.h"

#include <cstdint>

constexpr int kMJHeadSize = 23;
constexpr char kMJControlMagic[] = "MO_O";
constexpr char kMJMediaMagic[] = "MO_V";
// What MJCheck and MJTotalLength describe for each connection, for the framing loop.
constexpr FrameShape kMJControlFrameShape{kMJHeadSize, 0, {'M', 'O', '_', 'O'}, 15};
constexpr FrameShape kMJMediaFrameShape{kMJHeadSize, 0, {'M', 'O', '_', 'V'}, 15};

// True when the four bytes at `at` are `magic` (four characters).
bool MJCheck(const void* at, const char* magic);
uint16_t MJOperation(const void* at);
// Payload length field plus the header: never wraps (64-bit).
long long MJTotalLength(const void* at);
// A zero-filled message of kMJHeadSize + length bytes with magic, code and both length fields;
// `length` becomes the total size. Null (and length 0) for a negative length or no memory.
// The caller frees it with free().
char* MJMallocHead(const char* magic, int code, int& length);
