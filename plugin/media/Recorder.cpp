#include "media/Recorder.h"

#include "media/record_dir.h"
#include "media/record_names.h"

#include <kestrova/vlnet.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <set>
#include <utility>

namespace kestrova {
namespace plugin {

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr int kProvisionalBitRate = 4194304;
constexpr int kMaxDeleteDepth = 8;

// Frame rates a file header can say: the camera's value when sensible, else 30.
int saneRate(int64_t rate) { return rate >= 1 && rate <= 240 ? static_cast<int>(rate) : 30; }

int16_t rectSide(int v) { return static_cast<int16_t>(std::clamp(v, 0, 32767)); }

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

int64_t monotonicNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Files that a recorder of this process has open, by device and inode: deletion never takes one,
// whichever recorder (instance) runs it. Its lock is a leaf: nothing is locked under it.
struct OpenFiles {
    std::mutex mutex;
    std::set<std::pair<dev_t, ino_t>> files;
};
OpenFiles& openFiles() {
    static OpenFiles* o = new OpenFiles;  // never destroyed: recorders may outlive static teardown
    return *o;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace

Recorder::Recorder(PostToSupervisor post, IndicatorFn indicator)
    : post_(std::move(post)),
      indicator_(std::move(indicator)),
      localTime_(localNow),
      monotonicMs_(monotonicNowMs),
      freeSpace_(FreeSpaceOf) {}

Recorder::~Recorder() {
    Lock lk(m_RecordMutex);
    closeOpenFileLocked();
}

void Recorder::setClocks(LocalTimeFn localTime, MonotonicMsFn monotonicMs) {
    localTime_ = localTime ? std::move(localTime) : LocalTimeFn(localNow);
    monotonicMs_ = monotonicMs ? std::move(monotonicMs) : MonotonicMsFn(monotonicNowMs);
}

void Recorder::setFreeSpaceQuery(FreeSpaceFn freeSpace) {
    freeSpace_ = freeSpace ? std::move(freeSpace) : FreeSpaceFn(FreeSpaceOf);
}

bool Recorder::FreeSpaceOf(const std::string& folder, uint64_t* bytes) {
    struct statvfs st {};
    if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return false;
    *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return true;
}

int64_t Recorder::nowMs() const { return monotonicMs_(); }

void Recorder::post(uint32_t msg) { pending_.push_back({false, msg, false}); }

void Recorder::setIndicatorLocked(bool on) {
    if (indicatorOn_ == on) return;
    indicatorOn_ = on;
    pending_.push_back({true, 0, on});
}

// Reports and indicator switches leave in the order they were queued, one at a time and with no
// lock of the recorder held (the poster takes the controller's state lock, which comes before the
// record lock). A thread that finds another delivering leaves its reports to it.
void Recorder::deliverReports() {
    {
        Lock lk(m_RecordMutex);
        if (delivering_ || pending_.empty()) return;
        delivering_ = true;
    }
    for (;;) {
        Report r;
        {
            Lock lk(m_RecordMutex);
            if (pending_.empty()) {
                delivering_ = false;
                return;
            }
            r = pending_.front();
            pending_.pop_front();
        }
        if (r.indicator) {
            if (indicator_) indicator_(r.on);
        } else if (post_) {
            post_(r.msg, 0, 0);
        }
    }
}

bool Recorder::roomLow(const std::string& folder) {
    uint64_t free = 0;
    return !freeSpace_(folder, &free) || free <= kMinFreeBytes;
}

// 0 when folder exists (made when create is set) and has room, else the report: 503 or 502.
int Recorder::checkRoom(const std::string& folder, bool create) {
    if (folder.empty() || (create && !CreateDir(folder.c_str()))) return MAIN_MSG_RECORD_PATH_BAD;
    return roomLow(folder) ? static_cast<int>(MAIN_MSG_DISK_LOW) : 0;
}

bool Recorder::CreateDir(const char* path) { return path && CreateRecordDir(path); }

bool Recorder::CheckCanRecord(const char* folder, bool hasSession) {
    if (!hasSession) return false;
    const std::string f = folder ? folder : "";
    const int why = checkRoom(f, true);
    bool armed;
    {
        Lock lk(m_RecordMutex);
        armed = armLocked(f, why);
    }
    deliverReports();
    return armed;
}

bool Recorder::armLocked(const std::string& f, int why) {
    if (why != 0) {
        post(why);
        if (why == MAIN_MSG_DISK_LOW) {
            // Deletion works on mfilePath; a folder that exists is worth cleaning even if no
            // recording could ever start in it.
            if (!m_hRecord) mfilePath = f;
            post(MAIN_MSG_DEL_OLDEST_RECORD);
        }
        return false;
    }
    mfilePath = f;
    mbRecord = true;
    return true;
}

bool Recorder::CloseRecord() {
    {
        Lock lk(m_RecordMutex);
        closeRecordLocked();
    }
    deliverReports();
    return true;
}

void Recorder::closeRecordLocked() {
    const bool hadFile = m_hRecord != nullptr;
    mbRecord = false;
    mFrameRate = kNewFile;
    _bFirstIFrame = false;
    if (hadFile) {
        closeOpenFileLocked();
        post(MAIN_MSG_RECORD_CLOSED);
    }
    setIndicatorLocked(false);
}

bool Recorder::StartRecord(int frameRate) {
    bool started;
    {
        Lock lk(m_RecordMutex);
        started = startRecordLocked(frameRate, m_mediaID.load() != 0);
    }
    deliverReports();
    return started;
}

bool Recorder::startRecordLocked(int frameRate, bool mjpeg) {
    if (!mbRecord) return false;  // stopped meanwhile: a frame never re-arms
    const bool hadFile = m_hRecord != nullptr;
    if (hadFile) {
        closeOpenFileLocked();
        const int why = checkRoom(mfilePath, true);
        if (why != 0) {
            stopLocked(why, true);
            return false;
        }
    }
    int failure = 0;
    if (!openNewFileLocked(frameRate, mjpeg, &failure)) {
        stopLocked(failure, hadFile);
        return false;
    }
    if (!m_isAlarmRecording) post(MAIN_MSG_RECORD_STARTED);
    setIndicatorLocked(true);
    return true;
}

bool Recorder::openNewFileLocked(int frameRate, bool mjpeg, int* failure) {
    *failure = MAIN_MSG_RECORD_PATH_BAD;
    const std::string base =
        RecordFileBase(mfilePath, m_isAlarmRecording.load(), m_alarmRecordType.load(), localTime_());
    // The name is taken with an exclusive create, so no file that exists (another instance's
    // recording of the same second, a user's file) is ever truncated; the AVI writer then opens
    // the empty file. It is registered as open before deletion can see it.
    std::string name;
    {
        OpenFiles& of = openFiles();
        Lock olk(of.mutex);
        for (int n = 1; n <= kMaxNameCounter && name.empty(); ++n) {
            std::string candidate = RecordFileCandidate(base, n);
            Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (fd.get() < 0) {
                if (errno == EEXIST) continue;
                if (roomLow(mfilePath)) *failure = MAIN_MSG_DISK_LOW;
                return false;
            }
            // The temporary index is taken the same way: a leftover of another recording is kept.
            Fd idx(::open((candidate + "_idx").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (idx.get() < 0) {
                const int e = errno;
                ::unlink(candidate.c_str());
                if (e == EEXIST) continue;
                if (roomLow(mfilePath)) *failure = MAIN_MSG_DISK_LOW;
                return false;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                ::unlink(candidate.c_str());
                ::unlink((candidate + "_idx").c_str());
                return false;
            }
            openDev_ = st.st_dev;
            openIno_ = st.st_ino;
            of.files.insert({openDev_, openIno_});
            name = candidate;
        }
        if (name.empty()) return false;  // every name of this second is taken
    }
    auto giveUp = [&] {
        {
            OpenFiles& of = openFiles();
            Lock olk(of.mutex);
            of.files.erase({openDev_, openIno_});
        }
        ::unlink(name.c_str());
        ::unlink((name + "_idx").c_str());
        if (roomLow(mfilePath)) *failure = MAIN_MSG_DISK_LOW;
        return false;
    };
    tagGMAviHandle* h = GMAVIOpen(name.c_str(), GMAVI_MODE_CREATE, 0);
    if (!h) return giveUp();

    const int rate = saneRate(frameRate);
    const int width = mjpeg ? 640 : 1280, height = mjpeg ? 480 : 720;
    const char* handler = mjpeg ? "MJPG" : "H264";
    GMAVIFillAviMainHeaderValues(&aviMainHeader, width, height, rate, kProvisionalBitRate, 0);
    GMAVIFillVideoStreamHeaderValues(&aviVideoStreamHeader, &aviVideoStreamFormat, handler, width, height, rate, 0,
                                     0);
    GMAVIFillAudioStreamHeaderValues(&aviAudioStreamHeader, &aviAudioStreamFormat, "PCM ", 1, 8000, 128000, 0);
    if (GMAVISetAviMainHeader(h, &aviMainHeader) != 0 ||
        GMAVISetStreamHeader(h, &aviVideoStreamHeader, &aviVideoStreamFormat, &mVideoStreamID) != 0 ||
        GMAVISetStreamHeader(h, &aviAudioStreamHeader, &aviAudioStreamFormat, &mAudioStreamID) != 0) {
        GMAVIClose(h);
        return giveUp();
    }
    m_hRecord = h;
    mfileName = name;
    fileWidth_ = fileHeight_ = 0;
    _bFirstIFrame = false;
    mFrameRate = rate;
    m_dwRecordTime = nowMs();
    return true;
}

void Recorder::closeAVIFile(tagGMAviHandle* handle) {
    _bFirstIFrame = false;
    m_dwRecordTime = 0;
    GMAVIClose(handle);
}

void Recorder::closeOpenFileLocked() {
    if (!m_hRecord) return;
    closeAVIFile(m_hRecord);
    m_hRecord = nullptr;
    ::unlink((mfileName + "_idx").c_str());
    // A file stopped before its first key frame holds no picture: players cannot read it.
    if (aviMainHeader.dwTotalFrames == 0) ::unlink(mfileName.c_str());
    {
        OpenFiles& of = openFiles();
        Lock olk(of.mutex);
        of.files.erase({openDev_, openIno_});
    }
    fileWidth_ = fileHeight_ = 0;
}

// Disarms after a failure: the report, then 501 when a recording had a file, indicators off.
void Recorder::stopLocked(uint32_t report, bool hadFile) {
    mbRecord = false;
    mFrameRate = kNewFile;
    _bFirstIFrame = false;
    post(report);
    if (hadFile) post(MAIN_MSG_RECORD_CLOSED);
    setIndicatorLocked(false);
    if (report == MAIN_MSG_DISK_LOW) post(MAIN_MSG_DEL_OLDEST_RECORD);
}

// The disk refused a write: the file is closed as it stands (readable up to its last whole
// chunk) and recording stops.
void Recorder::writeFailedLocked() {
    // Measured before closing: closing and removing the temporary index free a little.
    const uint32_t report = roomLow(mfilePath) ? MAIN_MSG_DISK_LOW : MAIN_MSG_RECORD_PATH_BAD;
    closeOpenFileLocked();
    stopLocked(report, true);
}

int Recorder::writeAVIStreamData(tagGMAviHandle* handle, int chunkId, const char* data, int length, int keyFrame,
                                 int /*reserved*/) {
    if (!handle || !data) return -1;
    const int rc =
        GMAVISetStreamDataAndIndex(handle, chunkId, data, length, keyFrame, nullptr, 0, kFileDataLimit);
    if (rc == GMAVI_ERR_FULL) {
        mFrameRate = kNewFile;
        return 2;
    }
    return rc;
}

bool Recorder::recordVideoFrame(int width, int height, bool resolutionChanged, int type, uint32_t frameRate,
                                uint32_t bitRate, const unsigned char* data, uint32_t length, uint32_t keyFrame,
                                uint64_t /*stamp*/) {
    if (!mbRecord) return false;
    bool taken;
    {
        Lock lk(m_RecordMutex);
        taken = recordVideoLocked(width, height, resolutionChanged, type, frameRate, bitRate, data, length, keyFrame);
    }
    deliverReports();
    return taken;
}

bool Recorder::recordVideoLocked(int width, int height, bool resolutionChanged, int type, uint32_t frameRate,
                                 uint32_t bitRate, const unsigned char* data, uint32_t length, uint32_t keyFrame) {
    if (!mbRecord) return false;
    // JPEG pictures make an MJPEG file whether or not the player has set the stream id.
    const bool mjpeg = type == FRAME_TYPE_MJPEG;
    const bool sizeChanged = fileWidth_ != 0 && (width != fileWidth_ || height != fileHeight_);
    if (!m_hRecord || mFrameRate == kNewFile || resolutionChanged || sizeChanged) {
        if (!startRecordLocked(saneRate(frameRate), mjpeg || m_mediaID.load() != 0)) return true;
    }
    if (keyFrame != 0 || mjpeg) _bFirstIFrame = true;
    if (_bFirstIFrame && length <= static_cast<uint32_t>(INT_MAX)) {
        saveVideoLocked(width, height, saneRate(frameRate), static_cast<int>(std::min<uint32_t>(bitRate, INT_MAX)),
                        reinterpret_cast<const char*>(data), static_cast<int>(length), keyFrame != 0 || mjpeg);
    }
    return true;
}

void Recorder::recordAudio(const char* pcm, int length, bool needFirstKeyFrame) {
    if (!mbRecord) return;
    {
        Lock lk(m_RecordMutex);
        if (!mbRecord || !m_hRecord) return;
        if (needFirstKeyFrame && !_bFirstIFrame) return;
        saveAudioLocked(pcm, length);
    }
    deliverReports();
}

int Recorder::saveVideoRecordData(int width, int height, int frameRate, int bitRate, const char* data, int length,
                                  int keyFrame, uint32_t /*stamp*/) {
    int rc;
    {
        Lock lk(m_RecordMutex);
        rc = saveVideoLocked(width, height, frameRate, bitRate, data, length, keyFrame);
    }
    deliverReports();
    return rc;
}

int Recorder::saveVideoLocked(int width, int height, int frameRate, int bitRate, const char* data, int length,
                              int keyFrame) {
    if (!m_hRecord || !data || length <= 0) return -1;
    int rc = writeAVIStreamData(m_hRecord, mVideoStreamID, data, length, keyFrame, 0);
    if (rc == 2 || rc == -1) return rc;
    if (rc < 0) {
        writeFailedLocked();
        return rc;
    }
    if (fileWidth_ == 0) {
        fileWidth_ = width;
        fileHeight_ = height;
    }
    const int rate = saneRate(frameRate);
    aviMainHeader.dwTotalFrames += 1;
    aviMainHeader.dwWidth = width;
    aviMainHeader.dwHeight = height;
    aviMainHeader.dwMicroSecPerFrame = 1000000 / rate;
    aviMainHeader.dwMaxBytesPerSec = std::max(bitRate, 0) / 8;
    rc = GMAVISetAviMainHeader(m_hRecord, &aviMainHeader);
    if (rc < 0) {
        writeFailedLocked();
        return rc;
    }
    // The file's rate is the average actually received since it was opened.
    aviVideoStreamHeader.dwLength += 1;
    const int64_t elapsed = nowMs() - m_dwRecordTime;
    int64_t avg = elapsed <= 0 ? static_cast<int64_t>(rate) * aviVideoStreamHeader.dwScale
                               : static_cast<int64_t>(aviVideoStreamHeader.dwLength) * 1000 / elapsed;
    aviVideoStreamHeader.dwRate = static_cast<int32_t>(std::clamp<int64_t>(avg, 1, 1000));
    aviVideoStreamHeader.rcFrame.right = rectSide(width);
    aviVideoStreamHeader.rcFrame.bottom = rectSide(height);
    aviVideoStreamFormat.video_format.bmiHeader.biWidth = width;
    aviVideoStreamFormat.video_format.bmiHeader.biHeight = height;
    rc = GMAVIUpdateStreamHeader(m_hRecord, 0, &aviVideoStreamHeader, &aviVideoStreamFormat);
    if (rc < 0) {
        writeFailedLocked();
        return rc;
    }
    return 0;
}

int Recorder::saveAudioRecordData(const char* data, int length, int /*reserved*/) {
    int rc;
    {
        Lock lk(m_RecordMutex);
        rc = saveAudioLocked(data, length);
    }
    deliverReports();
    return rc;
}

int Recorder::saveAudioLocked(const char* data, int length) {
    if (!m_hRecord || !data || length <= 0) return -1;
    int rc = writeAVIStreamData(m_hRecord, mAudioStreamID, data, length, 0, 0);
    if (rc == 2 || rc == -1) return rc;
    if (rc < 0) {
        writeFailedLocked();
        return rc;
    }
    aviAudioStreamHeader.dwLength += length / 2;
    rc = GMAVIUpdateStreamHeader(m_hRecord, 1, &aviAudioStreamHeader, &aviAudioStreamFormat);
    if (rc < 0) {
        writeFailedLocked();
        return rc;
    }
    return 0;
}

std::string Recorder::filePath() const {
    Lock lk(m_RecordMutex);
    return mfilePath;
}

std::string Recorder::fileName() const {
    Lock lk(m_RecordMutex);
    return mfileName;
}

bool Recorder::isFileOpen() const {
    Lock lk(m_RecordMutex);
    return m_hRecord != nullptr;
}

// ---- deletion ----

void Recorder::DelOldstRecordFile() {
    Lock dlk(m_deleteMutex);
    const std::string folder = filePath();
    if (folder.empty()) return;
    m_pRecordIndexArray.clear();
    FindAllRecordFileName(folder.c_str());
    DeleteRecordFile(folder.c_str());
}

namespace {

// Walks the folder open as fd (owned), below the given relative prefix, on device dev. Folders
// are entered only as real folders (O_NOFOLLOW), never across a mount, at most kMaxDeleteDepth
// deep; only regular files are offered.
template <class Offer>
void walkFolder(int fd, const std::string& rel, int depth, dev_t dev, Offer& offer) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            offer(rel + name);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxDeleteDepth && st.st_dev == dev) {
            int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walkFolder(sub, rel + name + "/", depth + 1, dev, offer);
        }
    }
    ::closedir(d);
}

// Deletes rel under the folder open as root, entering each folder without following links; a
// file that is not a regular file, or that a recorder has open, stays.
bool deleteUnder(int root, const std::string& rel) {
    Fd dir(::dup(root));
    size_t from = 0;
    for (size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string part = rel.substr(from, slash - from);
        int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        dir.reset(next);
    }
    const std::string base = rel.substr(from);
    OpenFiles& of = openFiles();
    Lock olk(of.mutex);
    struct stat st {};
    if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (of.files.count({st.st_dev, st.st_ino})) return false;
    return ::unlinkat(dir.get(), base.c_str(), 0) == 0;
}

}  // namespace

void Recorder::FindAllRecordFileName(const char* folder) {
    if (!folder || !*folder) return;
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    auto offer = [this](const std::string& rel) { ReverseFileName(rel.c_str()); };
    walkFolder(fd, "", 0, st.st_dev, offer);
}

bool Recorder::ReverseFileName(const char* path) {
    if (!path) return false;
    const std::string p = path;
    const size_t slash = p.rfind('/');
    RecordFileName parsed;
    if (!ParseRecordFileName(slash == std::string::npos ? p : p.substr(slash + 1), &parsed)) return false;
    char counter[8];
    std::snprintf(counter, sizeof counter, "%04d", parsed.counter);
    m_pRecordIndexArray.push_back({parsed.stamp + counter + "/" + p, p});
    if (m_pRecordIndexArray.size() >= 2 * kMaxDeleteCandidates) trimCandidates();
    return true;
}

// Keeps the oldest kMaxDeleteCandidates, sorted.
void Recorder::trimCandidates() {
    auto& a = m_pRecordIndexArray;
    if (a.size() > kMaxDeleteCandidates) {
        std::nth_element(a.begin(), a.begin() + kMaxDeleteCandidates, a.end());
        a.resize(kMaxDeleteCandidates);
    }
    std::sort(a.begin(), a.end());
}

std::vector<std::string> Recorder::candidateFiles() {
    trimCandidates();
    std::vector<std::string> out;
    for (auto& c : m_pRecordIndexArray) out.push_back(c.path);
    return out;
}

void Recorder::DeleteRecordFile(const char* folder) {
    trimCandidates();
    if (!folder || !*folder || m_pRecordIndexArray.empty()) return;
    Fd root(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return;
    bool measure = true;
    for (const Candidate& c : m_pRecordIndexArray) {
        if (measure) {
            uint64_t free = 0;
            // A free space that cannot be read stops the deletion: nothing is deleted blind.
            if (!freeSpace_(folder, &free) || free > kMinFreeBytes) break;
        }
        measure = deleteUnder(root.get(), c.path);
    }
}

}  // namespace plugin
}  // namespace kestrova
