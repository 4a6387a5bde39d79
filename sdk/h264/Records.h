// Building and reading the H.264 cameras' records. Every reader is bounded by the bytes that
// actually arrived: a short payload fills what it has and leaves the rest zero.
#pragma once

#include <kestrova/vlnet.h>
#include <kestrova/vlrecords.h>

#include <cstring>

// Payload size once AES has padded it to whole 16-byte blocks.
inline int VlEncryptedSize(int plain) { return plain <= 0 ? plain : (plain + 15) & ~15; }

// Copies what the payload has of a record into *out (zeroing the rest); true when the whole
// record was there.
template <class Record>
bool VlReadRecord(const void* payload, int len, Record* out) {
    std::memset(out, 0, sizeof(Record));
    if (!payload || len <= 0) return false;
    size_t n = static_cast<size_t>(len) < sizeof(Record) ? static_cast<size_t>(len) : sizeof(Record);
    std::memcpy(out, payload, n);
    return static_cast<size_t>(len) >= sizeof(Record);
}

// Copies a NUL-terminated text of at most `cap` bytes into a field of `size` bytes, always
// terminated, the rest zero.
inline void VlCopyField(char* field, size_t size, const char* text, size_t cap) {
    std::memset(field, 0, size);
    if (!text || size == 0) return;
    size_t n = strnlen(text, cap);
    if (n > size - 1) n = size - 1;
    std::memcpy(field, text, n);
}

void VlBuildLogin(const tagCtrlThreadParam& param, tagLoginReqMsg* out);

// The name stored for an upload: the part of the path after its last '/'.
const char* VlUploadFileName(const char* path);
