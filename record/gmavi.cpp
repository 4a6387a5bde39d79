// The GMAVI container. Layout of a recording-mode file:
//
//   0   "RIFF" size "AVI "
//   12  "LIST" size "hdrl"
//   24  avih chunk (64 bytes)
//   88  per stream: "LIST" 116 "strl" strh(64) "strf" 40 format(40)    (124 bytes each)
//       "LIST" size "movi"  data chunks: id, exact length, data, pad byte when odd
//       "idx1" 16*n  entries (id, flags, offset from the "movi" code, exact length)
//
// Sizes stay zero and the index lives in "<path>_idx" until GMAVIClose, so a writer that dies
// leaves a file that players scan chunk by chunk.
#include <kestrova/gmavi.h>
#include <kestrova/vllog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// fourcc, get32, put32 and every raw write of a header or IndexEntry copy bytes as they lie in
// memory, so four-character codes and 32-bit sizes come out in file byte order only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are written as they lie in memory");

namespace {

// The avih chunk follows the 12-byte RIFF header and the 12-byte "LIST" size "hdrl" header: 12 +
// 12 = 24.
constexpr int64_t kAvihPos = 24;
// Stream lists start after the avih chunk: 24 + 8-byte chunk header + 56-byte body = 88.
constexpr int64_t kStrlPos = 88;
// One stream list: 8 ("LIST" size) + 4 ("strl") + 64 (strh chunk with header) + 8 (strf header) +
// 40 (format) = 124.
constexpr int64_t kStrlBytes = 124;
constexpr int64_t kMaxFile = INT32_MAX;  // the file's sizes and offsets are 32-bit
// Number of index entries scanned forward for a key frame, in GMAVIConditionIndexSearch case 3 and
// GMAVISeekToFrame; it stays below the 256-entry buffers those use.
constexpr int kSearchWindow = 100;

// `s` must point at four readable bytes. The result compares equal to get32 of the same four
// characters read from the file.
uint32_t fourcc(const char* s) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

const uint32_t kRIFF = fourcc("RIFF"), kAVI = fourcc("AVI "), kLIST = fourcc("LIST"),
               kHdrl = fourcc("hdrl"), kMovi = fourcc("movi"), kIdx1 = fourcc("idx1"),
               kJUNK = fourcc("JUNK"), kStrl = fourcc("strl"), kStrh = fourcc("strh"),
               kStrf = fourcc("strf"), kAvih = fourcc("avih"), kRec = fourcc("rec "),
               kVids = fourcc("vids"), kAuds = fourcc("auds"), k00dc = fourcc("00dc");

// get32 and put32 go through memcpy, so a position inside a byte buffer needs no alignment.
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Rounds a chunk size up to the even length it occupies in the file: 5 gives 6, 6 stays 6.
int64_t even(int64_t n) { return n + (n & 1); }

void sysError(const char* prefix) {
    // errno is taken first, before anything else can overwrite it.
    int e = errno;
    vl_log("%s: %s\n", prefix, std::strerror(e));
}

// Loops over short reads and retries EINTR. End of file (a read of 0) counts as failure, so
// callers get true only when all n bytes were read.
bool readAt(int fd, int64_t off, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        off += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Writes every byte of iov or fails; a short write (full disk, file size limit) is a failure.
bool writevAt(int fd, int64_t off, iovec* iov, int count) {
    // Changes the caller's iovec array while it works. Example with lengths {8, 10, 1} and a write
    // of 12: the first vector is skipped (left 4), and the second one is advanced by 4 to length
    // 6.
    while (count > 0) {
        ssize_t w = pwritev(fd, iov, count, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write of 0 bytes would otherwise leave errno unset for sysError; it is reported as
            // a full disk.
            if (w == 0) errno = ENOSPC;
            return false;
        }
        off += w;
        auto left = static_cast<size_t>(w);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool writeAt(int fd, int64_t off, const void* buf, size_t n) {
    // The const_cast is only for iovec's non-const base; pwritev reads the buffer and never writes
    // to it.
    iovec v{const_cast<void*>(buf), n};
    return writevAt(fd, off, &v, 1);
}

bool write32At(int fd, int64_t off, uint32_t v) { return writeAt(fd, off, &v, 4); }

bool junkAt(int fd, int64_t pos, int64_t gap) {
    // A gap below 8 bytes cannot hold a chunk header and is left as it is. Otherwise a JUNK header
    // of size gap - 8 makes a reader that skips 8 + size land exactly at pos + gap. Only the
    // header is written, never the body.
    if (gap < 8) return true;
    uint8_t h[8];
    put32(h, kJUNK);
    put32(h + 4, static_cast<uint32_t>(gap - 8));
    return writeAt(fd, pos, h, 8);
}

// Returns -1 when fstat fails.
int64_t fileLength(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// One idx1 record. `offset` counts from offsetBase and `size` is the exact data length, without
// the pad byte.
struct IndexEntry {
    uint32_t id;
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(IndexEntry) == 16, "index entry is 16 bytes");

}  // namespace

struct tagGMAviHandle {
    int dataFd = -1;
    // freeHandle and GMAVIClose close this fd on its own only when it differs from dataFd.
    int indexFd = -1;  // the temporary index file in recording mode, else dataFd
    int mode = 0;
    int64_t preallocSize = 0;
    int streams = 0;
    int64_t entries = 0;
    // The defaults describe a file from startFile in recording mode with no streams yet: the movi
    // list header at 88, its size field at 92, and data from 100.
    int64_t riffSizePos = 4, hdrlSizePos = 16, moviSizePos = 92, idx1SizePos = 0;
    int64_t avihPos = kAvihPos, strlPos = kStrlPos, dataStart = 100, indexBase = 0;
    // moviBytes and indexBytes are the cursors shared by writing and reading. They are byte
    // offsets from dataStart and from indexBase.
    int64_t strlBytes = 0, moviBytes = 0, indexBytes = 0;
    // Sizes as read from the file, as set by GMAVISetChunkSize, or as changed by GMAVIReset.
    int64_t riffSize = 0, hdrlSize = 0, moviSize = 0, idx1Size = 0;
    std::mutex mutex;

    // Positions beyond the on-disk record.
    int64_t moviListPos = kStrlPos;
    // moviRegionEnd is set by an append open and by GMAVISetChunkSize. It turns on the
    // fixed-region checks that bounded() reports.
    int64_t moviRegionEnd = 0;   // preallocated/append: where data must end (0: file grows)
    int64_t indexRegionEnd = 0;  // preallocated/append: where the index must end
    int64_t moviHigh = 0;        // valid movi data bytes (read: from the file; write: written)
    int64_t indexHigh = 0;       // valid index bytes
    int64_t offsetBase = 0;      // what index offsets count from (the "movi" code, or 0)
    bool readable = false;       // parsed from an existing file
    bool writable = false;
    bool chunkSizesSet = false;
    bool broken = false;         // a failed write could not be taken back

    // Recording mode: a file made without append or preallocation. It grows as data is written,
    // and its index goes to the separate "_idx" file until close.
    bool recording() const { return writable && !(mode & GMAVI_MODE_APPEND) && !(mode & GMAVI_MODE_PREALLOC); }
    bool bounded() const { return moviRegionEnd > 0; }
};

namespace {

using Handle = tagGMAviHandle;
using Lock = std::lock_guard<std::mutex>;

// Two decimal digits of the stream number, then a type code: stream 3 with type "vids" gives
// "03dc". Numbers of 100 or more keep only their last two digits, and GMAVISetStreamHeader stops
// at 100 streams.
int chunkIdFor(int n, uint32_t type) {
    char id[4];
    id[0] = static_cast<char>('0' + (n / 10) % 10);
    id[1] = static_cast<char>('0' + n % 10);
    if (type == kVids) std::memcpy(id + 2, "dc", 2);
    else if (type == kAuds) std::memcpy(id + 2, "wb", 2);
    else std::memcpy(id + 2, "gm", 2);
    return static_cast<int>(fourcc(id));
}

// Copies at most four characters and stops at a NUL. The rest is zero-filled, and a null handler
// gives four zero bytes.
void copyHandler(char* dst, const char* handler) {
    std::memset(dst, 0, 4);
    if (!handler) return;
    for (int i = 0; i < 4 && handler[i]; ++i) dst[i] = handler[i];
}

void freeHandle(Handle* h) {
    // A shared fd is closed only once, through dataFd.
    if (h->indexFd >= 0 && h->indexFd != h->dataFd) close(h->indexFd);
    if (h->dataFd >= 0) close(h->dataFd);
    delete h;
}

// A region that ends at `end` either is filled exactly or leaves room for a JUNK chunk header.
bool fitsRegion(int64_t used, int64_t end) { return used == end || used + 8 <= end; }

// Reads the list and chunk headers of an existing file, every size bounded by the file length.
bool parseExisting(Handle* h) {
    // Each header is checked against the file length before its size is trusted. A failure logs a
    // message and returns false; the caller then frees the handle.
    const int fd = h->dataFd;
    const int64_t len = fileLength(fd);
    uint8_t b[12];
    // riffSize is stored but not compared with the file length.
    if (len < 12 || !readAt(fd, 0, b, 12) || get32(b) != kRIFF || get32(b + 8) != kAVI) {
        vl_log("AVI tag fail!\n");
        return false;
    }
    h->riffSize = get32(b + 4);
    // The hdrl list sits at 12, and its payload runs from 20 for get32(b + 4) bytes, which must
    // lie inside the file.
    if (len < 24 || !readAt(fd, 12, b, 12) || get32(b) != kLIST || get32(b + 8) != kHdrl ||
        get32(b + 4) < 4 || 20 + static_cast<int64_t>(get32(b + 4)) > len) {
        vl_log("hdrl tag fail!\n");
        return false;
    }
    h->hdrlSize = get32(b + 4);
    // The hdrl list is padded to even length, so the next chunk starts at 20 + even(size).
    int64_t pos = 20 + even(h->hdrlSize);
    // Skips JUNK chunks, and other writers' lists (INFO) before the movi list.
    auto skipJunk = [&](int64_t p) -> int64_t {
        // Steps over at most 16 JUNK chunks or non-movi lists. A skipped chunk that runs past the
        // end of the file gives -1. Fewer than 12 bytes left stops the loop, so the caller's
        // header check then fails.
        uint8_t j[12];
        for (int n = 0; n < 16 && p + 12 <= len && readAt(fd, p, j, 12); ++n) {
            bool otherList = get32(j) == kLIST && get32(j + 8) != kMovi;
            if (get32(j) != kJUNK && !otherList) break;
            int64_t next = p + 8 + even(get32(j + 4));
            if (next > len) return -1;
            p = next;
        }
        return p;
    };
    pos = skipJunk(pos);
    if (pos < 0 || pos + 12 > len || !readAt(fd, pos, b, 12) || get32(b) != kLIST ||
        get32(b + 8) != kMovi || get32(b + 4) < 4 || pos + 8 + static_cast<int64_t>(get32(b + 4)) > len) {
        vl_log("movi tag fail!\n");
        return false;
    }
    h->moviSize = get32(b + 4);
    h->moviListPos = pos;
    h->moviSizePos = pos + 4;
    // The movi data starts after "LIST", its size and the "movi" code.
    h->dataStart = pos + 12;
    // The index chunk must follow the movi list, possibly after JUNK. The typo in "idxl" is only
    // in the log text.
    pos = skipJunk(pos + 8 + even(h->moviSize));
    if (pos < 0 || pos + 8 > len || !readAt(fd, pos, b, 8) || get32(b) != kIdx1) {
        vl_log("idxl tag fail!\n");
        return false;
    }
    h->idx1SizePos = pos + 4;
    h->indexBase = pos + 8;
    // An index cut short keeps the whole entries that are there.
    h->idx1Size = std::min<int64_t>(get32(b + 4), len - h->indexBase) / 16 * 16;
    // The hdrl payload is the "hdrl" code (4) plus the avih chunk (64). What remains is stream
    // lists, which the stream header functions walk from kStrlPos.
    h->strlBytes = std::max<int64_t>(0, h->hdrlSize - 68);
    // moviSize counts the 4-byte "movi" code, which the data positions do not.
    h->moviHigh = h->moviSize - 4;
    h->indexHigh = h->idx1Size;

    // Index offsets normally count from the "movi" code; some writers use file positions.
    h->offsetBase = h->dataStart - 4;
    IndexEntry e{};
    // The first entry decides the base. Its id is looked up at offsetBase + offset, then at offset
    // as an absolute file position, and offsetBase becomes 0 only if the second matches. If
    // neither matches, the movi-relative base stays.
    if (h->idx1Size >= 16 && readAt(fd, h->indexBase, &e, 16)) {
        uint32_t id = 0;
        bool rel = h->offsetBase + e.offset + 4 <= len && readAt(fd, h->offsetBase + e.offset, &id, 4) && id == e.id;
        if (!rel && static_cast<int64_t>(e.offset) + 4 <= len && readAt(fd, e.offset, &id, 4) && id == e.id)
            h->offsetBase = 0;
    }
    h->readable = true;
    return true;
}

bool startFile(Handle* h) {
    // The size fields stay zero, and when the movi list is not written the avih area is zeros too.
    // GMAVIClose fills in the sizes.
    uint8_t head[100] = {};
    put32(head, kRIFF);
    put32(head + 8, kAVI);
    put32(head + 12, kLIST);
    put32(head + 20, kHdrl);
    size_t n = 88;
    if (h->recording()) {
        // A movi list right away, so a file closed without streams is still well formed.
        put32(head + 88, kLIST);
        // Without recording (a preallocated new file) only the first 88 bytes are written. The
        // movi list is placed later by GMAVISetChunkSize.
        put32(head + 96, kMovi);
        n = 100;
    }
    return writeAt(h->dataFd, 0, head, n);
}

// A parsed file counts the valid index bytes; a new file counts the bytes written so far.
int64_t entryCount(const Handle* h) { return (h->readable ? h->indexHigh : h->indexBytes) / 16; }

// Reads up to n entries from entry `first` on; returns how many were read, -1 on a read error.
int64_t readEntries(const Handle* h, int64_t first, int64_t n, IndexEntry* out) {
    // A start at or past the last entry gives 0, not an error.
    n = std::min(n, entryCount(h) - first);
    if (n <= 0) return 0;
    if (!readAt(h->indexFd, h->indexBase + first * 16, out, static_cast<size_t>(n) * 16)) return -1;
    return n;
}

// Movi byte position of the chunk an index entry points at, or -1 when the entry points outside
// the data or at something other than a chunk of its id.
int64_t entryMoviPos(const Handle* h, const IndexEntry& e) {
    // Converts to a position relative to dataStart. With offsetBase = dataStart - 4, an offset of
    // 4 gives 0, the first chunk.
    int64_t pos = h->offsetBase + e.offset - h->dataStart;
    if (pos < 0 || pos + 8 + static_cast<int64_t>(e.size) > h->moviHigh) return -1;
    uint32_t id = 0;
    if (!readAt(h->dataFd, h->dataStart + pos, &id, 4) || id != e.id) return -1;
    return pos;
}

int finishRecording(Handle* h) {
    int rc = GMAVI_OK;
    // In recording mode the file ends at the write cursor, and idx1 goes right after the last
    // chunk. After a GMAVISeek back, anything past the cursor is cut off.
    const int64_t end = h->dataStart + h->moviBytes;
    const int64_t idxBytes = h->entries * 16;
    bool indexOk = true;
    uint8_t head[8];
    put32(head, kIdx1);
    put32(head + 4, static_cast<uint32_t>(idxBytes));
    if (!writeAt(h->dataFd, end, head, 8)) indexOk = false;
    static constexpr size_t kBlock = 64 * 1024;
    // A failed allocation is handled like a failed index copy: the file is closed without idx1.
    uint8_t* buf = indexOk ? new (std::nothrow) uint8_t[kBlock] : nullptr;
    if (!buf) indexOk = false;
    // The temporary index is copied in 64 KiB blocks from its offset 0 to just after the idx1
    // header.
    for (int64_t done = 0; indexOk && done < idxBytes;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, idxBytes - done));
        if (!readAt(h->indexFd, done, buf, n) || !writeAt(h->dataFd, end + 8 + done, buf, n)) indexOk = false;
        done += static_cast<int64_t>(n);
    }
    delete[] buf;
    // Without a whole index the file ends after its last chunk; players then scan the chunks.
    const int64_t length = indexOk ? end + 8 + idxBytes : end;
    if (ftruncate(h->dataFd, length) != 0 && indexOk) indexOk = false;
    if (!indexOk) {
        sysError("idx1");
        rc = GMAVI_ERR_WRITE;
    }
    // The hdrl list spans 20 up to the movi list header at dataStart - 12, so its size is
    // dataStart - 32. The movi size adds the 4-byte "movi" code to the data bytes.
    if (!write32At(h->dataFd, h->riffSizePos, static_cast<uint32_t>(length - 8)) ||
        !write32At(h->dataFd, h->hdrlSizePos, static_cast<uint32_t>(h->dataStart - 32)) ||
        !write32At(h->dataFd, h->moviSizePos, static_cast<uint32_t>(h->moviBytes + 4)))
        rc = GMAVI_ERR_WRITE;
    return rc;
}

// Used for preallocated and appended files: the layout stays where it is, and JUNK headers cover
// every gap so readers skip it.
int finishInPlace(Handle* h) {
    const int fd = h->dataFd;
    // A new preallocated file counts its reserved size; an existing file counts its current
    // length.
    const int64_t len = (h->mode & GMAVI_MODE_PREALLOC) && !h->readable ? h->preallocSize : fileLength(fd);
    const int64_t strlEnd = kStrlPos + h->strlBytes;
    bool ok = write32At(fd, h->hdrlSizePos, static_cast<uint32_t>(strlEnd - 20));
    // If no chunk sizes were set, the whole file after the stream lists becomes one JUNK chunk.
    if (!h->bounded()) {
        ok = ok && junkAt(fd, strlEnd, len - strlEnd);
    } else {
        const int64_t idx1Pos = h->indexBase - 8;
        const int64_t moviEnd = h->dataStart + h->moviHigh;
        const int64_t indexEnd = h->indexBase + h->indexHigh;
        // Gaps are filled in order: stream lists to movi list, data end to idx1, index end to file
        // end. The movi and idx1 sizes come from the high marks, not the cursors.
        ok = ok && junkAt(fd, strlEnd, h->moviListPos - strlEnd) &&
             write32At(fd, h->moviSizePos, static_cast<uint32_t>(h->moviHigh + 4)) &&
             junkAt(fd, moviEnd, idx1Pos - moviEnd) && write32At(fd, idx1Pos, kIdx1) &&
             write32At(fd, idx1Pos + 4, static_cast<uint32_t>(h->indexHigh)) &&
             junkAt(fd, indexEnd, len - indexEnd);
    }
    ok = ok && write32At(fd, h->riffSizePos, static_cast<uint32_t>(len - 8));
    return ok ? GMAVI_OK : GMAVI_ERR_WRITE;
}

}  // namespace

extern "C" {

tagGMAviHandle* GMAVIOpen(const char* path, int mode, int preallocSize) {
    // At least one of CREATE, READ or APPEND is needed; anything else gives null without touching
    // the file.
    if (!path || !*path || !(mode & (GMAVI_MODE_CREATE | GMAVI_MODE_READ | GMAVI_MODE_APPEND))) return nullptr;
    struct stat st {};
    const bool exists = stat(path, &st) == 0;
    // APPEND applies only to a file that exists; CREATE together with APPEND on a missing path
    // makes a new file.
    const bool append = (mode & GMAVI_MODE_APPEND) && exists;
    const bool create = (mode & GMAVI_MODE_CREATE) && !append;
    // A preallocation below 100 bytes is refused before anything is opened.
    if (create && (mode & GMAVI_MODE_PREALLOC) && preallocSize < 100) return nullptr;

    int flags = O_CLOEXEC;
    if (create) flags |= O_RDWR | O_CREAT | O_TRUNC;
    else if (append) flags |= O_RDWR;
    else flags |= O_RDONLY;  // reading never needs write access and never changes the file
    // The 0644 permission bits only matter when O_CREAT is set.
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        sysError("Open2");
        return nullptr;
    }
    int indexFd = fd;
    if (create) {
        if (mode & GMAVI_MODE_PREALLOC) {
            // Reserve the blocks now, so that a full disk shows here and not in the middle.
            int e = posix_fallocate(fd, 0, preallocSize);
            // posix_fallocate returns its error instead of setting errno, so it is copied for
            // sysError. EOPNOTSUPP and EINVAL are tolerated, and ftruncate then only sets the
            // length.
            if (e != 0 && e != EOPNOTSUPP && e != EINVAL) errno = e;
            if ((e != 0 && e != EOPNOTSUPP && e != EINVAL) || ftruncate(fd, preallocSize) != 0) {
                sysError("truncate");
                close(fd);
                // The file made or truncated here is removed, so a failed open leaves no half-made
                // file.
                unlink(path);
                return nullptr;
            }
        } else {
            // The index of a recording goes beside the data file, named path + "_idx".
            std::string idx = std::string(path) + "_idx";
            indexFd = open(idx.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (indexFd < 0) {
                sysError("Open1");
                close(fd);
                unlink(path);
                return nullptr;
            }
        }
    }
    Handle* h = new (std::nothrow) Handle;
    if (!h) {
        vl_log("AVI malloc fail!\n");
        if (indexFd != fd) close(indexFd);
        close(fd);
        return nullptr;
    }
    h->dataFd = fd;
    h->indexFd = indexFd;
    // Append applies to a file that exists; a file made now is written as a new one.
    h->mode = create ? (mode & ~GMAVI_MODE_APPEND) : mode;
    h->preallocSize = preallocSize;
    if (create) {
        h->writable = true;
        if (!startFile(h)) {
            sysError("write");
            freeHandle(h);
            unlink(path);
            // The "_idx" file exists only in recording mode, so only then is it removed too.
            if (!(mode & GMAVI_MODE_PREALLOC)) unlink((std::string(path) + "_idx").c_str());
            return nullptr;
        }
        return h;
    }
    if (!parseExisting(h)) {
        freeHandle(h);
        return nullptr;
    }
    // Appending continues after the existing data and entries. Data may grow only up to the idx1
    // header, and entries up to the end of the file, so only room already in the file can be
    // filled.
    if (append) {
        h->writable = true;
        h->moviBytes = h->moviHigh;
        h->indexBytes = h->indexHigh;
        h->entries = h->indexHigh / 16;
        h->moviRegionEnd = h->indexBase - 8;
        h->indexRegionEnd = fileLength(fd);
        h->chunkSizesSet = true;
        int count = 0;
        // Called before the handle is returned, while no lock is held, since this takes h->mutex
        // itself.
        GMAVIGetStreamHeaderNum(h, &count);
        h->streams = count;
    }
    return h;
}

int GMAVIFillAviMainHeaderValues(tagAviMainHeader* header, int width, int height, int frameRate,
                                 int bitRate, int totalFrames) {
    // A frame rate of zero is refused because it divides below: 25 fps gives 40000 microseconds
    // per frame.
    if (!header || frameRate == 0) return GMAVI_ERR_PARAM;
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->fcc, "avih", 4);
    header->cb = 56;
    header->dwMicroSecPerFrame = 1000000 / frameRate;
    header->dwMaxBytesPerSec = bitRate / 8;
    header->dwFlags = 0x10030;
    header->dwTotalFrames = totalFrames;
    header->dwStreams = 2;
    // The product is taken in 64 bits and then cut to 32 bits: 1280 x 720 x 3 = 2764800.
    header->dwSuggestedBufferSize = static_cast<int32_t>(static_cast<int64_t>(width) * height * 3);
    header->dwWidth = width;
    header->dwHeight = height;
    return GMAVI_OK;
}

int GMAVIFillVideoStreamHeaderValues(tagAviStreamHeader* header, GmAviStreamFormatTag* format,
                                     const char* handler, int width, int height, int frameRate,
                                     int /*ignored*/, int length) {
    // Both records are zeroed first, so fields not set here are zero.
    if (!header || !format) return GMAVI_ERR_PARAM;
    std::memset(header, 0, sizeof *header);
    std::memset(format, 0, sizeof *format);
    std::memcpy(header->fcc, "strh", 4);
    header->cb = 56;
    std::memcpy(header->fccType, "vids", 4);
    copyHandler(header->fccHandler, handler);
    header->dwScale = 1;
    header->dwRate = frameRate;
    header->dwLength = length;
    header->dwSuggestedBufferSize = static_cast<int32_t>(static_cast<int64_t>(width) * height * 3);
    header->dwQuality = -1;
    // The frame rectangle keeps only the low 16 bits of width and height.
    header->rcFrame.right = static_cast<int16_t>(width);
    header->rcFrame.bottom = static_cast<int16_t>(height);
    tagBitMapInfoHeader& bi = format->video_format.bmiHeader;
    bi.biSize = 40;
    bi.biWidth = width;
    bi.biHeight = height;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    // The video format's compression code is the same four-character handler as the stream
    // header's.
    copyHandler(reinterpret_cast<char*>(&bi.biCompression), handler);
    return GMAVI_OK;
}

int GMAVIFillAudioStreamHeaderValues(tagAviStreamHeader* header, GmAviStreamFormatTag* format,
                                     const char* /*handler*/, int channels, int sampleRate,
                                     int /*ignored*/, int length) {
    if (!header || !format) return GMAVI_ERR_PARAM;
    std::memset(header, 0, sizeof *header);
    std::memset(format, 0, sizeof *format);
    std::memcpy(header->fcc, "strh", 4);
    header->cb = 56;
    std::memcpy(header->fccType, "auds", 4);
    header->dwScale = 1;
    header->dwRate = sampleRate;
    header->dwLength = length;
    header->dwQuality = -1;
    // The format is fixed at 16-bit samples with a block alignment of 2; the channel count is
    // taken from the caller.
    header->dwSampleSize = 2;
    tagWaveFormateX& wf = format->audio_format;
    wf.wFormatTag = 1;
    wf.nChannels = static_cast<int16_t>(channels);
    wf.nSamplesPerSec = sampleRate;
    wf.nAvgBytesPerSec = sampleRate * 2;
    wf.nBlockAlign = 2;
    wf.wBitsPerSample = 16;
    return GMAVI_OK;
}

int GMAVISetAviMainHeader(tagGMAviHandle* h, const tagAviMainHeader* header) {
    if (!h || !header) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->writable) return GMAVI_ERR_PARAM;
    // sizeof *header bytes are written at 24, so the record includes its own "avih" code and size
    // field.
    return writeAt(h->dataFd, h->avihPos, header, sizeof *header) ? GMAVI_OK : GMAVI_ERR_WRITE;
}

int GMAVISetStreamHeader(tagGMAviHandle* h, const tagAviStreamHeader* header,
                         const GmAviStreamFormatTag* format, int* chunkId) {
    if (!h || !header || !format || !chunkId) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    // At most 100 streams, the count the two-digit chunk ids can tell apart.
    if (!h->writable || h->streams >= 100) return GMAVI_ERR_PARAM;
    // Stream lists come before the data; a later one would overwrite it.
    if (h->recording() && h->moviBytes > 0) return GMAVI_ERR_PARAM;
    // A new stream list goes right after the ones already written.
    const int64_t pos = kStrlPos + h->strlBytes;
    // In a bounded file the list must end at the movi list or leave at least 8 bytes for the JUNK
    // header written at close.
    if (h->bounded() && !fitsRegion(pos + kStrlBytes, h->moviListPos)) return GMAVI_ERR_FULL;
    // A preallocated file without chunk sizes keeps 8 bytes free inside the preallocation for the
    // closing JUNK header.
    if ((h->mode & GMAVI_MODE_PREALLOC) && !h->bounded() && pos + kStrlBytes + 8 > h->preallocSize)
        return GMAVI_ERR_FULL;
    uint8_t buf[kStrlBytes + 12];
    put32(buf, kLIST);
    put32(buf + 4, 116);
    put32(buf + 8, kStrl);
    // The 64 bytes copied are the strh chunk with its own code and size, as the fill functions set
    // them ("strh", 56).
    std::memcpy(buf + 12, header, 64);
    put32(buf + 76, kStrf);
    put32(buf + 80, 40);
    std::memcpy(buf + 84, format, 40);
    size_t n = kStrlBytes;
    // In recording mode, which stays free of data until now, the empty movi list header moves
    // behind the new list. The first stream's list spans 88 to 212, the movi list sits at 212, and
    // data starts at 224.
    if (h->recording()) {
        put32(buf + 124, kLIST);
        put32(buf + 128, 0);
        put32(buf + 132, kMovi);
        n += 12;
    }
    if (!writeAt(h->dataFd, pos, buf, n)) return GMAVI_ERR_WRITE;
    h->strlBytes += kStrlBytes;
    if (h->recording()) {
        h->moviListPos = pos + kStrlBytes;
        h->moviSizePos = h->moviListPos + 4;
        h->dataStart = h->moviListPos + 12;
    }
    *chunkId = chunkIdFor(h->streams, fourcc(header->fccType));
    // The returned id uses the stream's 0-based number: the first stream's "vids" gives "00dc".
    ++h->streams;
    return GMAVI_OK;
}

int GMAVIUpdateStreamHeader(tagGMAviHandle* h, int stream, const tagAviStreamHeader* header,
                            const GmAviStreamFormatTag* format) {
    if (!h || !header || !format || stream < 0) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->writable) return GMAVI_ERR_PARAM;
    const int64_t end = kStrlPos + h->strlBytes;
    int64_t pos = kStrlPos;
    // Stream lists this handle wrote itself all have the same size: no need to walk them.
    if (h->recording()) {
        if (stream >= h->streams) return GMAVI_ERR_PARAM;
        pos += stream * kStrlBytes;
    }
    // The loop runs only when not recording. It walks stream lists by their stored sizes until it
    // reaches the requested one.
    for (int i = 0; !h->recording(); ++i) {
        // A stream number past the lists present is a parameter error.
        if (pos + 12 > end) return GMAVI_ERR_PARAM;
        uint8_t lh[12];
        if (!readAt(h->dataFd, pos, lh, 12)) return GMAVI_ERR_HEADER;
        if (get32(lh) != kLIST || get32(lh + 8) != kStrl) return GMAVI_ERR_DAMAGED;
        if (i == stream) {
            // Only a list of our own shape is rewritten; anything else would spill into its neighbour.
            if (get32(lh + 4) != 116) return GMAVI_ERR_DAMAGED;
            break;
        }
        pos += 8 + even(get32(lh + 4));
    }
    uint8_t buf[kStrlBytes];
    put32(buf, kLIST);
    put32(buf + 4, 116);
    put32(buf + 8, kStrl);
    std::memcpy(buf + 12, header, 64);
    put32(buf + 76, kStrf);
    put32(buf + 80, 40);
    std::memcpy(buf + 84, format, 40);
    return writeAt(h->dataFd, pos, buf, sizeof buf) ? GMAVI_OK : GMAVI_ERR_WRITE;
}

