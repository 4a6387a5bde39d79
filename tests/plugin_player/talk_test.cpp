// Talking: the microphone (a WAV file of distinct blocks) reaches the camera's talk sink as exactly
// the encoded blocks, in order, only inside the camera's grant; a refused grant sends nothing; the
// legacy family gets IMA ADPCM blocks with the coder state carried over; a grant that arrives for a
// closed stream does not switch talk on for the next one.
#include "player_harness.h"

using namespace player_test;

namespace {

std::vector<std::string> G726Blocks(const std::string& pcm) {
    std::vector<std::string> out;
    for (size_t at = 0; at + G726_BLOCK_PCM_BYTES <= pcm.size(); at += G726_BLOCK_PCM_BYTES) {
        char code[G726_BLOCK_CODE_BYTES];
        g726_Encode(pcm.data() + at, code);
        out.emplace_back(code, sizeof code);
    }
    return out;
}

struct TalkRig {
    explicit TalkRig(int netType, int micBlocks = 70) : s(cam.param, netType) {
        mic = DistinctBlocks(micBlocks, G726_BLOCK_PCM_BYTES);
        WriteWav(s.dir.file("mic.wav"), mic);
        kp::audio::Options out, in;
        out.backend = kp::audio::Backend::Null;
        in.backend = kp::audio::Backend::Wav;
        in.wavPath = s.dir.file("mic.wav");
        s.player->setAudioOptions(out, in);
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    }
    Camera cam;
    StandIn s;
    std::string mic;
};

class PlayerTalk : public ::testing::TestWithParam<bool> {};

TEST_P(PlayerTalk, MicrophoneBlocksArriveEncodedInOrderOnlyInsideTheGrant) {
    TalkRig rig(GetParam() ? 3 : 4);
    auto& s = rig.s;
    // A login after another: still one microphone.
    s.player->InitTalkBuf(4);
    s.player->InitTalkBuf(4);
    s.player->InitTalkBuf(4);
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    PumpFor(200);
    EXPECT_TRUE(rig.cam.state->talkPackets().empty()) << "sent before talking";
    s.player->StartTalk();
    ASSERT_TRUE(s.waitPosted(401, 5000));
    EXPECT_EQ(s.posted(401)[0].p1, 0);
    EXPECT_EQ(s.posted(401)[0].p2, 1);
    ASSERT_TRUE(Pump([&] { return s.player->IsTalk(); }, 5000));
    ASSERT_TRUE(Pump([&] { return rig.cam.state->talkPackets().size() >= 10; }, 5000));
    s.player->CloseTalk();
    EXPECT_FALSE(s.player->IsTalk());
    ASSERT_TRUE(s.waitPosted(402, 5000));
    size_t atStop = rig.cam.state->talkPackets().size();
    PumpFor(400);

    auto packets = rig.cam.state->talkRecords();
    EXPECT_LE(packets.size(), atStop + 1) << "sent after the stop";
    EXPECT_EQ(rig.cam.state->talkOutsideGrant(), 0u);
    auto want = G726Blocks(rig.mic);
    ASSERT_FALSE(packets.empty());
    auto first = std::find(want.begin(), want.end(), packets[0].bytes);
    ASSERT_NE(first, want.end()) << "the first packet is no block of the microphone";
    size_t k = static_cast<size_t>(first - want.begin());
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_LT(k + i, want.size());
        EXPECT_TRUE(packets[i].bytes == want[k + i]) << "packet " << i << " is not block " << k + i;
        EXPECT_EQ(packets[i].connection, packets[0].connection);
    }
    EXPECT_EQ(s.player->inputAudio().length(), 960);
}

INSTANTIATE_TEST_SUITE_P(Roads, PlayerTalk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udt" : "Tcp"; });

TEST(PlayerTalkRefused, ARefusedGrantSendsNothing) {
    TalkRig rig(4);
    rig.cam.configure([](camsim::MediaConfig& c) { c.talkOpenResult = 3; });
    auto& s = rig.s;
    s.player->InitTalkBuf(4);
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartTalk();
    ASSERT_TRUE(s.waitPosted(401, 5000));
    EXPECT_EQ(s.posted(401)[0].p1, 3);
    PumpFor(600);
    EXPECT_FALSE(s.player->IsTalk());
    EXPECT_TRUE(rig.cam.state->talkPackets().empty());
}

// The camera's grant is queued for the main thread; the stream is closed and another opened before
// it runs. Talk stays off for the new stream.
TEST(PlayerTalkLate, AGrantForAClosedStreamDoesNotSwitchTalkOn) {
    TalkRig rig(4);
    auto& s = rig.s;
    s.player->InitTalkBuf(4);
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartTalk();
    ASSERT_TRUE(WaitOff([&] { return s.count(401) == 1; }, 5000));
    s.player->Close();
    s.open();
    PumpFor(500);
    EXPECT_FALSE(s.player->IsTalk());
    EXPECT_TRUE(rig.cam.state->talkPackets().empty());
}

TEST(PlayerTalkLegacy, LegacyCameraGetsImaBlocksWithTheCarriedCoderState) {
    TempDir work;
    camsim::LegacyConfig cfg;
    cfg.jpegs = {camsim::QuadrantJpeg(320, 240, work.path())};
    ASSERT_FALSE(cfg.jpegs[0].empty());
    camsim::LegacyCamera legacy(cfg);
    ASSERT_TRUE(legacy.start());
    StandIn s(LegacyParam(legacy.port()), 1);
    std::string mic = DistinctBlocks(100, 640);
    WriteWav(s.dir.file("mic.wav"), mic);
    kp::audio::Options out, in;
    out.backend = kp::audio::Backend::Null;
    in.backend = kp::audio::Backend::Wav;
    in.wavPath = s.dir.file("mic.wav");
    s.player->setAudioOptions(out, in);
    s.player->InitTalkBuf(1);
    s.player->InitTalkBuf(1);
    s.open();
    LegacyRoad road(&s.param, s.player);
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->MJ_talkInit();
    road.startTalk();
    ASSERT_TRUE(Pump([&] { return legacy.talk().size() >= 10; }, 5000));
    road.stopTalk();
    ASSERT_TRUE(Pump([&] { return !s.player->IsTalk(); }, 5000));
    PumpFor(300);

    auto packets = legacy.talk();
    ASSERT_GE(packets.size(), 10u);
    // Block numbers come with the packets (40 ms each); the first sent block starts the coder
    // from its reset state and every later one continues it.
    uint32_t firstBlock = packets[0].timeMs / 40;
    ASSERT_GE(firstBlock, 1u);
    ima_adpcm_state enc;
    ima_adpcm_init(&enc, 0, 0);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(packets[i].granted) << i;
        EXPECT_EQ(packets[i].timeMs / 40, firstBlock + i) << "blocks missing or repeated";
        ASSERT_EQ(packets[i].length, 160u);
        size_t block = firstBlock - 1 + i;
        ASSERT_LT((block + 1) * 640, mic.size());
        char want[160];
        ima_adpcm_encode(&enc, mic.data() + block * 640, 640, want);
        EXPECT_TRUE(packets[i].data == std::string(want, sizeof want)) << "block " << block;
    }
    EXPECT_EQ(s.player->inputAudio().length(), 640);
}

}  // namespace
