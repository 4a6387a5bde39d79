// The local recorder fed by the player's frame path: files that start with a key frame, carry the
// decoded sound, and a new file when the picture size changes; read back with ffprobe.
#include "player_harness.h"

#include <dirent.h>

#include <algorithm>

using namespace player_test;

namespace {

std::vector<std::string> AviFiles(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".avi") == 0) out.push_back(folder + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Probe(const std::string& args, const std::string& file) {
    return RunCommand("ffprobe -v error " + args + " -of csv=p=0 '" + file + "' 2>&1");
}

TEST(PlayerRecord, FilesStartWithAKeyFrameCarryTheSoundAndFollowThePictureSize) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    StandIn s(cam.param, 4);
    std::string folder = s.dir.file("rec/127.0.0.1");
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartAudio();
    // Armed between two key frames: the file opens at the next picture, its first frame a key.
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 8; }, 10000));
    ASSERT_TRUE(s.player->CheckCanRecord(folder.c_str()));
    EXPECT_TRUE(s.player->mbRecord());
    ASSERT_TRUE(s.waitPosted(500, 5000));
    EXPECT_TRUE(s.player->mlayer()->_display()->myRecord());
    uint64_t at = s.player->decodedPictures();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > at + 40; }, 10000));
    // A new picture size: the recorder starts a second file.
    cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().other; });
    ASSERT_TRUE(Pump([&] { return s.player->pictureWidth() == 240; }, 10000));
    at = s.player->decodedPictures();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > at + 30; }, 10000));
    EXPECT_TRUE(s.player->CloseRecord());
    EXPECT_FALSE(s.player->mbRecord());
    ASSERT_TRUE(s.waitPosted(501, 5000));
    EXPECT_FALSE(s.player->mlayer()->_display()->myRecord());

    auto files = AviFiles(folder);
    ASSERT_EQ(files.size(), 2u);
    const char* sizes[] = {"320,180", "240,136"};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,width,height", files[i]),
                  std::string("h264,") + sizes[i] + "\n")
            << files[i];
        std::string flags = Probe("-select_streams v:0 -show_entries packet=flags", files[i]);
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags[0], 'K') << "the file does not start with a key frame";
        EXPECT_GT(std::count(flags.begin(), flags.end(), '\n'), 20);
        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,sample_rate", files[i]),
                  "pcm_s16le,8000\n");
    }
}

}  // namespace
