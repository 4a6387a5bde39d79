/*
 * Fills the login request from the connection parameters and derives the stored name of an upload.
 */
#include "Records.h"

#include "../runtime/wire.h"

void VlBuildLogin(const tagCtrlThreadParam& param, tagLoginReqMsg* out) {
    std::memset(out, 0, sizeof *out);
    VlCopyField(out->userName, sizeof out->userName, param.userName, sizeof param.userName);
    VlCopyField(out->password, sizeof out->password, param.password, sizeof param.password);
    // Integers go out little-endian whatever the host order; the two text fields are bounded,
    // terminated copies.
    WriteLE32(&out->userId, static_cast<uint32_t>(param.userId));
    WriteLE32(&out->accessMode, static_cast<uint32_t>(static_cast<int32_t>(param.accessMode)));
}

const char* VlUploadFileName(const char* path) {
    // A null path gives an empty name; a path without '/' is returned whole.
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
