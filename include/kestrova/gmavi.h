/*
 * GMAVI: writes and reads AVI files (RIFF "AVI ", one stream list per stream, a "movi" list of
 * data chunks and an "idx1" index).
 *
 * Recording mode (GMAVI_MODE_CREATE) is built for long recordings that may be cut off: headers are
 * rewritten in place whenever the caller likes, index entries go to a temporary file named
 * "<path>_idx", and the sizes and the "idx1" index are put in place by GMAVIClose. A file whose
 * writer died keeps zero list sizes and no index; players scan it up to the last whole chunk. The
 * temporary index file is never deleted here: the caller removes it after GMAVIClose.
 *
 * Every write is checked. A chunk that cannot be written whole is taken back out of the file and
 * GMAVI_ERR_WRITE is returned, so the file stays readable up to the last whole chunk.
 *
 * Reading trusts nothing in the file: every size and offset is bounded by the file's length.
 *
 * All numbers in the file are little-endian; the records below are packed and match the file
 * layout byte for byte. A handle is used by one thread at a time; callers serialise with their own
 * lock.
 */
#ifndef KESTROVA_GMAVI_H
#define KESTROVA_GMAVI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes (bit flags). */
#define GMAVI_MODE_CREATE 1  /* create (or truncate) for writing */
#define GMAVI_MODE_READ 2    /* open an existing file for reading */
#define GMAVI_MODE_APPEND 4  /* open an existing file for reading and appending */
#define GMAVI_MODE_PREALLOC 8 /* single preallocated file, index kept inside it */

/* Results. */
#define GMAVI_OK 0
#define GMAVI_END 2            /* GMAVIGetStreamDataAndIndex: end of the movi list */
#define GMAVI_ERR_NOKEY (-1)   /* GMAVISeekToFrame: no key frame within 100 entries */
#define GMAVI_ERR_PARAM (-2)   /* null handle or argument, value out of range, wrong mode */
#define GMAVI_ERR_DAMAGED (-3) /* a size or offset in the file points outside it */
#define GMAVI_ERR_HEADER (-4)  /* a list header cannot be read */
#define GMAVI_ERR_FULL (-5)    /* no room left for the chunk (limit or preallocated region) */
#define GMAVI_ERR_BUFFER (-6)  /* caller's buffer too small; needed size written back */
#define GMAVI_ERR_WRITE (-7)   /* a write failed or was short (full disk, file size limit) */
#define GMAVI_ERR_SEEK (-8)    /* file position lost */
#define GMAVI_ERR_NOTFOUND (-9)

/* Index entry flag of a key frame. */
#define GMAVI_INDEX_KEYFRAME 16

#pragma pack(push, 1)

/* The "avih" chunk including its 8-byte chunk header. */
typedef struct tagAviMainHeader {
    char fcc[4]; /* "avih" */
    int32_t cb;  /* 56 */
    int32_t dwMicroSecPerFrame;
    int32_t dwMaxBytesPerSec;
    int32_t dwPaddingGranularity;
    int32_t dwFlags;
    int32_t dwTotalFrames;
    int32_t dwInitialFrames;
    int32_t dwStreams;
    int32_t dwSuggestedBufferSize;
    int32_t dwWidth;
    int32_t dwHeight;
    int32_t dwReserved[4];
} tagAviMainHeader;

typedef struct tagAviRect {
    int16_t left;
    int16_t top;
    int16_t right;
    int16_t bottom;
} tagAviRect;

/* The "strh" chunk including its 8-byte chunk header. */
typedef struct tagAviStreamHeader {
    char fcc[4]; /* "strh" */
    int32_t cb;  /* 56 */
    char fccType[4];
    char fccHandler[4];
    int32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    int32_t dwInitialFrames;
    int32_t dwScale;
    int32_t dwRate;
    int32_t dwStart;
    int32_t dwLength;
    int32_t dwSuggestedBufferSize;
    int32_t dwQuality;
    int32_t dwSampleSize;
    tagAviRect rcFrame;
} tagAviStreamHeader;

