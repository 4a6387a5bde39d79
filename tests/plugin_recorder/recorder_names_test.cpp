// File and folder names: kinds and start times, the counter, exclusive creation, the camera's
// folder and hostile addresses, and arming/stopping around the first picture.
#include "media/record_names.h"
#include "recorder_fixture.h"

using namespace rectest;
using namespace kestrova::plugin;

namespace {

// Names ParseRecordFileName must accept: every kind prefix, a 14-digit stamp, and an optional
// counter from 2 up to 1000.
const std::string kRecordingNames[] = {
    "manual_20140302140509.avi",        "manual_20140302140509_2.avi",       "manual_20140302140509_1000.avi",
    "motion_alarm_20140302140509.avi",  "sound_alarm_20140302140509.avi",    "io_alarm_20140302140509_7.avi",
    "temperature_alarm_20140302140509.avi", "humidity_alarm_20140302140509.avi", "alarm_20140302140509.avi",
};
// Near misses, each differing from a valid name in one respect: a suffix, the digit count, a
// counter of 1, 1001 or with a leading zero, letter case, an extra prefix, a letter O among the
// digits, or nothing at all.
const std::string kOtherNames[] = {
    "manual_20140302140509.avi_idx",  // the temporary index
    "manual_2014030214050.avi",       // 13 digits
    "manual_201403021405091.avi",
    "manual_20140302140509_1.avi",     // counters start at 2
    "manual_20140302140509_02.avi",
    "manual_20140302140509_1001.avi",
    "manual_20140302140509_.avi",
    "manual_20140302140509.AVI",
    "manual_20140302140509.avi.bak",
    "Manual_20140302140509.avi",
    "xmanual_20140302140509.avi",
    "holiday_2014.avi",
    "my_alarm_20140302140509.avi",
    "alarm__20140302140509.avi",
    "manual_2014O302140509.avi",
    "",
};

TEST(RecordNames, RecorderFilesAreRecognisedAndNothingElse) {
    // A null output pointer asks only for the verdict; the parses into p below check the fields
    // that are filled.
    for (const auto& n : kRecordingNames) EXPECT_TRUE(ParseRecordFileName(n, nullptr)) << n;
    for (const auto& n : kOtherNames) EXPECT_FALSE(ParseRecordFileName(n, nullptr)) << n;
    RecordFileName p;
    ASSERT_TRUE(ParseRecordFileName("io_alarm_20140302140509_7.avi", &p));
    EXPECT_EQ(p.stamp, "20140302140509");
    EXPECT_EQ(p.counter, 7);
    ASSERT_TRUE(ParseRecordFileName("alarm_19991231235959.avi", &p));
    // A name with no counter reads as counter 1, so the bare name and "_2", "_3" form one
    // sequence.
    EXPECT_EQ(p.counter, 1);
}

TEST(RecordNames, PrefixByKind) {
    // For a manual recording the type is ignored; for an alarm, types 0 to 4 pick their own prefix
    // and every other value, including 5, 7 and the largest uint32, falls back to "alarm_".
    struct Case {
        bool alarm;
        uint32_t type;
        const char* prefix;
    } cases[] = {
        {false, 0, "manual_"},       {false, 3, "manual_"},           {true, 0, "motion_alarm_"},
        {true, 1, "sound_alarm_"},   {true, 2, "io_alarm_"},          {true, 3, "temperature_alarm_"},
        {true, 4, "humidity_alarm_"}, {true, 5, "alarm_"},            {true, 7, "alarm_"},
        {true, 0xFFFFFFFFu, "alarm_"},
    };
    // fixedTime() is 2014-03-02 14:05:09, which gives the stamp "20140302140509": year, then
    // month, day, hour, minute and second, each padded to two digits.
    for (const Case& c : cases)
        EXPECT_EQ(RecordFileBase("/r/cam", c.alarm, c.type, fixedTime()), std::string("/r/cam/") + c.prefix + "20140302140509")
            << c.alarm << " " << c.type;
}

TEST(RecordNames, CameraFolderRefusesAddressesThatLeaveTheRoot) {
    // The output starts as a marker, so the loop can see that a refused address leaves it
    // untouched.
    std::string folder = "unchanged";
    // The NUL case is built with an explicit length of 3; a plain literal would stop at the NUL
    // and leave only "a".
    const std::string hostile[] = {"", ".", "..", "../x", "a/b", "/etc", "..//", std::string("a\0b", 3), "/"};
    for (const auto& a : hostile) {
        EXPECT_FALSE(RecordFolderForCamera("/rec", a, &folder)) << a;
        EXPECT_EQ(folder, "unchanged");
    }
    // An empty root is refused even when the address itself is fine.
    EXPECT_FALSE(RecordFolderForCamera("", "192.168.1.2", &folder));
    // Dots with no separator ("..cam", "cam..") are plain names and not parent references; the
    // colons of an IPv6 address are also accepted.
    const std::string fine[] = {"192.168.1.2", "cam.local", "..cam", "cam..", "fe80::1"};
    for (const auto& a : fine) {
        ASSERT_TRUE(RecordFolderForCamera("/rec", a, &folder)) << a;
        EXPECT_EQ(folder, "/rec/" + a);
    }
}

// The page's "Record" path: the camera's folder from the helper, armed by CheckCanRecord. A hostile
// address never gets as far as a folder; the fine ones create exactly their folder in the root.
TEST(RecordNames, HostileCameraAddressCreatesNothingOutsideTheRecordDirectory) {
    // The root "rec" does not exist yet, so the only way it can appear is for the recorder to
    // create it.
    avitest::TempDir top;
    const std::string root = top / "rec";
    const std::set<std::string> before = tree(top.path());
    Harness h;
    // The loop variable is a copy of each literal, so one std::string is built per address, and
    // CheckCanRecord runs only for addresses the helper accepts; the tree snapshot taken before
    // catches any folder or file made anywhere under top, not just under the root.
    for (const std::string a : {"..", "../escape", "x/../../escape", "/tmp", ".", "sub/dir"}) {
        std::string folder;
        if (RecordFolderForCamera(root, a, &folder)) h.rec.CheckCanRecord(folder.c_str(), true);
    }
    EXPECT_EQ(tree(top.path()), before) << "nothing may be made for a hostile address";
    // No address passed the helper, so CheckCanRecord never ran and nothing was armed.
    EXPECT_FALSE(h.rec.mbRecord);
    std::string folder;
    ASSERT_TRUE(RecordFolderForCamera(root, "10.0.0.7", &folder));
    EXPECT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    // Arming creates both the missing root and the camera's folder beneath it.
    EXPECT_EQ(tree(top.path()), (std::set<std::string>{"rec/", "rec/10.0.0.7/"}));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 here and the old mask is put back at
    // once.
    mode_t mask = umask(0);
    umask(mask);
    // For example, a umask of 022 leaves 0755.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << "folders get 0777 under the umask";
    // An existing folder is success.
    EXPECT_TRUE(h.rec.CheckCanRecord(folder.c_str(), true));
    EXPECT_TRUE(h.rec.mbRecord);
    // Arming posts no report; reports begin only once a picture opens a file.
    EXPECT_TRUE(h.messages().empty());
}

class RecorderNames : public ::testing::Test {
protected:
    // 12 frames with keyint 12 mean only frame 0 is a key frame; later tests use frames 1 to 11 as
    // pictures without one.
    void SetUp() override { stream_ = makeH264(dir_.path(), 160, 120, 12, 12); }
    // Arms, shows one key frame (a file is opened and written), stops; returns the file's name.
    std::string recordOne(Harness& h) {
        EXPECT_TRUE(h.rec.CheckCanRecord(folder().c_str(), true));
        // Frame 0 is the key frame, and no size change is flagged.
        h.video(stream_.frames[0], 160, 120);
        EXPECT_TRUE(h.rec.isFileOpen());
        std::string name = h.rec.fileName();
        h.rec.CloseRecord();
        // The directory part is cut off; on a name with no slash, rfind returns npos, and npos + 1
        // wraps to 0, giving the whole name.
        return name.substr(name.rfind('/') + 1);
    }
    std::string folder() const { return dir_ / "cam"; }
    avitest::TempDir dir_;
    Stream stream_;
};

TEST_F(RecorderNames, NamesAtAFixedClock) {
    Harness h;
    EXPECT_EQ(recordOne(h), "manual_20140302140509.avi");
    // The clock stays at the same second, so each new file takes the next free counter.
    EXPECT_EQ(recordOne(h), "manual_20140302140509_2.avi");
    EXPECT_EQ(recordOne(h), "manual_20140302140509_3.avi");
    // Each recording posts 500 when its file opens and 501 when it closes, and the indicator goes
    // on and off in step with them.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 501, 500, 501, 500, 501}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false, true, false, true, false}));
    h.clear();

    // The alarm fields are set directly; m_alarmRecordType picks the prefix as in the PrefixByKind
    // table.
    h.rec.m_isAlarmRecording = true;
    h.rec.m_alarmRecordType = 1;
    EXPECT_EQ(recordOne(h), "sound_alarm_20140302140509.avi");
    h.rec.m_alarmRecordType = 7;
    EXPECT_EQ(recordOne(h), "alarm_20140302140509.avi");
    h.rec.m_alarmRecordType = 4;
    // The Harness clock reads localTime on every call, so changing it here changes the next stamp.
    h.localTime = fixedTime(2015, 12, 31, 23, 59, 58);
    EXPECT_EQ(recordOne(h), "humidity_alarm_20151231235958.avi");
    // The log was cleared above, so it holds only the three alarm recordings.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{501, 501, 501})) << "alarm recordings post no 500";
    EXPECT_FALSE(h.badParams);
    // No temporary index is left behind once a file is closed.
    EXPECT_FALSE(avitest::exists(folder() + "/manual_20140302140509.avi_idx"));
}

// The poster may take locks that are held around calls into the recorder (the controller's state
// lock): reports leave with no lock of the recorder held, and see the state they report.
TEST_F(RecorderNames, ReportsLeaveWithoutTheRecordLock) {
    std::vector<std::string> seen;
    Recorder* rec = nullptr;
    // The Recorder is built directly instead of through Harness; the callbacks capture rec by
    // reference and read it only when they are called, which is after it has been set.
    Recorder r(
        [&](uint32_t m, int64_t, int64_t) {
            seen.push_back(std::to_string(m) + (rec->isFileOpen() ? " open" : " closed") +
                           (rec->mbRecord ? " armed" : ""));
        },
        [&](bool on) { seen.push_back(std::string(on ? "on" : "off") + (rec->isFileOpen() ? " open" : " closed")); });
    rec = &r;
    ASSERT_TRUE(r.CheckCanRecord(folder().c_str(), true));
    // The size change is flagged with a bitrate of 0 and the key flag set.
    r.recordVideoFrame(160, 120, true, FRAME_TYPE_VIDEO, 25, 0, stream_.frames[0].data.data(),
                       static_cast<uint32_t>(stream_.frames[0].data.size()), 1, 0);
    r.CloseRecord();
    // 500 already sees the file open and armed, with "on" following it; 501 already sees the file
    // closed, with "off" following it. Each report therefore comes after the state change it
    // describes.
    EXPECT_EQ(seen, (std::vector<std::string>{"500 open armed", "on open", "501 closed", "off closed"}));
}

TEST_F(RecorderNames, ExistingFilesAreNeverTruncated) {
    ASSERT_TRUE(isDir(dir_.path()));
    // The folder is made first so that obstacles can be placed in it.
    mkdir(folder().c_str(), 0777);
    avitest::writeFile(folder() + "/manual_20140302140509.avi", Bytes{'u', 's', 'e', 'r'});
    // A folder squatting on the second name is skipped as well, and so is a name whose temporary
    // index is left from another recording.
    mkdir((folder() + "/manual_20140302140509_2.avi").c_str(), 0777);
    // A leftover index for "_3" makes "_3" count as taken too.
    avitest::writeFile(folder() + "/manual_20140302140509_3.avi_idx", Bytes{'i', 'd', 'x'});
    Harness h;
    // The base name is taken by a file, "_2" by a folder and "_3" by its index, so "_4" is the
    // first free name.
    EXPECT_EQ(recordOne(h), "manual_20140302140509_4.avi");
    EXPECT_EQ(avitest::readFile(folder() + "/manual_20140302140509.avi"), (Bytes{'u', 's', 'e', 'r'}));
    EXPECT_EQ(avitest::readFile(folder() + "/manual_20140302140509_3.avi_idx"), (Bytes{'i', 'd', 'x'}));
    // The name that was skipped because of its index is never created.
    EXPECT_FALSE(avitest::exists(folder() + "/manual_20140302140509_3.avi"));
    EXPECT_FALSE(avitest::exists(folder() + "/manual_20140302140509_4.avi_idx"));
}

TEST_F(RecorderNames, ThousandTakenNamesGive503) {
    mkdir(folder().c_str(), 0777);
    // Candidates 1 to 1000 cover every name the counter can give for this stamp.
    for (int n = 1; n <= 1000; ++n)
        avitest::writeFile(folder() + "/" + RecordFileCandidate("manual_20140302140509", n), Bytes{});
    const std::set<std::string> before = tree(folder());
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder().c_str(), true));
    // The frame is still taken and returns true, even though no file can be opened.
    EXPECT_TRUE(h.video(stream_.frames[0], 160, 120)) << "the frame path took the size change";
    EXPECT_FALSE(h.rec.mbRecord) << "a recording that cannot get a name is disarmed";
    EXPECT_FALSE(h.rec.isFileOpen());
    // mFrameRate goes back to kNewFile, so the next picture would try to open a new file.
    EXPECT_EQ(h.rec.mFrameRate, Recorder::kNewFile);
    // A single 503 is posted, with no 500 and no indicator switch.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{503}));
    EXPECT_TRUE(h.indicators().empty());
    EXPECT_EQ(tree(folder()), before);
    // n takes the values 1, 334, 667 and 1000; each of those files is still empty, so nothing was
    // overwritten.
    for (int n = 1; n <= 1000; n += 333)
        EXPECT_TRUE(avitest::readFile(folder() + "/" + RecordFileCandidate("manual_20140302140509", n)).empty());
    // The next second has free names again, once the page arms again.
    h.localTime = fixedTime(2014, 3, 2, 14, 5, 10);
    // A new second alone does not reopen anything, because the failure disarmed the recorder.
    h.video(stream_.frames[0], 160, 120);
    EXPECT_FALSE(h.rec.isFileOpen()) << "a frame never re-arms";
    EXPECT_EQ(recordOne(h), "manual_20140302140510.avi");
}

