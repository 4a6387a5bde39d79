// Little-endian wire integers, read and written byte by byte so that neither alignment nor the
// host's byte order matters.
#pragma once

#include <cstdint>

inline uint32_t ReadLE32(const void* at) {
    const auto* b = static_cast<const uint8_t*>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline uint16_t ReadLE16(const void* at) {
    const auto* b = static_cast<const uint8_t*>(at);
    return uint16_t(b[0] | b[1] << 8);
}

inline void WriteLE32(void* at, uint32_t v) {
    auto* b = static_cast<uint8_t*>(at);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

inline void WriteLE16(void* at, uint16_t v) {
    auto* b = static_cast<uint8_t*>(at);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
