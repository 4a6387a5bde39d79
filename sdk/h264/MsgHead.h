// The H.264 cameras' message header, 12 bytes, little-endian:
//
//   0        4        8        12
//   +--------+--------+--------+--------------
//   |command | "VLRA" | length | payload (length bytes)
//   +--------+--------+--------+--------------
#pragma once

#include <cstdint>

constexpr int kVlraHeadSize = 12;

// True when the magic stands at bytes 4 to 7 of `at` (kVlraHeadSize bytes readable).
bool VlraCheck(const void* at);
// Header plus payload, computed wide so that hostile length fields cannot overflow.
long long VlraTotalLength(const void* at);
int32_t VlraCommand(const void* at);
// A zero-filled message with `length` payload bytes and its header; `length` becomes the total.
// Freed by the caller with free(). Null for a negative length or when memory is short.
char* VlraMallocHead(int command, int& length);
