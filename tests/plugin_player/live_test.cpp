// Live view through the player: pictures by pixel against ffmpeg's own decode, the placement's black
// bars, refusals, repeated opens, over TCP, UDT and the legacy family.
#include "player_harness.h"

#include <map>

using namespace player_test;

namespace {

// Chooses how the camera is reached: Tcp and Udt cases use the simulated Camera with netType 4 or
// 3, Legacy a LegacyCamera serving JPEGs with netType 1 and a LegacyRoad.
enum class Road { Tcp, Udt, Legacy };

struct PictureCase {
    Road road;
    int width, height;
};

// Builds the gtest suffix, e.g. {Udt, 320, 240} gives "Udt_320x240"; Legacy cases read
// "LegacyJpeg_".
std::string CaseName(const PictureCase& c) {
    const char* r = c.road == Road::Tcp ? "Tcp" : c.road == Road::Udt ? "Udt" : "LegacyJpeg";
    return std::string(r) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Largest difference per channel between the composite and ffmpeg's picture at the centre of each
// quadrant and at eight more points well inside them.
int WorstDifference(const kp::Image& img, const kp::Rect& frame, int viewHeight, const std::vector<uint8_t>& rgb,
                    int w, int h, std::string* where) {
    // Only a strictly larger difference replaces the reported spot, so the first worst sample is
    // the one described.
    int worst = 0;
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx)
            for (int sy = 1; sy <= 3; ++sy)
                for (int sx = 1; sx <= 3; ++sx) {
                    // Edge points such as (1,2) or (2,3) are skipped, leaving five samples per
                    // quadrant, twenty in all.
                    if ((sx == 2) != (sy == 2) && (sx + sy) % 2) continue;  // centre and corners of a 3x3
                    // Samples sit at 1/8, 2/8 and 3/8 of each half, e.g. w=1920, qx=1, sx=3 gives
                    // 960+720=1680.
                    int px = qx * w / 2 + sx * w / 8, py = qy * h / 2 + sy * h / 8;
                    // Keeps the sample inside the picture so the rgb index below stays in range.
                    px = std::min(px, w - 1);
                    py = std::min(py, h - 1);
                    // Scales the pixel centre into the frame, e.g. px=160 of 1280 in a 640-wide
                    // frame at x=0 gives 160.5*0.5=80.25, so column 80.
                    int ix = static_cast<int>(frame.origin.x + (px + 0.5) * frame.size.width / w);
                    // The frame's y counts up from the bottom of the view while image rows count
                    // down, so viewHeight-(origin.y+height) is the frame's top row; for origin.y
                    // 60, height 360, view 480 that is row 60.
                    int iy = static_cast<int>(viewHeight - (frame.origin.y + frame.size.height) +
                                              (py + 0.5) * frame.size.height / h);
                    auto got = img.at(ix, iy);
                    // The reference is packed RGB, three bytes per pixel, row after row, w*h*3
                    // bytes.
                    const uint8_t* want = &rgb[static_cast<size_t>(py * w + px) * 3];
                    int d = std::max({std::abs(got.r - want[0]), std::abs(got.g - want[1]), std::abs(got.b - want[2])});
                    if (d > worst) {
                        worst = d;
                        *where = "picture (" + std::to_string(px) + "," + std::to_string(py) + ") got " +
                                 std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b) +
                                 " want " + std::to_string(want[0]) + "," + std::to_string(want[1]) + "," +
                                 std::to_string(want[2]);
                    }
                }
    return worst;
}

class PlayerLivePicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PlayerLivePicture, FirstCompositedPictureMatchesFfmpegsDecode) {
    const PictureCase c = GetParam();
    TempDir work;
    std::vector<uint8_t> rgb;
    kp::Image img;
    // Declared outside the branches so cameras and the road stay alive until the comparison is
    // done; road is released first at the end.
    std::unique_ptr<StandIn> s;
    std::unique_ptr<Camera> cam;
    std::unique_ptr<camsim::LegacyCamera> legacy;
    std::unique_ptr<LegacyRoad> road;
    if (c.road == Road::Legacy) {
        std::string jpeg = camsim::QuadrantJpeg(c.width, c.height, work.path());
        ASSERT_FALSE(jpeg.empty()) << "ffmpeg made no JPEG";
        // The reference picture comes from ffmpeg's own decode of the same JPEG the camera sends.
        ASSERT_TRUE(camsim::FfmpegDecodeFirst(jpeg, true, c.width, c.height, work.path(), &rgb));
        camsim::LegacyConfig cfg;
        cfg.jpegs = {jpeg};
        cfg.fps = 15;
        legacy = std::make_unique<camsim::LegacyCamera>(cfg);
        ASSERT_TRUE(legacy->start());
        // netType 1 selects the legacy family; the LegacyRoad built next logs in, starts video and
        // hands the media id to the player.
        s = std::make_unique<StandIn>(LegacyParam(legacy->port()), 1);
        s->open();
        road = std::make_unique<LegacyRoad>(&s->param, s->player);
    } else {
        auto units = camsim::QuadrantH264(c.width, c.height, 5, work.path());
        ASSERT_FALSE(units.empty()) << "ffmpeg made no stream";
        // The first encoded unit is the one compared, since shownPicture reads an early composite.
        ASSERT_TRUE(camsim::FfmpegDecodeFirst(units[0], false, c.width, c.height, work.path(), &rgb));
        cam = std::make_unique<Camera>();
        cam->configure([&](camsim::MediaConfig& m) { m.liveFrames = units; });
        s = std::make_unique<StandIn>(cam->param, c.road == Road::Udt ? 3 : 4);
        s->open();
    }
    // shownPicture pumps the main loop until a decoded picture is in the displayed renderer,
    // waiting up to 15 s.
    ASSERT_TRUE(s->shownPicture(&img)) << "no picture reached the screen";
    EXPECT_EQ(s->player->pictureWidth(), c.width);
    EXPECT_EQ(s->player->pictureHeight(), c.height);
    kp::Rect frame = s->player->mlayer()->_display()->frame();
    std::string where;
    // 480 is StandIn's default view height, matching its 640x480 root layer.
    int worst = WorstDifference(img, frame, 480, rgb, c.width, c.height, &where);
    // Allows at most 6 of 255 per channel between the composite and ffmpeg's picture.
    EXPECT_LE(worst, 6) << where;
    // Closes the legacy control road while the camera and player it talks to still exist.
    road.reset();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlayerLivePicture,
                         ::testing::Values(PictureCase{Road::Tcp, 1920, 1080}, PictureCase{Road::Tcp, 1280, 720},
                                           PictureCase{Road::Tcp, 640, 360}, PictureCase{Road::Tcp, 176, 144},
                                           PictureCase{Road::Udt, 1280, 720}, PictureCase{Road::Udt, 320, 240},
                                           PictureCase{Road::Legacy, 640, 480}, PictureCase{Road::Legacy, 176, 144}),
                         [](const auto& info) { return CaseName(info.param); });

// 1280x720 scaled into 640x480 keeps 16:9 at 640x360, leaving (480-360)/2 = 60 rows above and
// below.
TEST(PlayerLive, A720pStreamInA640x480ViewHasBlackBarsAboveAndBelow) {
    TempDir work;
    auto units = camsim::QuadrantH264(1280, 720, 5, work.path());
    ASSERT_FALSE(units.empty());
    Camera cam;
    cam.configure([&](camsim::MediaConfig& m) { m.liveFrames = units; });
    StandIn s(cam.param, 4);
    s.open();
    kp::Image img;
    ASSERT_TRUE(s.shownPicture(&img));
    kp::Rect f = s.player->mlayer()->_display()->frame();
    EXPECT_DOUBLE_EQ(f.origin.x, 0);
    EXPECT_DOUBLE_EQ(f.origin.y, 60);
    EXPECT_DOUBLE_EQ(f.size.width, 640);
    EXPECT_DOUBLE_EQ(f.size.height, 360);
    // Rows 2..57 lie in the top bar and 423..477 in the bottom one; channels under 8 count as
    // black.
    for (int x : {5, 320, 634})
        for (int y : {2, 30, 57, 423, 450, 477}) {
            auto p = img.at(x, y);
            EXPECT_TRUE(p.r < 8 && p.g < 8 && p.b < 8) << x << "," << y;
        }
    // The picture itself fills the band between them: red top left, white bottom right.
    auto red = img.at(160, 150), white = img.at(480, 330);
    // (160,150) is in the top-left quadrant of the band from row 60 to 420, (480,330) in the
    // bottom-right.
    EXPECT_GT(red.r, 200);
    EXPECT_LT(red.g, 60);
    EXPECT_GT(white.g, 200);
}

