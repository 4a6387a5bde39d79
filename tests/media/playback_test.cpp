// SD-card playback through the frame queue and the pacing thread, against the virtual camera.
#include "media_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr char kShortUrl[] = "1:http://127.0.0.1:88/rec.avi";
constexpr char kLongUrl[] = "1:http://127.0.0.1:88/sd/rec.avi";
constexpr int kPlaybackChannel = 2;

camsim::Recording Looped(int total, int durationMs, int audioEvery = 0) {
    camsim::Recording r;
    r.frames = H264Fixture::get().small;
    r.totalFrames = total;
    r.durationMs = durationMs;
    r.loop = true;
    r.audioEvery = audioEvery;
    return r;
}

std::vector<int> Values(Sink& sink, int status) {
    std::vector<int> v;
    for (auto& e : sink.events())
        if (e.id == NET_MSG_PLAY_STATE && e.status == status) v.push_back(e.arg);
    return v;
}

uint64_t StampOf(int index) { return uint64_t(index) * 40; }

class Playback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(H264Fixture::get().small.empty()); }
    void record(const std::string& name, camsim::Recording r, int speedup = 4) {
        cam.configure([&](camsim::MediaConfig& c) {
            c.recordings[name] = r;
            c.playbackSpeedup = speedup;
        });
    }
    Camera cam{true};
    Sink sink;
};

struct PacedCase {
    bool udt, encrypted;
};

class PacedPlayback : public ::testing::TestWithParam<PacedCase> {};

TEST_P(PacedPlayback, BuffersThenPlaysAtTheRecordingsRateAndEndsOnce) {
    ProbeServer probe;
    Camera cam;
    Sink sink;
    if (GetParam().encrypted) cam.param.webPort = probe.port();
    cam.configure([](camsim::MediaConfig& c) { c.recordings["sd/rec.avi"] = Looped(75, 3000, 3); });
    Session s(cam, sink, kLongUrl, kPlaybackQueueConfig, kPlaybackChannel, GetParam().udt);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 20000));
    usleep(300 * 1000);
    EXPECT_EQ(s.client->encrypted(), GetParam().encrypted);

    auto opens = cam.state->playbackOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], std::make_pair(1, std::string("sd/rec.avi")));
    EXPECT_EQ(Values(sink, PLAY_STATE_OPENED), std::vector<int>{kPlaybackChannel});
    EXPECT_EQ(Values(sink, PLAY_STATE_END), std::vector<int>{kPlaybackChannel});
    EXPECT_FALSE(sink.has(NET_MSG_PLAY_STATE, PLAY_STATE_BAD_INFO));

    auto buffering = Values(sink, PLAY_STATE_BUFFERING);
    ASSERT_FALSE(buffering.empty());
    for (int level : buffering) EXPECT_TRUE(level >= 0 && level < 100) << level;

    auto video = sink.videos();
    ASSERT_EQ(video.size(), 75u);
    EXPECT_GE(video[0].queuedAtDelivery + 1, 50u) << "pre-buffering waits for 50 frames";
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].stamp, StampOf(int(i)));
        EXPECT_TRUE(video[i].bytes == H264Fixture::get().small[i % H264Fixture::get().small.size()]) << i;
        EXPECT_EQ(video[i].channel, kPlaybackChannel);
    }
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < video.size(); ++i) gaps.push_back(video[i].at - video[i - 1].at);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 30);
    EXPECT_LE(gaps[gaps.size() / 2], 80);
    EXPECT_GE(video.back().at - video.front().at, 74 * 40 * 8 / 10);

    // Sound goes through unpaced, in between.
    // (the one after the last picture arrives when playback has already ended)
    EXPECT_GE(sink.frames().size() - video.size(), 24u);

    auto progress = Values(sink, PLAY_STATE_PROGRESS);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[progress.size() - 2], 10000);
    EXPECT_EQ(progress.back(), 0);
    for (size_t i = 1; i + 2 < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_EQ(progress[progress.size() - 3], 10000) << "the last frame is at 75/75";
}