int GMAVISetStreamDataAndIndex(tagGMAviHandle* h, int chunkId, const char* data, int length,
                               int keyFrame, const void* extra, int extraLength, int limit) {
    // A negative extraLength counts only when extra is given; extra data goes into a JUNK chunk
    // just before the data chunk.
    if (!h || !data || length < 0 || (extra && extraLength < 0)) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->writable) return GMAVI_ERR_PARAM;
    // A preallocated file takes data only after GMAVISetChunkSize has set its regions.
    if ((h->mode & GMAVI_MODE_PREALLOC) && !h->bounded()) return GMAVI_ERR_PARAM;
    // After a failed write could not be taken back, every later write fails too.
    if (h->broken) return GMAVI_ERR_WRITE;
    const bool junk = extra && extraLength > 0;
    // Example: extra of 5 bytes gives 8 + 6 = 14 junk bytes. Data of 101 bytes then gives 14 + 8 +
    // 102 = 124 bytes in all.
    const int64_t junkBytes = junk ? 8 + even(extraLength) : 0;
    const int64_t chunkBytes = junkBytes + 8 + even(length);
    const int64_t at = h->dataStart + h->moviBytes;
    if (h->bounded()) {
        // Both the chunk and its index entry must fit their regions, checked the same way as in
        // fitsRegion.
        if (!fitsRegion(at + chunkBytes, h->moviRegionEnd) ||
            !fitsRegion(h->indexBase + h->indexBytes + 16, h->indexRegionEnd))
            return GMAVI_ERR_FULL;
    } else {
        // `limit` is compared with the bytes already written, so the chunk that crosses it is
        // still taken. With limit 1000 and 999 bytes written, the next chunk of any size is
        // accepted.
        if (h->moviBytes > limit) return GMAVI_ERR_FULL;
        // The whole file must stay within 32-bit sizes: data end, idx1 header and every entry
        // including this one.
        if (at + chunkBytes + 8 + (h->entries + 1) * 16 > kMaxFile) return GMAVI_ERR_FULL;
    }

    // One shared zero byte pads any odd length.
    static const uint8_t zero[1] = {0};
    uint8_t junkHead[8], head[8];
    put32(junkHead, kJUNK);
    put32(junkHead + 4, static_cast<uint32_t>(extraLength));
    put32(head, static_cast<uint32_t>(chunkId));
    put32(head + 4, static_cast<uint32_t>(length));  // exact length; the pad byte is not part of it
    iovec iov[6];
    int n = 0;
    if (junk) {
        iov[n++] = {junkHead, 8};
        iov[n++] = {const_cast<void*>(extra), static_cast<size_t>(extraLength)};
        if (extraLength & 1) iov[n++] = {const_cast<uint8_t*>(zero), 1};
    }
    iov[n++] = {head, 8};
    iov[n++] = {const_cast<char*>(data), static_cast<size_t>(length)};
    if (length & 1) iov[n++] = {const_cast<uint8_t*>(zero), 1};

    // The offset counts from the "movi" code, 4 bytes before dataStart, and points past any JUNK
    // chunk. The first chunk without extra data gets offset 4.
    IndexEntry e{static_cast<uint32_t>(chunkId), keyFrame ? uint32_t(GMAVI_INDEX_KEYFRAME) : 0u,
                 static_cast<uint32_t>(h->moviBytes + junkBytes + 4), static_cast<uint32_t>(length)};
    const int64_t entryAt = h->indexBase + h->indexBytes;
    // Data first, then its index entry. The cursors advance only when both writes succeed.
    bool dataOk = writevAt(h->dataFd, at, iov, n);
    if (dataOk && writeAt(h->indexFd, entryAt, &e, sizeof e)) {
        h->moviBytes += chunkBytes;
        h->indexBytes += 16;
        ++h->entries;
        // The high marks keep the largest extent. Rewriting after a seek back does not shrink what
        // a preallocated or appended close records.
        h->moviHigh = std::max(h->moviHigh, h->moviBytes);
        h->indexHigh = std::max(h->indexHigh, h->indexBytes);
        return GMAVI_OK;
    }
    // ftruncate below may change errno, and the caller's error report needs the write's errno.
    int saved = errno;
    // Take the partial chunk back out, so the file ends with its last whole chunk. A preallocated
    // region holds it beyond the recorded sizes, where it is covered by JUNK at close.
    if (!h->bounded()) {
        // The index file is cut back only when the data went out and the entry did not, and only
        // when it is a separate file.
        if (ftruncate(h->dataFd, at) != 0) h->broken = true;
        if (dataOk && h->indexFd != h->dataFd && ftruncate(h->indexFd, entryAt) != 0) h->broken = true;
    }
    errno = saved;
    return GMAVI_ERR_WRITE;
}