TEST_F(RecorderNames, StopBeforeTheFirstPictureCreatesNothing) {
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder().c_str(), true));
    EXPECT_TRUE(h.rec.mbRecord);
    // CloseRecord returns true even when no file was open.
    EXPECT_TRUE(h.rec.CloseRecord());
    EXPECT_FALSE(h.rec.mbRecord) << "stop disarms even without a file";
    // Frames after the stop return false, including frame 0, which carries the size-change flag.
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(h.video(stream_.frames[i], 160, 120, i == 0));
    h.rec.recordAudio("\0\0\0\0", 4, false);
    // Only StartRecord is tried here; it refuses to open a file while disarmed.
    EXPECT_FALSE(h.rec.StartRecord(25)) << "StartRecord opens nothing while disarmed";
    EXPECT_TRUE(listDir(folder()).empty());
    EXPECT_TRUE(h.messages().empty());
    EXPECT_TRUE(h.indicators().empty());
}

// The file is opened at the first picture; stopped before a key frame came, it goes again.
TEST_F(RecorderNames, StopBeforeTheFirstKeyFrameLeavesNoFile) {
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder().c_str(), true));
    // Frames 1 to 5 are not key frames, yet the first of them already opens the file and its
    // index.
    for (int i = 1; i < 6; ++i) h.video(stream_.frames[i], 160, 120, i == 1);
    h.rec.recordAudio("\0\0\0\0", 4, true);
    EXPECT_TRUE(h.rec.isFileOpen());
    EXPECT_EQ(listDir(folder()),
              (std::vector<std::string>{"manual_20140302140509.avi", "manual_20140302140509.avi_idx"}));
    h.rec.CloseRecord();
    // Closing a file that never got a key frame removes both the file and its index.
    EXPECT_TRUE(listDir(folder()).empty());
    // The 500 and 501 are still posted for the removed file.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 501}));
    EXPECT_EQ(h.indicators(), (std::vector<bool>{true, false}));
}

