// Firmware and configuration upload: the file goes to the camera in 1 KB pieces over the control
// connection, right after the camera accepted the CGI command; no piece is acknowledged.
#include "Ctrl.h"

#include "MsgHead.h"
#include "Records.h"
#include <kestrova/vllog.h>
#include "runtime/wire.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

void CCtrl::SendUpdataFile(const char* path, int kind) {
    if (!path) return;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return;
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return;
    long long size = static_cast<long long>(st.st_size);
    // The piece count and index are 16-bit fields on the wire: a larger file would wrap them.
    if (size > kMaxUploadBytes) {
        vl_log("ctrl: upload of %s refused: %lld bytes, at most %lld fit the piece fields\n", VlUploadFileName(path),
             size, kMaxUploadBytes);
        return;
    }
    const int pieceCount = static_cast<int>((size + kPieceBytes - 1) / kPieceBytes);
    const char* name = VlUploadFileName(path);
    if (std::strlen(name) > 63) vl_log("ctrl: upload file name cut to 63 bytes: %s\n", name);

    sendKeepAlive();
    int64_t lastKeep = GetTickCount();

    int length = static_cast<int>(sizeof(tagUploadPieceMsg));
    std::unique_ptr<char, decltype(&std::free)> msg(VlraMallocHead(CTRL_UPLOAD_DATA, length), &std::free);
    if (!msg) return;
    char* piece = msg.get() + kVlraHeadSize;
    char* data = piece + offsetof(tagUploadPieceMsg, data);

    for (int index = 0; index < pieceCount; ++index) {
        if (isQuit()) return;
        std::memset(piece, 0, sizeof(tagUploadPieceMsg));
        size_t got = std::fread(data, 1, kPieceBytes, file.get());
        if (got == 0) break;  // the file shrank meanwhile
        VlCopyField(piece + offsetof(tagUploadPieceMsg, fileName), 64, name, 64);
        WriteLE32(piece + offsetof(tagUploadPieceMsg, fileSize), static_cast<uint32_t>(size));
        WriteLE16(piece + offsetof(tagUploadPieceMsg, kind), static_cast<uint16_t>(kind));
        WriteLE16(piece + offsetof(tagUploadPieceMsg, pieceCount), static_cast<uint16_t>(pieceCount));
        WriteLE16(piece + offsetof(tagUploadPieceMsg, pieceIndex), static_cast<uint16_t>(index));
        WriteLE16(piece + offsetof(tagUploadPieceMsg, dataLength), static_cast<uint16_t>(got));
        int rc = SendCmdData(msg.get(), length, kSendRetries);
        if (rc != 1) {
            // The connection is broken: the rest would go nowhere.
            vl_log("ctrl: upload of %s stopped at piece %d of %d (send result %d)\n", name, index, pieceCount, rc);
            return;
        }
        if (PeriodElapsed(lastKeep, 3000)) {
            sendKeepAlive();
            lastKeep = GetTickCount();
            lastKeepAlive = lastKeep;
        }
    }
}