int GMAVIGetAviMainHeader(tagGMAviHandle* h, tagAviMainHeader* out) {
    if (!h || !out) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    // Returns 0 or 1, not a GMAVI code. A failed read zeroes the output, and a record without
    // "avih" gives 1, as in a preallocated file whose avih area was never set.
    if (!readAt(h->dataFd, h->avihPos, out, sizeof *out)) {
        std::memset(out, 0, sizeof *out);
        return 1;
    }
    return fourcc(out->fcc) == kAvih ? 0 : 1;
}

int GMAVIClose(tagGMAviHandle* h) {
    if (!h) return GMAVI_ERR_PARAM;
    int rc = GMAVI_OK;
    {
        // The file is finished and closed under the lock; freeHandle then runs without it.
        Lock lock(h->mutex);
        if (h->writable) rc = h->recording() ? finishRecording(h) : finishInPlace(h);
        if (rc == GMAVI_OK && h->broken) rc = GMAVI_ERR_WRITE;
        // A close error counts only for a writable handle, where it can mean lost data.
        if (h->dataFd >= 0 && close(h->dataFd) != 0 && h->writable) rc = GMAVI_ERR_WRITE;
        // Marking the fds -1 keeps freeHandle from closing them a second time; a separate index fd
        // is still open and is closed there.
        if (h->indexFd == h->dataFd) h->indexFd = -1;
        h->dataFd = -1;
    }
    freeHandle(h);
    return rc;
}