typedef struct tagBitMapInfoHeader {
    int32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    int16_t biPlanes;
    int16_t biBitCount;
    int32_t biCompression;
    int32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    int32_t biClrUsed;
    int32_t biClrImportant;
} tagBitMapInfoHeader;

typedef struct tagBitmapInfo {
    tagBitMapInfoHeader bmiHeader;
} tagBitmapInfo;

typedef struct tagWaveFormateX {
    int16_t wFormatTag;
    int16_t nChannels;
    int32_t nSamplesPerSec;
    int32_t nAvgBytesPerSec;
    int16_t nBlockAlign;
    int16_t wBitsPerSample;
    int16_t cbSize;
} tagWaveFormateX;

typedef struct tagGMTagStreamFormat {
    int32_t total_channels;
    int32_t channel;
    int32_t start;
    int32_t end;
    int32_t fragment_count;
} tagGMTagStreamFormat;

/* The 40-byte body of a "strf" chunk; unused bytes are zero. */
typedef union GmAviStreamFormatTag {
    tagBitmapInfo video_format;
    tagWaveFormateX audio_format;
    tagGMTagStreamFormat gmtag_format;
    unsigned char bytes[40];
} GmAviStreamFormatTag;

#pragma pack(pop)

#ifdef __cplusplus
#define GMAVI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define GMAVI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
GMAVI_STATIC_ASSERT(sizeof(tagAviMainHeader) == 64, "avih chunk is 64 bytes");
GMAVI_STATIC_ASSERT(sizeof(tagAviStreamHeader) == 64, "strh chunk is 64 bytes");
GMAVI_STATIC_ASSERT(sizeof(tagBitMapInfoHeader) == 40, "bitmap header is 40 bytes");
GMAVI_STATIC_ASSERT(sizeof(tagWaveFormateX) == 18, "wave format is 18 bytes");
GMAVI_STATIC_ASSERT(sizeof(tagGMTagStreamFormat) == 20, "gm tag format is 20 bytes");
GMAVI_STATIC_ASSERT(sizeof(GmAviStreamFormatTag) == 40, "strf body is 40 bytes");
#undef GMAVI_STATIC_ASSERT

/* An open file. Opaque. */
typedef struct tagGMAviHandle tagGMAviHandle;

/* Opens path in mode (GMAVI_MODE_* bits). preallocSize is the file size of the preallocated mode.
 * Returns null on failure (a line saying why goes to standard output or standard error). */
tagGMAviHandle* GMAVIOpen(const char* path, int mode, int preallocSize);

/* Fill header records; they touch no file. handler: up to four characters ("H264", "MJPG"). */
int GMAVIFillAviMainHeaderValues(tagAviMainHeader* header, int width, int height, int frameRate,
                                 int bitRate, int totalFrames);
int GMAVIFillVideoStreamHeaderValues(tagAviStreamHeader* header, GmAviStreamFormatTag* format,
                                     const char* handler, int width, int height, int frameRate,
                                     int ignored, int length);
int GMAVIFillAudioStreamHeaderValues(tagAviStreamHeader* header, GmAviStreamFormatTag* format,
                                     const char* handler, int channels, int sampleRate, int ignored,
                                     int length);

/* Writes the main header at its place; may be called at any time. */
int GMAVISetAviMainHeader(tagGMAviHandle* handle, const tagAviMainHeader* header);
/* Appends a stream list (before any data is written) and gives back the stream's chunk id
 * ("00dc", "01wb", ... as four bytes in file order). */
int GMAVISetStreamHeader(tagGMAviHandle* handle, const tagAviStreamHeader* header,
                         const GmAviStreamFormatTag* format, int* chunkId);
/* Rewrites stream list number stream (0-based) in place. */
int GMAVIUpdateStreamHeader(tagGMAviHandle* handle, int stream, const tagAviStreamHeader* header,
                            const GmAviStreamFormatTag* format);
