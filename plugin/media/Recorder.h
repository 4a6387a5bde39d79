// The local recorder of one channel player: the camera's compressed video and the decoded sound
// (16-bit PCM, 8000 Hz, mono) into AVI files of the camera's record folder, named by kind and
// start time, a new file at every picture-size change and at 256 MiB of data, stopped when the
// disk runs low, and the oldest recordings deleted to make room.
//
// Threads. The page's script arms and stops recording on the main thread (CheckCanRecord,
// CloseRecord); the player's frame path writes on the session's thread (recordVideoFrame,
// recordAudio); the controller's supervision thread deletes (DelOldstRecordFile). m_RecordMutex
// serialises every file operation and every change of the open file; nothing here waits for the
// main thread or for another thread's work beyond one file operation.
//
// Arming. Only CheckCanRecord arms. The frame path opens files while armed and disarms on any
// failure; once CloseRecord (or a failure) has disarmed, no frame reopens a file until the page
// arms again.
//
// Reports to the supervision thread (both parameters 0): 500 a file was started (not for alarm
// recordings), 501 a recording that had a file stopped, 502 too little free space, 503 the folder
// or file cannot be made or written. A failure during a recording posts 502 or 503 and then 501.
// After 502 the recorder also posts 7 (MAIN_MSG_DEL_OLDEST_RECORD) so the supervision thread can
// run DelOldstRecordFile.
// The report poster and the indicator switch are called in the order of the events, one at a time,
// with no lock of the recorder held (a report may be delivered by another thread that is
// delivering at the time); they must not wait for other threads.
#pragma once

#include "internal.h"

#include <kestrova/gmavi.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {
namespace plugin {

class Recorder {
public:
    // Switches the view's recording indicators; any thread.
    using IndicatorFn = std::function<void(bool on)>;
    // Local time, for file names.
    using LocalTimeFn = std::function<std::tm()>;
    // Milliseconds of a clock that never goes back, for elapsed times.
    using MonotonicMsFn = std::function<int64_t()>;
    // Bytes an unprivileged writer may still use on the file system holding folder; false when it
    // cannot be read.
    using FreeSpaceFn = std::function<bool(const std::string& folder, uint64_t* bytes)>;

    static constexpr uint64_t kMinFreeBytes = 268435456;  // recording needs more than this free
    static constexpr int kFileDataLimit = 268435456;      // movi data of one file
    static constexpr int kNewFile = -100;                 // mFrameRate: open a file at the next picture
    static constexpr int kMaxNameCounter = 1000;          // base.avi, base_2.avi ... base_1000.avi
    static constexpr size_t kMaxDeleteCandidates = 10000;

    Recorder(PostToSupervisor post, IndicatorFn indicator);
    // Closes an open file without reports (the player's Close reports through CloseRecord).
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Test seams; the real clocks and statvfs are the defaults. Set before the recorder is used.
    void setClocks(LocalTimeFn localTime, MonotonicMsFn monotonicMs);
    void setFreeSpaceQuery(FreeSpaceFn freeSpace);
    // The real free-space query: f_bavail × f_frsize of the file system holding folder.
    static bool FreeSpaceOf(const std::string& folder, uint64_t* bytes);

    // ---- main thread (the page's "Record") ----

    // Creates every missing folder of path (mode 0777 under the umask); an existing folder is
    // success.
    bool CreateDir(const char* path);
    // Arms recording into folder: false without a media session (no report), 503 when the folder
    // cannot be made, 502 when its file system has 256 MiB or less free. The file is opened at the
    // next decoded picture.
    bool CheckCanRecord(const char* folder, bool hasSession);
    // Disarms, always; closes the open file (sizes and index in place, temporary index removed),
    // then posts 501 and switches the indicators off when a file was open.
    bool CloseRecord();

    // ---- session thread (the frame path) ----

    // One decoded video frame (width × height is the decoded picture's size). While armed: starts
    // a new file when mFrameRate is kNewFile, on resolutionChanged or when the size differs from
    // the open file's; notes a key frame (every MJPEG frame is one); writes the frame once the
    // file has had a key frame. Returns true when recording was armed, that is when the player's
    // size-change flag has been taken and is to be cleared.
    bool recordVideoFrame(int width, int height, bool resolutionChanged, int type, uint32_t frameRate,
                          uint32_t bitRate, const unsigned char* data, uint32_t length, uint32_t keyFrame,
                          uint64_t stamp);
    // One block of decoded sound, while armed and a file is open; with needFirstKeyFrame only once
    // the file has had a key frame.
    void recordAudio(const char* pcm, int length, bool needFirstKeyFrame);

    // Closes the open file, if any, and opens a new one. Does nothing (false) while disarmed.
    bool StartRecord(int frameRate);
    // One video chunk, then the main and video stream headers; stamp is not used. 0 written,
    // -1 no file or no data, 2 the file is full (a new one starts at the next picture), another
    // negative value: the disk refused it and recording stopped.
    int saveVideoRecordData(int width, int height, int frameRate, int bitRate, const char* data, int length,
                            int keyFrame, uint32_t stamp);
    // One sound chunk (16-bit samples), then the audio stream header. Results as above.
    int saveAudioRecordData(const char* data, int length, int reserved);