int GMAVISetChunkSize(tagGMAviHandle* h, const int* sizes) {
    if (!h || !sizes) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    // Only new preallocated files take chunk sizes; a parsed file keeps its layout.
    if (!h->writable || !(h->mode & GMAVI_MODE_PREALLOC) || h->readable) return GMAVI_ERR_PARAM;
    // sizes[0] bytes for the stream-list area after 88, sizes[1] for the whole movi list with its
    // 12-byte header, and sizes[2] for idx1 with its 8-byte header. All are even.
    const int64_t hdr = sizes[0], movi = sizes[1], idx = sizes[2];
    if (hdr < 0 || movi < 12 || idx < 8 || (hdr | movi | idx) & 1) return GMAVI_ERR_PARAM;
    const int64_t moviList = kStrlPos + hdr;
    const int64_t idx1Pos = moviList + movi;
    const int64_t indexEnd = idx1Pos + idx;
    // Example: prealloc 1000000 with sizes 248, 900000 and 16000. The movi list goes at 336, idx1
    // at 900336, and the index ends at 916336; close covers the last 83664 bytes with JUNK.
    if (!fitsRegion(kStrlPos + h->strlBytes, moviList) || !fitsRegion(indexEnd, h->preallocSize) ||
        !fitsRegion(moviList + 12, idx1Pos) || !fitsRegion(idx1Pos + 8, indexEnd))
        return GMAVI_ERR_PARAM;
    uint8_t m[12];
    put32(m, kLIST);
    put32(m + 4, 0);
    put32(m + 8, kMovi);
    uint8_t i[8];
    put32(i, kIdx1);
    put32(i + 4, 0);
    if (!writeAt(h->dataFd, moviList, m, 12) || !writeAt(h->dataFd, idx1Pos, i, 8)) return GMAVI_ERR_WRITE;
    h->moviListPos = moviList;
    h->moviSizePos = moviList + 4;
    h->dataStart = moviList + 12;
    h->idx1SizePos = idx1Pos + 4;
    h->indexBase = idx1Pos + 8;
    h->moviRegionEnd = idx1Pos;
    h->indexRegionEnd = indexEnd;
    // Stored the way they would be read: hdrl payload plus 68, and list sizes without their own
    // 8-byte headers.
    h->hdrlSize = hdr + 68;
    h->moviSize = movi - 8;
    h->idx1Size = idx - 8;
    // Writing starts at the beginning of both regions.
    h->moviBytes = h->indexBytes = h->entries = h->moviHigh = h->indexHigh = 0;
    h->chunkSizesSet = true;
    return GMAVI_OK;
}