TEST_F(RecorderNames, StopAfterAFileNeverReopens) {
    Harness h;
    ASSERT_TRUE(h.rec.CheckCanRecord(folder().c_str(), true));
    h.video(stream_.frames[0], 160, 120);
    ASSERT_TRUE(h.rec.isFileOpen());
    h.rec.CloseRecord();
    h.rec.mFrameRate = Recorder::kNewFile;  // as the player does when a session opens
    // While i < 12, i % 12 is just i. Each frame flags a size change, yet after the stop no second
    // file appears.
    for (int i = 1; i < 12; ++i) h.video(stream_.frames[i % 12], 160, 120, true);
    EXPECT_EQ(listDir(folder()), (std::vector<std::string>{"manual_20140302140509.avi"}));
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{500, 501}));
}

TEST_F(RecorderNames, NoSessionArmsNothingAndSaysNothing) {
    Harness h;
    // Without a session the call is refused, no folder is made and, as the log checked below
    // shows, nothing is posted.
    EXPECT_FALSE(h.rec.CheckCanRecord(folder().c_str(), false));
    EXPECT_FALSE(h.rec.mbRecord);
    EXPECT_FALSE(isDir(folder()));
    EXPECT_FALSE(h.rec.CheckCanRecord(nullptr, true));
    EXPECT_FALSE(h.rec.CheckCanRecord("", true));
    // The null folder and the empty folder each post one 503.
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{503, 503}));
    // A folder that cannot be made: a file is in the way.
    h.clear();
    // A regular file sits where a parent folder would have to go, so the camera's folder cannot be
    // created.
    avitest::writeFile(dir_ / "file", Bytes{1});
    EXPECT_FALSE(h.rec.CheckCanRecord((dir_ / "file/cam").c_str(), true));
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{503}));
    EXPECT_FALSE(h.rec.mbRecord);
}

}  // namespace
