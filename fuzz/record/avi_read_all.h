// Drives every reading operation of GMAVI over one file; shared by the fuzz target and the tests
// of damaged files. Returns false when the file was refused at open.
#pragma once

#include <kestrova/gmavi.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace avifuzz {

struct ReadSummary {
    bool opened = false;
    int streams = 0;
    int chunks = 0;
    int64_t bytes = 0;   // data bytes returned
    int lastResult = 0;  // result that ended the chunk loop
};

inline ReadSummary readAll(const char* path, int64_t fileSize) {
    ReadSummary s;
    tagGMAviHandle* h = GMAVIOpen(path, GMAVI_MODE_READ, 0);
    if (!h) return s;
    s.opened = true;
    tagAviMainHeader mh;
    GMAVIGetAviMainHeader(h, &mh);
    GMAVIGetStreamHeaderNum(h, &s.streams);
    for (int n = 1; n <= s.streams + 1; ++n) {
        tagAviStreamHeader sh;
        GmAviStreamFormatTag sf;
        int id = 0;
        GMAVIGetStreamHeader(h, n, &sh, &sf, &id);
    }
    std::vector<char> data(4096), extra(64);
    for (int guard = 0; guard < 100000; ++guard) {
        int id = 0, len = static_cast<int>(data.size()), elen = static_cast<int>(extra.size()), key = 0;
        int rc = GMAVIGetStreamDataAndIndex(h, &id, data.data(), &len, &key, extra.data(), &elen);
        if (rc == GMAVI_ERR_BUFFER) {
            // Grow once to what the file claims, but never beyond the file itself.
            if (len > fileSize || elen > fileSize) {
                s.lastResult = rc;
                break;
            }
            data.resize(static_cast<size_t>(std::max<int>(len, static_cast<int>(data.size()))));
            extra.resize(static_cast<size_t>(std::max<int>(elen, static_cast<int>(extra.size()))));
            continue;
        }
        if (rc != 0) {
            s.lastResult = rc;
            break;
        }
        ++s.chunks;
        s.bytes += len;
    }
    int skipped = 0, out[2] = {0, 0};
    for (int f : {0, 1, 7, 1000}) GMAVISeekToFrame(h, f, &skipped);
    int ids[] = {0x63643030 /* 00dc */, 0x62773130 /* 01wb */};
    for (int id : ids) {
        GMAVIConditionIndexSearch(h, out, 1, id, 0);
        GMAVIConditionIndexSearch(h, out, 2, id, 1 << 20);
        GMAVIConditionIndexSearch(h, out, 3, id, 0);
        if (GMAVIConditionIndexSearch(h, out, 3, id, 1) == 0) {
            int p[2] = {out[1], out[0]};
            if (GMAVISeek(h, 2, p) == 0) {
                int cid = 0, len = static_cast<int>(data.size());
                GMAVIGetStreamDataAndIndex(h, &cid, data.data(), &len, nullptr, nullptr, nullptr);
            }
        }
    }
    GMAVISeek(h, 1, nullptr);
    GMAVIClose(h);
    return s;
}

}  // namespace avifuzz