int GMAVISeek(tagGMAviHandle* h, int how, int* position) {
    if (!h) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    switch (how) {
    // 0 rewinds data and index to their starts; 1 moves both to the high marks.
    case 0:
        h->entries = h->moviBytes = h->indexBytes = 0;
        return GMAVI_OK;
    case 1:
        h->moviBytes = h->moviHigh;
        h->indexBytes = h->indexHigh;
        h->entries = h->indexBytes / 16;
        return GMAVI_OK;
    case 2:
        if (!position) return GMAVI_ERR_PARAM;
        // 2 takes a data offset (even, up to moviHigh) and an index offset (a multiple of 16), in
        // the order GMAVITell gives them.
        if (position[0] < 0 || position[0] > h->moviHigh || (position[0] & 1) || position[1] < 0 ||
            position[1] > h->indexHigh || position[1] % 16)
            return GMAVI_ERR_SEEK;
        h->moviBytes = position[0];
        h->indexBytes = position[1];
        h->entries = h->indexBytes / 16;
        return GMAVI_OK;
    default:
        return GMAVI_ERR_PARAM;
    }
}

int GMAVITell(tagGMAviHandle* h, int how, int* position) {
    if (!h || !position || how != 0) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    // Only `how` 0 is accepted. The 64-bit cursors are cut to int.
    position[0] = static_cast<int>(h->moviBytes);
    position[1] = static_cast<int>(h->indexBytes);
    return GMAVI_OK;
}