/* Appends one data chunk (after a "JUNK" chunk holding extra, when given) and its index entry.
 * Returns GMAVI_ERR_FULL, writing nothing, when the movi data already written exceeds limit (or
 * the preallocated region or the 2 GiB the 32-bit sizes allow has no room for it);
 * GMAVI_ERR_WRITE when the disk refused it (nothing of the chunk is left in the file). */
int GMAVISetStreamDataAndIndex(tagGMAviHandle* handle, int chunkId, const char* data, int length,
                               int keyFrame, const void* extra, int extraLength, int limit);
/* Reads the main header: 0 when it starts with "avih", else 1. */
int GMAVIGetAviMainHeader(tagGMAviHandle* handle, tagAviMainHeader* out);
/* Puts sizes and index in place (writing modes) and frees the handle. GMAVI_ERR_WRITE when the
 * index could not be written: the file is then left without it but with valid sizes. The handle
 * is freed in every case. */
int GMAVIClose(tagGMAviHandle* handle);

/* Preallocated mode: sizes[0], sizes[1], sizes[2] are the bytes reserved, from position 88 on, for
 * the stream lists, the movi list (its 12-byte list header included) and the index (its 8-byte
 * header included). Whatever is left of the file after them becomes a "JUNK" chunk at close. */
int GMAVISetChunkSize(tagGMAviHandle* handle, const int* sizes);
/* how 0: to the start of the data; 1: to the end of the existing data; 2: to the movi byte and
 * index byte positions in position[0] and position[1]. */
int GMAVISeek(tagGMAviHandle* handle, int how, int* position);
/* how 0: position[0] = movi bytes, position[1] = index bytes of the current position. */
int GMAVITell(tagGMAviHandle* handle, int how, int* position);
/* Append mode only: bit 2 forgets the stream lists, bit 4 the movi data, bit 8 the index. */
int GMAVIReset(tagGMAviHandle* handle, int which);
int GMAVIGetStreamHeaderNum(tagGMAviHandle* handle, int* count);
/* n is 1-based. format and chunkId may be null. */
int GMAVIGetStreamHeader(tagGMAviHandle* handle, int n, tagAviStreamHeader* out,
                         GmAviStreamFormatTag* format, int* chunkId);
/* Reads the next data chunk. *length: capacity of data in, data length out (the exact length the
 * index holds, else the chunk size). A "JUNK" chunk just before it is given back through extra
 * when extra is not null (*extraLength: capacity in, length out, 0 when there was none); else it is
 * skipped. keyFrame (may be null) gets 1 for an index entry flagged as key frame. Returns 0,
 * GMAVI_END at the end of the movi list, GMAVI_ERR_BUFFER with the needed size in *length or
 * *extraLength (the position does not move), GMAVI_ERR_DAMAGED for a chunk that overruns the movi
 * list. */
int GMAVIGetStreamDataAndIndex(tagGMAviHandle* handle, int* chunkId, char* data, int* length,
                               int* keyFrame, char* extra, int* extraLength);
/* how 1: first 12-byte "JUNK" chunk whose first int32 is >= n: out[0] its movi byte position,
 * out[1] the index byte position of the chunk after it. how 2: last entry of chunkId with flags
 * 0 or 2 at or before index byte position n; how 3: first key-frame entry of chunkId among the 100
 * entries from entry n on. For 2 and 3: out[0] the entry's index byte position, out[1] its chunk's
 * movi byte position. Both positions suit GMAVISeek(handle, 2, out) (how 1) or (out[1], out[0]). */
int GMAVIConditionIndexSearch(tagGMAviHandle* handle, int* out, int how, int chunkId, int n);
/* Moves the read position to the first key frame at or after video frame `frame` (0-based),
 * within 100 index entries. *skipped = video entries before it. */
int GMAVISeekToFrame(tagGMAviHandle* handle, int frame, int* skipped);

#ifdef __cplusplus
}
#endif

#endif