// A camera that refuses the connection: the page the session was opened on comes back with 200.
TEST(PlayerLive, ARefusedConnectionIsReportedAsMediaFailedWithThePage) {
    // Each page is tried in turn; message 200 must carry p1 0 and the page in p2.
    for (int page : {kestrova::plugin::PAGE_LIVE, kestrova::plugin::PAGE_MOTION_SET, kestrova::plugin::PAGE_AREA_SET}) {
        StandIn s(NobodyListens(), 4);
        s.player->setMNowPage(page);
        s.open();
        ASSERT_TRUE(s.waitPosted(200, 10000)) << page;
        auto m = s.posted(200)[0];
        EXPECT_EQ(m.p1, 0);
        EXPECT_EQ(m.p2, page);
        // Close must leave no session and no live decoder even though nothing was received.
        s.player->Close();
        EXPECT_FALSE(s.player->hasSession());
        EXPECT_EQ(playCtrl::liveDecoders(), 0);
    }
}

TEST(PlayerLive, ASecondLiveOpenOpensNothingNew) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& m) { m.liveFrames = H264Fixture::get().small; });
    StandIn s(cam.param, 4);
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 3; }, 10000));
    uint64_t gen = s.player->generation();
    // Reopening on the same page and then on the motion page must reuse the session: same
    // generation, one camera connection, one decoder.
    s.open();
    s.player->setMNowPage(kestrova::plugin::PAGE_MOTION_SET);
    s.open();
    // Lets any work queued on the main loop by the extra opens run before checking.
    PumpFor(300);
    EXPECT_EQ(s.player->generation(), gen);
    EXPECT_EQ(cam.state->mediaConnections(), 1);
    EXPECT_EQ(playCtrl::liveDecoders(), 1);
    EXPECT_TRUE(s.player->hasSession());
    // A second Close must do nothing more; the decoder count stays 0 and the layer is clear.
    s.player->Close();
    s.player->Close();
    EXPECT_EQ(playCtrl::liveDecoders(), 0);
    EXPECT_TRUE(s.player->mlayer()->isClear());
}

TEST(PlayerLive, NothingOpensWithoutPermissionAndALocatorOfTheFieldsSizeIsRefused) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& m) { m.liveFrames = H264Fixture::get().small; });
    StandIn s(cam.param, 4);
    s.player->setMCanOpen(false);
    s.open();
    EXPECT_FALSE(s.player->hasSession());
    EXPECT_EQ(playCtrl::liveDecoders(), 0);

    s.player->setMCanOpen(true);
    s.player->setMNowPage(kestrova::plugin::PAGE_PLAYBACK);
    // 127 characters fit the field with its zero; 128 would be cut into another recording's name.
    std::string head = "1:http://127.0.0.1:88/sd/";
    // head is 25 characters, so fits is 25+98+4 = 127 and over is 25+99+4 = 128.
    std::string fits = head + std::string(127 - head.size() - 4, 'a') + ".avi";
    std::string over = head + std::string(128 - head.size() - 4, 'a') + ".avi";
    ASSERT_EQ(fits.size(), 127u);
    s.open(over.c_str());
    EXPECT_FALSE(s.player->hasSession());
    EXPECT_EQ(playCtrl::liveDecoders(), 0);
    s.open(fits.c_str());
    EXPECT_TRUE(s.player->hasSession());
    ASSERT_TRUE(Pump([&] { return cam.state->playbackOpens().size() == 1; }, 10000));
    // The camera is asked for the path from "sd/" on, without the "1:" prefix and host.
    EXPECT_EQ(cam.state->playbackOpens()[0].second, "sd/" + std::string(127 - head.size() - 4, 'a') + ".avi");
}

}  // namespace