int GMAVIReset(tagGMAviHandle* h, int which) {
    if (!h) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    // Reset needs an appended file. It changes only the handle's view; the file changes at close.
    if (!(h->mode & GMAVI_MODE_APPEND) || !h->writable || !h->readable) return GMAVI_ERR_PARAM;
    // Bit 2 drops the stream lists: at close the hdrl size becomes 68 and JUNK covers 88 up to the
    // movi list.
    if (which & 2) {
        h->hdrlSize = 4;
        h->strlBytes = 0;
        h->streams = 0;
    }
    // Bit 4 empties the data: at close the movi size becomes 4 and JUNK runs from dataStart to
    // idx1.
    if (which & 4) {
        h->moviSize = 4;
        h->moviBytes = h->moviHigh = 0;
    }
    // Bit 8 empties the index.
    if (which & 8) {
        h->idx1Size = 0;
        h->indexBytes = h->indexHigh = h->entries = 0;
    }
    return GMAVI_OK;
}

int GMAVIGetStreamHeaderNum(tagGMAviHandle* h, int* count) {
    if (!h || !count) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    *count = 0;
    const int64_t end = kStrlPos + h->strlBytes;
    // Counts strl lists one after another inside the stream-list area. It stops without error at
    // the first foreign or malformed list; only a failed read is an error.
    for (int64_t pos = kStrlPos; pos + 12 <= end;) {
        uint8_t lh[12];
        if (!readAt(h->dataFd, pos, lh, 12)) return GMAVI_ERR_HEADER;
        if (get32(lh) != kLIST || get32(lh + 8) != kStrl) break;
        int64_t next = pos + 8 + even(get32(lh + 4));
        if (get32(lh + 4) < 4 || next > end) break;
        ++*count;
        pos = next;
    }
    return GMAVI_OK;
}

