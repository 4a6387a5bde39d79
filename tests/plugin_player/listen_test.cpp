// Listening: the camera's sound, decoded by the player, reaches the speaker (a WAV file) exactly;
// oversized frames play in full, raw PCM byte for byte, nothing while the instance is not selected;
// the speaker's ten buffers, its self-pause and restart; muting and unmuting playback; a speaker
// that cannot be made.
#include "player_harness.h"

#include <random>

using namespace player_test;
using kestrova::plugin::VXOutputAudio;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

bool WaitWav(StandIn& s, size_t bytes, int ms) {
    return Pump([&] { return WavData(s.outWav).size() >= bytes; }, ms);
}

class PlayerListenG726 : public ::testing::TestWithParam<bool> {};

// Frames of 1, 2, 20 and 10 blocks and one of a block and ten odd bytes. 20 blocks decode to
// 19,200 bytes, twice a speaker buffer; the odd bytes are not sound.
TEST_P(PlayerListenG726, ToneReachesTheSpeakerAsExactlyTheDecodedBlocks) {
    std::vector<std::string> frames;
    int first = 0;
    for (int blocks : {1, 2, 20, 10, 1}) {
        frames.push_back(G726Tone(blocks, first));
        first += blocks;
    }
    frames.back() += std::string(10, '\x55');
    std::string want;
    for (auto& f : frames) want += G726Decoded(f);
    ASSERT_EQ(want.size(), 34u * 960);

    Camera cam;
    cam.configure([&](camsim::MediaConfig& c) {
        c.liveFrames = H264Fixture::get().small;
        c.liveAudio = frames;
    });
    StandIn s(cam.param, GetParam() ? 3 : 4);
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartAudio();
    EXPECT_TRUE(s.player->IsAudio());
    ASSERT_TRUE(WaitWav(s, want.size(), 15000)) << WavData(s.outWav).size();
    PumpFor(200);
    std::string got = WavData(s.outWav);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the speaker played other sound than the decoded blocks";
    EXPECT_EQ(cam.state->audioOpens(), std::vector<int>{0});
    EXPECT_EQ(s.player->outputAudio().droppedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, PlayerListenG726, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udt" : "Tcp"; });

struct RawCase {
    int accessMode;
    int subAudio;
    int mask;  // what the camera was asked for
};

class PlayerListenRaw : public ::testing::TestWithParam<RawCase> {};

// Raw frames are played as they come; one longer than 9,499 bytes is dropped, an odd byte at the
// end of a frame is not half a sample.
TEST_P(PlayerListenRaw, RawPcmIsPlayedByteForByteAndOversizedFramesAreDropped) {
    std::vector<std::string> frames = {RandomBytes(960, 1), RandomBytes(4000, 2), RandomBytes(9498, 3),
                                       RandomBytes(9500, 4), RandomBytes(9499, 5), RandomBytes(7, 6)};
    std::string want = frames[0] + frames[1] + frames[2] + frames[4].substr(0, 9498) + frames[5].substr(0, 6);
    Camera cam;
    cam.configure([&](camsim::MediaConfig& c) {
        c.liveFrames = H264Fixture::get().small;
        c.liveAudio = frames;
        c.plainAudio = camsim::AudioCodec::RawPcm;
        c.audioIntervalMs = 150;
    });
    cam.param.accessMode = static_cast<int16_t>(GetParam().accessMode);
    StandIn s(cam.param, 4);
    s.player->setM_subAudioType(static_cast<int8_t>(GetParam().subAudio));
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartAudio();
    ASSERT_TRUE(WaitWav(s, want.size(), 15000)) << WavData(s.outWav).size();
    PumpFor(300);
    std::string got = WavData(s.outWav);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(cam.state->audioOpens(), std::vector<int>{GetParam().mask});
}

INSTANTIATE_TEST_SUITE_P(Modes, PlayerListenRaw,
                         ::testing::Values(RawCase{1, 4, 4}, RawCase{0, 0, 0}, RawCase{0, 4, 0}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.accessMode) + "Sub" +
                                    std::to_string(info.param.subAudio);
                         });

// The camera is asked for the sub-stream's format; formats the player cannot play are not played.
TEST(PlayerListen, SoundIsAskedForInTheSubStreamsFormat) {
    for (auto [sub, mask] : std::vector<std::pair<int, int>>{{0, 0}, {2, 2}, {8, 8}, {3, 1}, {-1, 1}}) {
        Camera cam;
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
        StandIn s(cam.param, 4);
        s.player->setM_subAudioType(static_cast<int8_t>(sub));
        s.open();
        ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
        s.player->StartAudio();
        ASSERT_TRUE(Pump([&] { return !cam.state->audioOpens().empty(); }, 5000)) << sub;
        EXPECT_EQ(cam.state->audioOpens(), std::vector<int>{mask}) << sub;
        if (sub != 0) {
            // The tone comes as G.726, which this sub-stream code does not play.
            PumpFor(400);
            EXPECT_TRUE(WavData(s.outWav).empty()) << sub;
        }
    }
}

TEST(PlayerListen, AnInstanceThatIsNotSelectedPlaysNothing) {
    std::vector<std::string> frames(5, G726Tone(2, 0));
    Camera cam;
    cam.configure([&](camsim::MediaConfig& c) {
        c.liveFrames = H264Fixture::get().small;
        c.liveAudio = frames;
    });
    StandIn s(cam.param, 4);
    s.selected = false;
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartAudio();
    auto audioSent = [&] {
        size_t n = 0;
        for (auto& f : cam.state->sent()) n += !f.video;
        return n;
    };
    ASSERT_TRUE(Pump([&] { return audioSent() == 5; }, 5000));
    PumpFor(400);
    EXPECT_TRUE(WavData(s.outWav).empty());
    EXPECT_EQ(s.player->outputAudio().writtenBytes(), 0u);
}

// Legacy cameras: IMA ADPCM in 160-byte blocks, decoded with one state carried from block to block
// and frame to frame; a frame of 16 blocks (10,240 bytes of sound) plays in full.
TEST(PlayerListen, LegacySoundPlaysInFullWithTheCarriedDecoderState) {
    std::vector<int> sizes = {160, 320, 2560, 170, 160};
    std::vector<std::string> frames;
    ima_adpcm_state enc;
    ima_adpcm_init(&enc, 0, 0);
    int sample = 0;
    for (int size : sizes) {
        int blocks = size / 160;
        std::string pcm;
        for (int i = 0; i < blocks * 320; ++i, ++sample)
            PutLE16(pcm, static_cast<uint16_t>(static_cast<int16_t>(7000 * std::sin(2 * M_PI * 523 * sample / 8000.0))));
        std::string code(static_cast<size_t>(blocks * 160), '\0');
        ima_adpcm_encode(&enc, pcm.data(), static_cast<int>(pcm.size()), &code[0]);
        frames.push_back(code + std::string(static_cast<size_t>(size - blocks * 160), '\x33'));
    }
    std::string want;
    ima_adpcm_state dec;
    ima_adpcm_init(&dec, 0, 0);
    for (auto& f : frames) {
        int whole = static_cast<int>(f.size()) / 160 * 160;
        std::string pcm(static_cast<size_t>(whole) * 4, '\0');
        ima_adpcm_decode(&dec, f.data(), whole, &pcm[0]);
        want += pcm;
    }
    ASSERT_EQ(want.size(), 21u * 640);

    TempDir work;
    camsim::LegacyConfig cfg;
    cfg.jpegs = {camsim::QuadrantJpeg(320, 240, work.path())};
    ASSERT_FALSE(cfg.jpegs[0].empty());
    cfg.audioFrames = frames;
    camsim::LegacyCamera legacy(cfg);
    ASSERT_TRUE(legacy.start());
    StandIn s(LegacyParam(legacy.port()), 1);
    s.open();
    LegacyRoad road(&s.param, s.player);
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->MJ_audioInit();
    s.player->StartAudio();
    road.startAudio();
    ASSERT_TRUE(WaitWav(s, want.size(), 15000)) << WavData(s.outWav).size();
    PumpFor(300);
    std::string got = WavData(s.outWav);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// Access mode 1 plays playback sound even while muted; muting stops the speaker, and the buffers
// that fill up meanwhile must not keep it silent after unmuting.
TEST(PlayerListen, MutingAndUnmutingPlaybackBringsTheSoundBack) {
    camsim::Recording r;
    r.frames = H264Fixture::get().small;
    r.totalFrames = 2000;
    r.durationMs = 80000;
    r.loop = true;
    r.audioEvery = 1;
    for (int i = 0; i < 2000; ++i) r.audio.push_back(RandomBytes(640, static_cast<unsigned>(i)));
    Camera cam;
    cam.configure([&](camsim::MediaConfig& c) {
        c.recordings["sd/rec.avi"] = r;
        c.playbackSpeedup = 1;
    });
    StandIn s(cam.param, 4);
    s.player->setMNowPage(kestrova::plugin::PAGE_PLAYBACK);
    s.open("1:http://127.0.0.1:88/sd/rec.avi");
    ASSERT_TRUE(WaitWav(s, 6400, 15000));
    s.player->CloseAudio();
    PumpFor(1500);  // sound keeps arriving while muted
    EXPECT_GT(s.player->outputAudio().handedBuffers(), 0) << "no sound arrived while muted";
    size_t muted = WavData(s.outWav).size();
    PumpFor(300);
    EXPECT_EQ(WavData(s.outWav).size(), muted) << "muted sound was played";
    s.player->StartAudio();
    EXPECT_TRUE(WaitWav(s, muted + 6400, 5000)) << "silent after unmuting";
}

TEST(PlayerListen, ASpeakerOrMicrophoneThatCannotBeMadeIsSurvived) {
    Camera cam;
    cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    StandIn s(cam.param, 4);
    kp::audio::Options out, in;
    out.backend = in.backend = kp::audio::Backend::Wav;
    out.wavPath = "/nonexistent-dir/out.wav";
    in.wavPath = "/nonexistent-dir/mic.wav";
    s.player->setAudioOptions(out, in);
    s.player->InitTalkBuf(4);
    EXPECT_FALSE(s.player->inputAudio().IsInit());
    s.open();
    ASSERT_TRUE(Pump([&] { return s.player->decodedPictures() > 0; }, 10000));
    s.player->StartAudio();
    EXPECT_FALSE(s.player->outputAudio().IsInit());
    EXPECT_TRUE(s.player->IsAudio());
    s.player->StartTalk();
    ASSERT_TRUE(Pump([&] { return s.player->IsTalk(); }, 5000));
    PumpFor(500);
    EXPECT_TRUE(cam.state->talkPackets().empty());
    // A capture block of a size the coder does not take is not sent either.
    char odd[100] = {};
    s.player->InputAudioCallback(odd, sizeof odd, 1, nullptr);
    s.player->InputAudioCallbackMJ(odd, sizeof odd, 1, nullptr);
    PumpFor(200);
    EXPECT_TRUE(cam.state->talkPackets().empty());
    s.player->CloseAudio();
    s.player->Close();
}

// The speaker alone, on the null backend at real-time pace, with 200 ms buffers.
TEST(PlayerSpeaker, TenBuffersThenDropsPausesWhenDryAndRestartsOnTheNextWrite) {
    VXOutputAudio out;
    kp::audio::StreamFormat fmt = kp::audio::pcm8kMono16();
    kp::audio::Options null;
    null.backend = kp::audio::Backend::Null;
    ASSERT_TRUE(out.InitAudio(&fmt, 3200, null));
    std::string block(3200, '\x01');
    out.WriteData(block.data(), 3200);  // before AudioStart: queued, not played
    EXPECT_EQ(out.restarts(), 0u);
    out.AudioStart();  // discards it
    EXPECT_EQ(out.handedBuffers(), 0);
    for (int i = 0; i < 11; ++i) out.WriteData(block.data(), 3200);
    EXPECT_EQ(out.restarts(), 1u);
    EXPECT_EQ(out.droppedBytes(), 3200u);
    EXPECT_GE(out.handedBuffers(), 9);
    ASSERT_TRUE(WaitOff([&] { return out.handedBuffers() == 0 && out.mbAudioQueuePause(); }, 5000));
    // One write larger than a buffer goes in buffer-sized pieces and starts the queue again.
    std::string big(7000, '\x02');
    out.WriteData(big.data(), 7000);
    EXPECT_EQ(out.restarts(), 2u);
    EXPECT_EQ(out.writtenBytes(), 10u * 3200 + 3200 + 7000);
    out.AudioStop();
    EXPECT_EQ(out.handedBuffers(), 0);
    EXPECT_FALSE(out.mbAudioQueueStart());
    out.WriteData(block.data(), 3200);  // held by the stopped queue
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(out.handedBuffers(), 1);
    out.AudioStart();
    EXPECT_EQ(out.handedBuffers(), 0) << "stale sound kept for after the restart";
    out.WriteData(block.data(), 3200);
    EXPECT_EQ(out.restarts(), 3u);
    ASSERT_TRUE(WaitOff([&] { return out.handedBuffers() == 0; }, 5000));
    EXPECT_TRUE(out.SetVolume(1.5));
    EXPECT_EQ(out.GetVolume(), 1.0);
    out.SetVolume(-0.2);
    EXPECT_EQ(out.GetVolume(), 0.0);
    out.ReleaseAudio();
    EXPECT_FALSE(out.IsInit());
    out.WriteData(block.data(), 3200);
}

}  // namespace
