// Deleting the oldest recordings: only the recorder's own files of the camera's folder, oldest
// first across kinds, never the open recording, never through a symbolic link, and no further
// than the free space needs.
#include "recorder_fixture.h"

#include <random>

using namespace rectest;

namespace {

const std::vector<std::string> kOurs = {
    // oldest first
    "sub_dir/manual_20130601000000.avi",
    "manual_20140101000000.avi",
    "manual_20140101000000_2.avi",
    "motion_alarm_20140102000000.avi",
    "sound_alarm_20140103000000.avi",
    "io_alarm_20140104000000.avi",
    "temperature_alarm_20140105000000.avi",
    "humidity_alarm_20140106000000.avi",
    "alarm_20140107000000.avi",
};

// A record root whose name has '_' in it, a camera folder with every kind of recording, files of
// the user's, symbolic links (a loop, one to the parent, one named like a recording pointing at a
// file outside), another camera's folder and files outside the root.
class RecorderDelete : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = top_ / "my_records";
        cam_ = root_ + "/cam_1";
        ASSERT_EQ(mkdir(root_.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(cam_.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((cam_ + "/sub_dir").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((root_ + "/cam_2").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((top_ / "outside").c_str(), 0777), 0);
        for (const auto& n : kOurs) avitest::writeFile(cam_ + "/" + n, Bytes(100, 1));
        for (const std::string n : {"manual_20120101000000.avi_idx", "holiday_2013.avi", "manual_notes.txt",
                                    "manual_2013.avi", "MANUAL_20120101000000.avi", "sub_dir/keep_me.avi"})
            avitest::writeFile(cam_ + "/" + n, Bytes{'u'});
        ASSERT_EQ(mkdir((cam_ + "/manual_20000102000000.avi").c_str(), 0777), 0);
        avitest::writeFile(root_ + "/cam_2/manual_20000101000000.avi", Bytes{'2'});
        avitest::writeFile(root_ + "/manual_20000101000000.avi", Bytes{'r'});
        avitest::writeFile(top_ / "outside/precious.avi", Bytes{'p'});
        avitest::writeFile(top_ / "outside/manual_19990101000000.avi", Bytes{'o'});
        ASSERT_EQ(symlink(".", (cam_ + "/loop").c_str()), 0);
        ASSERT_EQ(symlink("..", (cam_ + "/up").c_str()), 0);
        ASSERT_EQ(symlink("../../outside/precious.avi", (cam_ + "/manual_20000101000000.avi").c_str()), 0);
        ASSERT_EQ(symlink("../../outside", (cam_ + "/linked_dir").c_str()), 0);
        outsideBefore_ = tree(top_.path() + "/outside");
        cam2Before_ = tree(root_ + "/cam_2");
    }
    // Arms in the camera folder and opens a recording with the oldest start time of all.
    void openRecording(Harness& h) {
        h.localTime = fixedTime(1999, 12, 31, 0, 0, 0);
        ASSERT_TRUE(h.rec.CheckCanRecord(cam_.c_str(), true));
        stream_ = makeH264(top_.path() + "/outside", 64, 64, 1, 1);
        h.video(stream_.frames[0], 64, 64, true);
        ASSERT_TRUE(h.rec.isFileOpen());
        open_ = h.rec.fileName().substr(cam_.size() + 1);
        ASSERT_EQ(open_, "manual_19991231000000.avi");
        outsideBefore_ = tree(top_.path() + "/outside");
    }
    void expectUntouchedOutside() {
        EXPECT_EQ(tree(top_.path() + "/outside"), outsideBefore_);
        EXPECT_EQ(tree(root_ + "/cam_2"), cam2Before_);
        EXPECT_EQ(avitest::readFile(top_ / "outside/precious.avi"), Bytes{'p'});
        EXPECT_TRUE(avitest::exists(root_ + "/manual_20000101000000.avi"));
    }
    avitest::TempDir top_;
    std::string root_, cam_, open_;
    std::set<std::string> outsideBefore_, cam2Before_;
    Stream stream_;
};

// Deletion order: each free-space reading sees which recordings are still there.
TEST_F(RecorderDelete, OldestFirstAcrossKindsAndStopsWhenThereIsRoom) {
    Harness h;
    int readings = 0;
    bool measuring = false;
    std::vector<std::vector<std::string>> seen;
    h.rec.setFreeSpaceQuery([&](const std::string& folder, uint64_t* bytes) {
        if (!measuring) {
            *bytes = 1ull << 40;
            return true;
        }
        EXPECT_EQ(folder, cam_);
        std::vector<std::string> present;
        for (const auto& n : kOurs)
            if (avitest::exists(cam_ + "/" + n)) present.push_back(n);
        seen.push_back(present);
        *bytes = ++readings <= 3 ? Recorder::kMinFreeBytes : Recorder::kMinFreeBytes + 1;
        return true;
    });
    openRecording(h);
    measuring = true;
    h.rec.DelOldstRecordFile();
    ASSERT_EQ(seen.size(), 4u) << "a reading before each deletion and one that found room";
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::vector<std::string>(kOurs.begin() + i, kOurs.end())) << "reading " << i;
    EXPECT_TRUE(h.rec.isFileOpen());
    EXPECT_TRUE(avitest::exists(cam_ + "/" + open_));
    expectUntouchedOutside();
}

// With the disk never getting room, everything of the recorder's goes but the open recording;
// nothing else is touched.
TEST_F(RecorderDelete, OnlyTheRecordersOwnFilesEverGo) {
    Harness h;
    bool low = false;
    h.rec.setFreeSpaceQuery([&](const std::string&, uint64_t* bytes) {
        *bytes = low ? 0 : 1ull << 40;
        return true;
    });
    openRecording(h);
    std::set<std::string> expected = tree(cam_);
    for (const auto& n : kOurs) expected.erase(n);
    low = true;
    h.rec.DelOldstRecordFile();
    EXPECT_EQ(tree(cam_), expected);
    EXPECT_TRUE(expected.count(open_));
    EXPECT_TRUE(expected.count(open_ + "_idx"));
    EXPECT_TRUE(expected.count("manual_20000101000000.avi")) << "a link is not a recording";
    EXPECT_TRUE(expected.count("manual_20000102000000.avi/")) << "nor is a folder";
    expectUntouchedOutside();
    // The open recording is still written to and closes whole.
    h.video(stream_.frames[0], 64, 64);
    h.rec.CloseRecord();
    EXPECT_EQ(probePackets(cam_ + "/" + open_)["v.nb_read_packets"], "2");
}

// Free space that cannot be read: nothing is deleted.
TEST_F(RecorderDelete, UnreadableFreeSpaceDeletesNothing) {
    Harness h;
    bool fail = false;
    h.rec.setFreeSpaceQuery([&](const std::string&, uint64_t* bytes) {
        *bytes = 1ull << 40;
        return !fail;
    });
    openRecording(h);
    const std::set<std::string> before = tree(cam_);
    fail = true;
    h.rec.DelOldstRecordFile();
    EXPECT_EQ(tree(cam_), before);
}

// The page's flow on a real file system: "Record" is refused with 502 and 7, the supervision
// thread deletes on 7 just enough, and "Record" then works.
TEST(RecorderDeleteReal, DeletesJustEnoughOnTheRecordFileSystem) {
    SmallFs fs("262m");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    const std::string cam = fs.path() + "/rec_dir/10.1.1.1";
    ASSERT_EQ(mkdir((fs.path() + "/rec_dir").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(cam.c_str(), 0777), 0);
    const std::vector<std::string> names = {
        "alarm_20140101000000.avi",        "manual_20140101000001.avi",  "sound_alarm_20140101000002.avi",
        "motion_alarm_20140101000003.avi", "manual_20140101000004.avi", "io_alarm_20140101000005.avi",
    };
    for (const auto& n : names) avitest::writeFile(cam + "/" + n, Bytes(1 << 20, 3));
    // 2.5 MiB short of the limit: three 1 MiB recordings must go.
    ASSERT_TRUE(fillUntilFree(fs.path(), Recorder::kMinFreeBytes - (5 << 19)));
    Harness h;
    EXPECT_FALSE(h.rec.CheckCanRecord(cam.c_str(), true));
    EXPECT_EQ(h.messages(), (std::vector<uint32_t>{502, 7}));
    h.rec.DelOldstRecordFile();
    EXPECT_EQ(listDir(cam), (std::vector<std::string>{names[5], names[4], names[3]}));
    EXPECT_GT(freeBytes(fs.path()), Recorder::kMinFreeBytes);
    EXPECT_TRUE(h.rec.CheckCanRecord(cam.c_str(), true));
}

// Far more recordings than the candidate list holds: it keeps the oldest.
TEST(RecorderDeleteCandidates, TheListKeepsTheOldest) {
    Harness h;
    std::vector<std::string> names;
    for (int i = 0; i < 25000; ++i) {
        char n[64];
        std::snprintf(n, sizeof n, "%s_2013%02d%02d%02d%02d%02d.avi", i % 2 ? "manual" : "motion_alarm",
                      1 + i / 5000, 1 + (i / 200) % 25, (i / 10) % 20, i % 10, i % 60);
        names.push_back(n);
    }
    std::vector<std::string> shuffled = names;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto& n : shuffled) EXPECT_TRUE(h.rec.ReverseFileName(("sub/" + n).c_str()));
    EXPECT_FALSE(h.rec.ReverseFileName("sub/notes_20130101000000.avi"));
    std::vector<std::string> got = h.rec.candidateFiles();
    ASSERT_EQ(got.size(), Recorder::kMaxDeleteCandidates);
    std::vector<std::pair<std::string, std::string>> byStamp;
    for (const auto& n : names) byStamp.push_back({n.substr(n.find("_20") + 1, 14), "sub/" + n});
    std::sort(byStamp.begin(), byStamp.end());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], byStamp[i].second) << i;
}

}  // namespace