INSTANTIATE_TEST_SUITE_P(TcpPlainUdtEncrypted, PacedPlayback,
                         ::testing::Values(PacedCase{false, false}, PacedCase{true, true}),
                         [](const auto& info) { return info.param.udt ? "UdtEncrypted" : "TcpPlain"; });

TEST_F(Playback, PauseStopsDeliveryResumeContinuesWithoutRepeats) {
    record("rec.avi", Looped(75, 3000));
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(20, 10000));
    s.client->PausePlay();
    usleep(150 * 1000);
    size_t atPause = sink.videos().size();
    usleep(600 * 1000);
    EXPECT_EQ(sink.videos().size(), atPause);
    EXPECT_GE(Values(sink, PLAY_STATE_PAUSED).size(), 3u);
    s.client->ResumePlay();
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 15000));
    auto video = sink.videos();
    ASSERT_EQ(video.size(), 75u);
    for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].stamp, StampOf(int(i))) << i;
    auto rx = cam.server.received();
    EXPECT_TRUE(std::any_of(rx.begin(), rx.end(), [](auto& r) { return r.command == MEDIA_PAUSE; }));
    EXPECT_TRUE(std::any_of(rx.begin(), rx.end(), [](auto& r) { return r.command == MEDIA_RESUME; }));
}

TEST_F(Playback, SeekDiscardsTheOldPositionAndResumesAtTheRightFrame) {
    record("rec.avi", Looped(75, 3000));
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(10, 10000));
    s.client->Seek(50);  // 1500 ms: frame 37
    size_t before = sink.videos().size();
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 15000));
    auto video = sink.videos();
    ASSERT_GT(video.size(), before);
    EXPECT_EQ(video[before].stamp, StampOf(37));
    for (size_t i = before; i < video.size(); ++i) EXPECT_EQ(video[i].stamp, StampOf(37 + int(i - before))) << i;
    EXPECT_EQ(video.back().stamp, StampOf(74));
    EXPECT_EQ(Values(sink, PLAY_STATE_END).size(), 1u);
    auto rx = cam.server.received();
    auto seek = std::find_if(rx.begin(), rx.end(), [](auto& r) { return r.command == MEDIA_SEEK; });
    ASSERT_NE(seek, rx.end());
    EXPECT_EQ(ReadLE32(seek->payload.data()), 1500u);
}

TEST_F(Playback, SeekWhilePausedShowsOneFrameThatIsNotShownAgainOnResume) {
    record("rec.avi", Looped(75, 3000));
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(10, 10000));
    s.client->PausePlay();
    usleep(200 * 1000);
    size_t atPause = sink.videos().size();
    s.client->Seek(50);
    ASSERT_TRUE(sink.waitVideos(atPause + 1, 5000));
    usleep(500 * 1000);
    auto video = sink.videos();
    ASSERT_EQ(video.size(), atPause + 1) << "one picture at the new position while paused";
    EXPECT_EQ(video.back().stamp, StampOf(37));
    s.client->ResumePlay();
    ASSERT_TRUE(sink.waitVideos(atPause + 3, 5000));
    video = sink.videos();
    EXPECT_EQ(video[atPause + 1].stamp, StampOf(38));
    EXPECT_EQ(video[atPause + 2].stamp, StampOf(39));
}

TEST_F(Playback, ProgressOfALongRecordingStaysInRange) {
    // 300,000 frames: cur × 10000 no longer fits 32 bits after a seek to 90 %.
    record("rec.avi", Looped(300000, 12000000));
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(3, 10000));
    s.client->Seek(90);
    ASSERT_TRUE(sink.waitFor([&] {
        auto p = Values(sink, PLAY_STATE_PROGRESS);
        return !p.empty() && p.back() >= 9000;
    }, 10000));
    for (int p : Values(sink, PLAY_STATE_PROGRESS)) EXPECT_TRUE(p >= 0 && p <= 10000) << p;
    EXPECT_EQ(sink.videos().back().stamp % 40, 0u);
}

