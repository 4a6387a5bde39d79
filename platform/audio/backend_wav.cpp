/*
 * Backs queues with WAV files. The sink writes a 44-byte PCM header and then raw samples, patching
 * the RIFF and data sizes after each write. The source reads a whole file, finds its fmt and data
 * chunks, and plays the data back at real-time pace followed by silence. makeWavSource accepts
 * only 16-bit integer PCM whose channels and rate match the stream format.
 */
#include "backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kp {
namespace audio {
namespace {

// Little-endian helpers, the byte order of every RIFF field.
void put32(uint8_t* p, uint32_t v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
    p[2] = (v >> 16) & 0xFF;
    p[3] = v >> 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Loops over short writes and retries on EINTR; any other error fails the whole write.
bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What would be played, as a WAV file whose sizes are kept right after every write, so the file
// can be read while the queue still runs.
class WavSink : public Sink {
public:
    WavSink(const StreamFormat& f, int fd) : pacer_(f), fd_(fd) {}
    ~WavSink() override { ::close(fd_); }

    bool writeHeader(const StreamFormat& f) {
        uint8_t h[44];
        std::memcpy(h, "RIFF", 4);
        // The RIFF size starts at 36, the header after its first 8 bytes with no data yet.
        put32(h + 4, 36);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(h + 16, 16);
        put16(h + 20, 1);
        put16(h + 22, static_cast<uint16_t>(f.channelsPerFrame));
        put32(h + 24, static_cast<uint32_t>(f.sampleRate));
        // Byte rate is rate times frame size, e.g. 8000 Hz mono 16-bit gives 16000.
        put32(h + 28, static_cast<uint32_t>(f.sampleRate) * f.bytesPerFrame);
        put16(h + 32, static_cast<uint16_t>(f.bytesPerFrame));
        put16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, 0);
        return writeAll(fd_, h, sizeof h);
    }

    bool write(const void* bytes, size_t n) override {
        if (n && (dataBytes_ + n > 0xFFFFFFF0u)) return false;  // the RIFF sizes are 32-bit
        bool ok = writeAll(fd_, bytes, n);
        if (ok) {
            dataBytes_ += static_cast<uint32_t>(n);
            uint8_t b[4];
            put32(b, 36 + dataBytes_);
            // pwrite patches the sizes at offsets 4 and 40 without moving the file position, so
            // samples keep appending at the end.
            ok = ::pwrite(fd_, b, 4, 4) == 4;
            put32(b, dataBytes_);
            ok = ok && ::pwrite(fd_, b, 4, 40) == 4;
        }
        // Pacing runs even when the write failed, so a failing file still takes real time.
        pacer_.pace(n);
        return ok;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
    int fd_;
    uint32_t dataBytes_ = 0;
};

// A WAV file as the microphone: its samples at real-time pace, then silence.
class WavSource : public Source {
public:
    WavSource(const StreamFormat& f, std::vector<uint8_t> data) : pacer_(f), data_(std::move(data)) {}
    bool read(void* bytes, size_t n) override {
        // Once the data is used up, have is 0 and the whole request is silence.
        size_t have = pos_ < data_.size() ? std::min(n, data_.size() - pos_) : 0;
        if (have) std::memcpy(bytes, &data_[pos_], have);
        if (have < n) std::memset(static_cast<char*>(bytes) + have, 0, n - have);
        pos_ += have;
        pacer_.pace(n);
        return true;
    }
    void idle() override { pacer_.idle(); }

private:
    Pacer pacer_;
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Sink> makeWavSink(const StreamFormat& f, const std::string& path, int* err) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = kErrFile;
        return nullptr;
    }
    // If the header fails, the returned null lets the sink's destructor close fd.
    auto s = std::make_unique<WavSink>(f, fd);
    if (!s->writeHeader(f)) {
        *err = kErrFile;
        return nullptr;
    }
    return s;
}

std::unique_ptr<Source> makeWavSource(const StreamFormat& f, const std::string& path, int* err) {
    *err = kErrFile;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        file.insert(file.end(), buf, buf + r);
        if (file.size() > (1u << 30)) break;  // a microphone file of more than a gigabyte is refused below
    }
    ::close(fd);
    if (file.size() < 12 || file.size() > (1u << 30) || std::memcmp(&file[0], "RIFF", 4) != 0 ||
        std::memcmp(&file[8], "WAVE", 4) != 0)
        return nullptr;
    // Walk the chunks, trusting no size beyond what the file holds.
    size_t pos = 12;
    bool haveFmt = false;
    uint16_t fmtTag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<uint8_t> data;
    bool haveData = false;
    while (pos + 8 <= file.size()) {
        // A declared size is clipped to the bytes left, so a truncated data chunk still yields
        // what exists.
        uint32_t size = get32(&file[pos + 4]);
        size_t body = pos + 8;
        size_t avail = file.size() - body;
        size_t take = std::min<size_t>(size, avail);
        // At least 16 bytes keep every field read here, up to bits per sample at offset 14, inside
        // the chunk.
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && take >= 16) {
            fmtTag = get16(&file[body]);
            channels = get16(&file[body + 2]);
            rate = get32(&file[body + 4]);
            bits = get16(&file[body + 14]);
            if (fmtTag == 0xFFFE && take >= 26) fmtTag = get16(&file[body + 24]);  // extensible: the sub-format
            haveFmt = true;
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            // A later data chunk replaces an earlier one, as a later fmt chunk does.
            data.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                        file.begin() + static_cast<std::ptrdiff_t>(body + take));
            haveData = true;
        }
        if (take < size) break;
        // Chunks are padded to even length, e.g. a 17-byte chunk at 12 puts the next at 12 + 8 +
        // 17 + 1 = 38.
        pos = body + take + (take & 1);
    }
    if (!haveFmt || !haveData) return nullptr;
    // Nothing is converted: the file must already match the queue's format.
    if (fmtTag != 1 || bits != 16 || channels != f.channelsPerFrame || rate != static_cast<uint32_t>(f.sampleRate)) {
        *err = kErrFormatNotSupported;
        return nullptr;
    }
    // A trailing partial frame is cut, e.g. 1001 bytes with 2-byte frames leaves 1000.
    data.resize(data.size() - data.size() % f.bytesPerFrame);
    *err = kOk;
    return std::make_unique<WavSource>(f, std::move(data));
}

}  // namespace audio
}  // namespace kp