int GMAVIGetStreamHeader(tagGMAviHandle* h, int n, tagAviStreamHeader* out,
                         GmAviStreamFormatTag* format, int* chunkId) {
    // `n` is 1-based here; the chunk id is derived from n - 1.
    if (!h || !out || n < 1) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    const int fd = h->dataFd;
    const int64_t end = kStrlPos + h->strlBytes;
    int64_t pos = kStrlPos, listEnd = 0;
    for (int i = 1;; ++i) {
        uint8_t lh[12];
        if (pos + 12 > end) return GMAVI_ERR_PARAM;
        if (!readAt(fd, pos, lh, 12)) return GMAVI_ERR_HEADER;
        // Every list up to the requested one must be a well-formed strl that ends inside the area.
        listEnd = pos + 8 + even(get32(lh + 4));
        if (get32(lh) != kLIST || get32(lh + 8) != kStrl || get32(lh + 4) < 4 || listEnd > end)
            return GMAVI_ERR_PARAM;
        if (i == n) break;
        pos = listEnd;
    }
    int64_t p = pos + 12;
    uint8_t ch[8];
    // The strh chunk must lie inside its list with cb of at least 56; 64 bytes are read, its
    // header included.
    if (p + 64 > listEnd || !readAt(fd, p, out, 64) || fourcc(out->fcc) != kStrh || out->cb < 56)
        return GMAVI_ERR_DAMAGED;
    // The strf chunk follows the strh chunk's padded body.
    p += 8 + even(static_cast<uint32_t>(out->cb));
    if (format) {
        std::memset(format, 0, sizeof *format);
        if (p + 8 > listEnd || !readAt(fd, p, ch, 8) || get32(ch) != kStrf) return GMAVI_ERR_DAMAGED;
        // The format copy is capped at 40 bytes and at the end of the list; a shorter strf leaves
        // the rest zeroed.
        int64_t size = std::min<int64_t>({get32(ch + 4), 40, listEnd - p - 8});
        if (size < 0 || !readAt(fd, p + 8, format, static_cast<size_t>(size))) return GMAVI_ERR_DAMAGED;
    }
    if (chunkId) *chunkId = chunkIdFor(n - 1, fourcc(out->fccType));
    return GMAVI_OK;
}

int GMAVIGetStreamDataAndIndex(tagGMAviHandle* h, int* chunkId, char* data, int* length,
                               int* keyFrame, char* extra, int* extraLength) {
    // On entry *length is the buffer's capacity; on return it is the chunk's exact length, or the
    // size needed with GMAVI_ERR_BUFFER.
    if (!h || !chunkId || !data || !length || *length < 0 || (extra && !extraLength)) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->readable) return GMAVI_ERR_PARAM;
    const int fd = h->dataFd;
    const int64_t end = h->dataStart + h->moviHigh;
    int64_t cur = h->dataStart + h->moviBytes;
    int64_t junkPos = -1, junkLen = 0;
    for (;;) {
        // GMAVI_END when no 8-byte chunk header fits before the end of valid data.
        if (cur + 8 > end) return GMAVI_END;
        uint8_t ch[12];
        if (!readAt(fd, cur, ch, 8)) return GMAVI_ERR_SEEK;
        const uint32_t id = get32(ch);
        const int64_t size = get32(ch + 4);
        // A "rec " list is entered by skipping only its 12-byte header, so its chunks are read one
        // by one.
        if (id == kLIST && cur + 12 <= end && readAt(fd, cur + 8, ch + 8, 4) && get32(ch + 8) == kRec) {
            cur += 12;  // step into a "rec " group
            continue;
        }
        // A chunk that claims more bytes than remain is reported as damaged.
        if (size > end - cur - 8) return GMAVI_ERR_DAMAGED;
        // A JUNK chunk is remembered as the extra data of the next stream chunk, which is where
        // the writer puts it.
        if (id == kJUNK) {
            junkPos = cur + 8;
            junkLen = size;
            cur += 8 + even(size);
            continue;
        }
        // Lists, and chunks that belong to no stream (such as other writers' "ix00" indexes).
        const auto* c = reinterpret_cast<const uint8_t*>(&id);
        // Only ids starting with two digits are stream chunks; lists and other chunks are skipped
        // whole.
        if (id == kLIST || c[0] < '0' || c[0] > '9' || c[1] < '0' || c[1] > '9') {
            cur += 8 + even(size);
            continue;
        }
        // The index gives the exact length and the key flag; a chunk size may include a pad byte.
        int64_t exact = size;
        // The entry at the index cursor is used only if it names this chunk at this position.
        // Otherwise the chunk size counts as exact, the key flag is off and the index cursor
        // stays.
        bool key = false, matched = false;
        IndexEntry e{};
        if (h->indexBytes + 16 <= h->indexHigh && readAt(h->indexFd, h->indexBase + h->indexBytes, &e, 16) &&
            e.id == id && h->offsetBase + e.offset == cur) {
            matched = true;
            key = (e.flags & GMAVI_INDEX_KEYFRAME) != 0;
            // Example: chunk size 102 with index size 101 gives 101. A difference above 1 is not
            // trusted.
            if (e.size <= size && size - e.size <= 1) exact = e.size;
        }
        if (exact > *length) {
            // No caller can hold a chunk an int cannot size.
            if (exact > INT32_MAX) return GMAVI_ERR_DAMAGED;
            *length = static_cast<int>(exact);
            // The cursor has not moved, so a retry with a larger buffer returns the same chunk.
            return GMAVI_ERR_BUFFER;
        }
        if (extra) {
            // Without a preceding JUNK chunk the extra length reported is 0.
            const int64_t have = junkPos >= 0 ? junkLen : 0;
            if (have > *extraLength) {
                *extraLength = static_cast<int>(have);
                return GMAVI_ERR_BUFFER;
            }
            // A too-small extra buffer also leaves the cursor, so the retry returns the same
            // chunk.
            if (have > 0 && !readAt(fd, junkPos, extra, static_cast<size_t>(have))) return GMAVI_ERR_SEEK;
            *extraLength = static_cast<int>(have);
        }
        if (exact > 0 && !readAt(fd, cur + 8, data, static_cast<size_t>(exact))) return GMAVI_ERR_SEEK;
        // The cursor goes past the chunk's pad byte, and the index cursor advances only for a
        // matched entry.
        h->moviBytes = cur + 8 + even(size) - h->dataStart;
        if (matched) h->indexBytes += 16;
        *chunkId = static_cast<int>(id);
        *length = static_cast<int>(exact);
        if (keyFrame) *keyFrame = key ? 1 : 0;
        return GMAVI_OK;
    }
}