struct InfoCase {
    const char* what;
    int total, durationMs, speedup;
    bool plays;
    size_t minQueued, maxQueued;  // frames queued (the delivered one included) at the first delivery
};

TEST_F(Playback, PlaybackInformationDecidesThresholdAndWhetherToPlay) {
    const InfoCase cases[] = {
        {"500 ms is too short", 50, 500, 4, false, 0, 0},
        {"501 ms plays", 13, 501, 4, true, 6, 13},
        {"negative frame count", -5, 3000, 4, false, 0, 0},
        {"six frames start at once", 6, 1000, 1, true, 1, 5},
        {"40 frames wait for 20", 40, 1600, 1, true, 20, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        camsim::Recording r = Looped(c.total, c.durationMs);
        if (c.total < 0) r.loop = false;
        record("rec.avi", r, c.speedup);
        Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
        if (!c.plays) {
            ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 5000));
            usleep(300 * 1000);
            EXPECT_TRUE(sink.frames().empty()) << sink.frames().size() << " " << sink.events().size() << " first event "
                                                << sink.events()[0].id << "/" << sink.events()[0].status;
            EXPECT_EQ(s.client->queuedFrames(), 0u) << "nothing is queued once pacing has ended";
            continue;
        }
        ASSERT_TRUE(sink.waitVideos(1, 10000));
        auto first = sink.videos()[0];
        EXPECT_GE(first.queuedAtDelivery + 1, c.minQueued);
        EXPECT_LE(first.queuedAtDelivery + 1, c.maxQueued);
    }
}

TEST_F(Playback, PlaybackInformationOfTheWrongSizeIsReported) {
    record("rec.avi", Looped(75, 3000));
    for (auto fault : {camsim::MediaFault::ShortPlayInfo, camsim::MediaFault::LongPlayInfo}) {
        sink.clear();
        cam.state->setFault(fault, 1000);
        Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
        ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_BAD_INFO, 5000));
        EXPECT_FALSE(sink.has(NET_MSG_PLAY_STATE, PLAY_STATE_OPENED));
    }
}

TEST_F(Playback, UnknownRecordingIsOpenedWithTheCamerasResult) {
    Session s(cam, sink, "1:http://127.0.0.1:88/none.avi", kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_OPENED + 1, 5000));
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 5000));
}

TEST_F(Playback, NameThatDoesNotFitItsFieldIsRefused) {
    record("rec.avi", Looped(75, 3000));
    std::string url = "1:http://127.0.0.1:88/" + std::string(64, 'n') + ".avi";
    Session s(cam, sink, url.c_str(), kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR, 5000));
    EXPECT_TRUE(cam.state->playbackOpens().empty());
    int64_t t0 = GetTickCount();
    s.client->CloseThread();
    EXPECT_LT(GetTickCount() - t0, 2000);
}

TEST_F(Playback, AStalledConsumerBoundsTheQueueAndQuitStaysPrompt) {
    record("rec.avi", Looped(6000, 240000), 0);
    std::mutex gate;
    gate.lock();
    std::atomic<bool> held{false};
    sink.beforeFrame = [&](const FRAME_HEAD&) {
        if (!held.exchange(true)) {
            gate.lock();
            gate.unlock();
        }
    };
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitFor([&] { return s.client->queuedFrames() >= CClient::kMaxQueuedFrames; }, 20000));
    size_t most = 0;
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, s.client->queuedFrames());
        usleep(10 * 1000);
    }
    EXPECT_EQ(most, CClient::kMaxQueuedFrames);
    gate.unlock();
    int64_t t0 = GetTickCount();
    s.client->CloseThread();
    EXPECT_LT(GetTickCount() - t0, 3000);
}

}  // namespace
