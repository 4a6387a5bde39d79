// Arbitrary bytes as an AVI file through every GMAVI reading operation, then through append mode.
#include "avi_read_all.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string scratchPath() {
    static std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_avi_reader." + std::to_string(getpid()) + ".avi";
    }();
    return path;
}

bool store(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratchPath();
    if (!store(path, data, size)) return 0;
    avifuzz::readAll(path.c_str(), static_cast<int64_t>(size));

    // Append mode writes only inside the regions the file already has.
    if (tagGMAviHandle* h = GMAVIOpen(path.c_str(), GMAVI_MODE_APPEND, 0)) {
        const char frame[5] = {1, 2, 3, 4, 5};
        GMAVISetStreamDataAndIndex(h, 0x63643030, frame, 5, 1, frame, 3, 0);
        tagAviStreamHeader sh;
        GmAviStreamFormatTag sf;
        GMAVIFillVideoStreamHeaderValues(&sh, &sf, "H264", 16, 16, 25, 0, 1);
        GMAVIUpdateStreamHeader(h, 0, &sh, &sf);
        GMAVIClose(h);
    }
    unlink(path.c_str());
    return 0;
}