int GMAVIConditionIndexSearch(tagGMAviHandle* h, int* out, int how, int chunkId, int n) {
    if (!h || !out || n < 0) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->readable) return GMAVI_ERR_PARAM;
    const int64_t count = entryCount(h);
    IndexEntry block[256];
    switch (how) {
    case 1: {
        // Case 1 scans the data from its start for a 12-byte JUNK chunk whose first field, as an
        // int32, is at least n.
        const int64_t end = h->dataStart + h->moviHigh;
        int64_t chunks = 0;
        for (int64_t cur = h->dataStart; cur + 8 <= end;) {
            uint8_t ch[20];
            if (!readAt(h->dataFd, cur, ch, 8)) return GMAVI_ERR_SEEK;
            const int64_t size = get32(ch + 4);
            // Any list header is stepped into by 12 bytes, not only "rec ".
            if (get32(ch) == kLIST && cur + 12 <= end) {
                cur += 12;
                continue;
            }
            if (size > end - cur - 8) return GMAVI_ERR_NOTFOUND;
            if (get32(ch) == kJUNK) {
                if (size == 12 && readAt(h->dataFd, cur + 8, ch + 8, 12) &&
                    static_cast<int32_t>(get32(ch + 8)) >= n) {
                    // Returns data offset first, then index offset (stream chunks before it times
                    // 16, capped at the entry count), the order GMAVISeek case 2 takes. Cases 2
                    // and 3 return the other order.
                    out[0] = static_cast<int>(cur - h->dataStart);
                    out[1] = static_cast<int>(std::min(chunks, count) * 16);
                    return GMAVI_OK;
                }
            } else if (get32(ch) != kLIST && ch[0] >= '0' && ch[0] <= '9' && ch[1] >= '0' && ch[1] <= '9') {
                ++chunks;
            }
            cur += 8 + even(size);
        }
        return GMAVI_ERR_NOTFOUND;
    }
    case 2: {
        // Case 2 takes n as an index byte offset and searches backward from entry n / 16, in
        // blocks of up to 256, for chunkId with flags exactly 0 or 2. An empty index starts at -1
        // and finds nothing.
        int64_t i = std::min<int64_t>(n / 16, count - 1);
        while (i >= 0) {
            int64_t first = std::max<int64_t>(0, i - 255);
            int64_t got = readEntries(h, first, i - first + 1, block);
            if (got != i - first + 1) return GMAVI_ERR_SEEK;
            for (int64_t k = got - 1; k >= 0; --k) {
                const IndexEntry& e = block[k];
                if (static_cast<int>(e.id) == chunkId && (e.flags == 0 || e.flags == 2)) {
                    int64_t pos = entryMoviPos(h, e);
                    if (pos < 0) return GMAVI_ERR_SEEK;
                    // Returns index byte offset, then data offset.
                    out[0] = static_cast<int>((first + k) * 16);
                    out[1] = static_cast<int>(pos);
                    return GMAVI_OK;
                }
            }
            i = first - 1;
        }
        return GMAVI_ERR_NOTFOUND;
    }
    case 3: {
        // Case 3 takes n as an entry number and looks at most 100 entries forward for a key-frame
        // entry of chunkId.
        int64_t got = readEntries(h, n, kSearchWindow, block);
        if (got < 0) return GMAVI_ERR_SEEK;
        for (int64_t k = 0; k < got; ++k) {
            const IndexEntry& e = block[k];
            if (static_cast<int>(e.id) == chunkId && (e.flags & GMAVI_INDEX_KEYFRAME)) {
                int64_t pos = entryMoviPos(h, e);
                if (pos < 0) return GMAVI_ERR_SEEK;
                out[0] = static_cast<int>((n + k) * 16);
                out[1] = static_cast<int>(pos);
                return GMAVI_OK;
            }
        }
        return GMAVI_ERR_NOTFOUND;
    }
    default:
        return GMAVI_ERR_PARAM;
    }
}

int GMAVISeekToFrame(tagGMAviHandle* h, int frame, int* skipped) {
    if (!h || frame < 0) return GMAVI_ERR_PARAM;
    Lock lock(h->mutex);
    if (!h->readable) return GMAVI_ERR_PARAM;
    const int64_t count = entryCount(h);
    IndexEntry block[256];
    // `i` is the entry number and `video` counts the "00dc" entries passed, so frame numbers count
    // only that id.
    int64_t i = 0, video = 0;
    bool found = false;
    while (!found && i < count) {
        int64_t got = readEntries(h, i, 256, block);
        if (got <= 0) {
            vl_log("[AVI] seek pos error, frame=%d\n", frame);
            return GMAVI_ERR_SEEK;
        }
        for (int64_t k = 0; k < got; ++k, ++i) {
            // When `video` reaches `frame`, the break leaves `i` on that entry, because the loop's
            // ++i does not run.
            if (block[k].id != k00dc) continue;
            if (video == frame) {
                found = true;
                break;
            }
            ++video;
        }
    }
    vl_log("[AVI] seek total frame=%d, videoFrame=%d\n", static_cast<int>(i), static_cast<int>(video));
    if (!found) return GMAVI_ERR_NOKEY;
    // The window starts at the requested frame itself, so a key frame exactly there is taken. The
    // seek only goes forward, never back to an earlier key frame.
    int64_t got = readEntries(h, i, kSearchWindow, block);
    if (got < 0) {
        vl_log("[AVI] seek pos error, frame=%d\n", frame);
        return GMAVI_ERR_SEEK;
    }
    for (int64_t k = 0; k < got; ++k) {
        const IndexEntry& e = block[k];
        if (e.id != k00dc) continue;
        if (e.flags & GMAVI_INDEX_KEYFRAME) {
            int64_t pos = entryMoviPos(h, e);
            if (pos < 0) {
                vl_log("[AVI] seek pos error, frame=%d\n", frame);
                return GMAVI_ERR_SEEK;
            }
            // Both cursors now point at the key frame, so the next GMAVIGetStreamDataAndIndex
            // returns it with its matching entry.
            h->moviBytes = pos;
            h->indexBytes = (i + k) * 16;
            h->entries = i + k;
            vl_log("[AVI] seek to dataPos:%d\n", static_cast<int>(pos));
            // Example: frame 10 with key frames at video frames 0 and 12. Frames 10 and 11 are
            // passed, the seek lands on 12, and *skipped becomes 12.
            if (skipped) *skipped = static_cast<int>(video);
            return GMAVI_OK;
        }
        ++video;
    }
    // No key frame within 100 entries after the frame gives GMAVI_ERR_NOKEY, and the cursors stay
    // as they were.
    return GMAVI_ERR_NOKEY;
}

}  // extern "C"