    // ---- supervision thread ----

    // Deletes the oldest recordings of the camera's folder while its file system has 256 MiB or
    // less free. Only the recorder's own files (its names, regular files, symbolic links never
    // followed), oldest start time first across kinds, never a file that a recorder of this
    // process has open; stops as soon as enough is free or the free space cannot be read.
    void DelOldstRecordFile();
    // Collects the recordings under folder (its subfolders on the same file system included).
    void FindAllRecordFileName(const char* folder);
    // Adds the recording at path (relative to the folder being collected) to the candidates;
    // false when its name is not one of the recorder's.
    bool ReverseFileName(const char* path);
    // Deletes candidates oldest first until enough is free.
    void DeleteRecordFile(const char* folder);
    // The candidates' paths, oldest first (after DeleteRecordFile or candidateFiles sorted them).
    std::vector<std::string> candidateFiles();

    // ---- state ----

    std::string filePath() const;  // the armed folder
    std::string fileName() const;  // the open (or last) file, with ".avi"
    bool isFileOpen() const;

    // Armed: frames are written once a file is open. Set only by CheckCanRecord; cleared by
    // CloseRecord and by failures.
    std::atomic<bool> mbRecord{false};
    // kNewFile: open a new file at the next picture (the player sets it when a session opens or
    // sound is switched on); else the frame rate the open file was started with.
    std::atomic<int> mFrameRate{kNewFile};
    // The open file has had a key frame.
    std::atomic<bool> _bFirstIFrame{false};
    // Non-zero: a legacy MJPEG camera (MJPEG files).
    std::atomic<uint32_t> m_mediaID{0};
    // The recording is an alarm's: alarm file names, no 500.
    std::atomic<bool> m_isAlarmRecording{false};
    std::atomic<uint32_t> m_alarmRecordType{0};

private:
    int checkRoom(const std::string& folder, bool create);
    bool armLocked(const std::string& folder, int why);
    void closeRecordLocked();
    bool recordVideoLocked(int width, int height, bool resolutionChanged, int type, uint32_t frameRate,
                           uint32_t bitRate, const unsigned char* data, uint32_t length, uint32_t keyFrame);
    bool startRecordLocked(int frameRate, bool mjpeg);
    bool openNewFileLocked(int frameRate, bool mjpeg, int* failure);
    int saveVideoLocked(int width, int height, int frameRate, int bitRate, const char* data, int length,
                        int keyFrame);
    int saveAudioLocked(const char* data, int length);
    int writeAVIStreamData(tagGMAviHandle* handle, int chunkId, const char* data, int length, int keyFrame,
                           int reserved);
    void closeAVIFile(tagGMAviHandle* handle);
    void closeOpenFileLocked();
    void stopLocked(uint32_t report, bool hadFile);
    void writeFailedLocked();
    void post(uint32_t msg);
    void setIndicatorLocked(bool on);
    void deliverReports();
    bool roomLow(const std::string& folder);
    int64_t nowMs() const;

    PostToSupervisor post_;
    IndicatorFn indicator_;
    LocalTimeFn localTime_;
    MonotonicMsFn monotonicMs_;
    FreeSpaceFn freeSpace_;

    mutable std::mutex m_RecordMutex;
    // Guarded by m_RecordMutex.
    std::string mfilePath;
    std::string mfileName;
    tagGMAviHandle* m_hRecord = nullptr;
    dev_t openDev_ = 0;
    ino_t openIno_ = 0;
    int64_t m_dwRecordTime = 0;
    int fileWidth_ = 0, fileHeight_ = 0;  // size of the open file's pictures, 0 before the first
    bool indicatorOn_ = false;
    struct Report {
        bool indicator;
        uint32_t msg;
        bool on;
    };
    std::deque<Report> pending_;  // reports and indicator switches not yet delivered
    bool delivering_ = false;
    tagAviMainHeader aviMainHeader{};
    tagAviStreamHeader aviVideoStreamHeader{};
    GmAviStreamFormatTag aviVideoStreamFormat{};
    tagAviStreamHeader aviAudioStreamHeader{};
    GmAviStreamFormatTag aviAudioStreamFormat{};
    int mVideoStreamID = 0;
    int mAudioStreamID = 0;

    // Deletion, on the supervision thread; m_deleteMutex keeps two runs apart.
    std::mutex m_deleteMutex;
    struct Candidate {
        std::string key;   // stamp, counter, path: sorts oldest first
        std::string path;  // relative to the folder
        bool operator<(const Candidate& o) const { return key < o.key; }
    };
    std::vector<Candidate> m_pRecordIndexArray;
    void trimCandidates();
};

}  // namespace plugin
}  // namespace kestrova
