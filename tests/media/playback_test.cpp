// SD-card playback through the frame queue and the pacing thread, against the virtual camera.
#include "media_harness.h"
#include "h264/MsgHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

namespace {

// The recording name the camera is asked to open is the part after the host: the paced test
// expects an open of (1, "sd/rec.avi") for kLongUrl, so this one opens "rec.avi".
constexpr char kShortUrl[] = "1:http://127.0.0.1:88/rec.avi";
constexpr char kLongUrl[] = "1:http://127.0.0.1:88/sd/rec.avi";
// Passed to each Session and expected back as the arg of the OPENED and END play-state events and
// as the channel of every delivered picture.
constexpr int kPlaybackChannel = 2;

// Builds a recording from the small H.264 fixture that announces `total` frames over `durationMs`;
// with loop set, frame i carries fixture picture i % size, which the paced test checks byte for
// byte. audioEvery 0 is the default used by most tests.
camsim::Recording Looped(int total, int durationMs, int audioEvery = 0) {
    camsim::Recording r;
    r.frames = H264Fixture::get().small;
    r.totalFrames = total;
    r.durationMs = durationMs;
    r.loop = true;
    r.audioEvery = audioEvery;
    return r;
}

// Gathers, in arrival order, the arg of every NET_MSG_PLAY_STATE event with the given status, e.g.
// the channel for OPENED or the 0..10000 value for PROGRESS.
std::vector<int> Values(Sink& sink, int status) {
    std::vector<int> v;
    for (auto& e : sink.events())
        if (e.id == NET_MSG_PLAY_STATE && e.status == status) v.push_back(e.arg);
    return v;
}

// Expected stamp of picture `index` when frames are 40 ms apart, as in 75 frames over 3000 ms;
// index 37 gives 1480.
uint64_t StampOf(int index) { return uint64_t(index) * 40; }

// Median gap between delivery times. With an even number of gaps the upper middle one is taken.
// For 90 frames there are 89 gaps and index 44 is used. It returns -1 when fewer than two pictures
// arrived.
int64_t MedianGap(const std::vector<Frame>& video) {
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < video.size(); ++i) gaps.push_back(video[i].at - video[i - 1].at);
    if (gaps.empty()) return -1;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

// Passes everything through to the real socket, and runs a hook after the seek request has
// been handed over and before the sender gets control back.
class SeekHookSocket : public CSockBase {
public:
    // Takes ownership of the client's real socket, so every call below goes through the wrapper
    // once hookSeek has run.
    SeekHookSocket(std::unique_ptr<CSockBase> inner, std::function<void()> afterSeek)
        : inner_(std::move(inner)), afterSeek_(std::move(afterSeek)) {}
    int _createsocket() override { return inner_->_createsocket(); }
    int _setsocketsomeopt() override { return inner_->_setsocketsomeopt(); }
    int _connect(const char* host, short port) override { return inner_->_connect(host, port); }
    int _connectQuit() override { return inner_->_connectQuit(); }
    int _send(const char* data, int len, int flags) override {
        int rc = inner_->_send(data, len, flags);
        // The hook fires only after a complete send (rc == len) of a well-formed message whose
        // command is MEDIA_SEEK. It runs on the sending thread, so Seek does not return until the
        // hook finishes. Partial sends and other commands pass through untouched.
        if (rc == len && len >= kVlraHeadSize && VlraCheck(data) && VlraCommand(data) == MEDIA_SEEK) afterSeek_();
        return rc;
    }
    int _recv(char* buf, int size, int flags) override { return inner_->_recv(buf, size, flags); }
    int _closesocket() override { return inner_->_closesocket(); }

private:
    std::unique_ptr<CSockBase> inner_;
    std::function<void()> afterSeek_;
};

// Adds one operation to CClient: swapping its socket for a SeekHookSocket that wraps it. The test
// calls it after CreateSock and before StartThread, so the wrapper is in place before any traffic.
class SeekHookClient : public CClient {
public:
    using CClient::CClient;
    void hookSeek(std::function<void()> afterSeek) {
        sock = std::make_unique<SeekHookSocket>(std::move(sock), std::move(afterSeek));
    }
};

class Playback : public ::testing::Test {
protected:
    // Looped copies the small fixture and indexes it modulo its size, so an empty fixture would
    // make every test meaningless.
    void SetUp() override { ASSERT_FALSE(H264Fixture::get().small.empty()); }
    // Replaces the named recording and the playback speedup in the camera's config; tests that
    // loop over cases call it again for each case.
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

// Runs once over TCP in the clear and once over UDT with encryption. Each case builds its own
// camera and sink, because the encrypted case must change the camera's parameters first.
TEST_P(PacedPlayback, BuffersThenPlaysAtTheRecordingsRateAndEndsOnce) {
    ProbeServer probe;
    Camera cam;
    Sink sink;
    // Only the encrypted case points the camera's web port at the probe server. The check after
    // END expects encrypted() to follow this setting.
    if (GetParam().encrypted) cam.param.webPort = probe.port();
    cam.configure([](camsim::MediaConfig& c) { c.recordings["sd/rec.avi"] = Looped(75, 3000, 3); });
    Session s(cam, sink, kLongUrl, kPlaybackQueueConfig, kPlaybackChannel, GetParam().udt);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 20000));
    // Lets late arrivals land before counting: the audio frame after the last picture and the
    // final progress reports.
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
    // Buffering levels are reported as a percentage that never reaches 100.
    for (int level : buffering) EXPECT_TRUE(level >= 0 && level < 100) << level;

    auto video = sink.videos();
    ASSERT_EQ(video.size(), 75u);
    // queuedAtDelivery counts the frames still queued besides the one being delivered, hence the
    // +1, here and in the other tests.
    EXPECT_GE(video[0].queuedAtDelivery + 1, 50u) << "pre-buffering waits for 50 frames";
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].stamp, StampOf(int(i)));
        EXPECT_TRUE(video[i].bytes == H264Fixture::get().small[i % H264Fixture::get().small.size()]) << i;
        EXPECT_EQ(video[i].channel, kPlaybackChannel);
    }
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < video.size(); ++i) gaps.push_back(video[i].at - video[i - 1].at);
    std::sort(gaps.begin(), gaps.end());
    // 75 frames over 3000 ms are 40 ms apart; the median must stay between 30 and 80 ms, so
    // playback is paced and not dumped at once.
    EXPECT_GE(gaps[gaps.size() / 2], 30);
    EXPECT_LE(gaps[gaps.size() / 2], 80);
    // 74 gaps of 40 ms give 2960 ms; the whole run must take at least 80 % of that, 2368 ms.
    EXPECT_GE(video.back().at - video.front().at, 74 * 40 * 8 / 10);

    // Sound goes through unpaced, in between.
    // (the one after the last picture arrives when playback has already ended)
    EXPECT_GE(sink.frames().size() - video.size(), 24u);

    // Progress is scaled to 10000 for the whole recording. It rises strictly until the last
    // picture, which reports 10000. A second 10000 and then 0 close the sequence.
    auto progress = Values(sink, PLAY_STATE_PROGRESS);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[progress.size() - 2], 10000);
    EXPECT_EQ(progress.back(), 0);
    for (size_t i = 1; i + 2 < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_EQ(progress[progress.size() - 3], 10000) << "the last frame is at 75/75";
}

// Only two of the four udt/encrypted combinations run. Each case's name is chosen from udt alone,
// since the two cases differ in both flags.
INSTANTIATE_TEST_SUITE_P(TcpPlainUdtEncrypted, PacedPlayback,
                         ::testing::Values(PacedCase{false, false}, PacedCase{true, true}),
                         [](const auto& info) { return info.param.udt ? "UdtEncrypted" : "TcpPlain"; });

// Pauses after 20 pictures. It waits 150 ms for a delivery already under way, then checks that the
// count holds still over 600 ms. It expects at least three PAUSED events in that time. After
// resuming, all 75 stamps must be consecutive: nothing is repeated or skipped across the pause.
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
    // 50 % of 3000 ms is 1500 ms; 1500 / 40 = 37.5, and the first picture expected afterwards is
    // frame 37.
    s.client->Seek(50);  // 1500 ms: frame 37
    // Taken as soon as Seek returns. The next picture must already be frame 37, so no picture from
    // the old position may follow the return.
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
    // The seek request carries the target position in milliseconds, little-endian, in its first
    // four payload bytes.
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
    // While paused, a seek must still deliver exactly one picture, and after 500 ms there must be
    // no second one.
    ASSERT_TRUE(sink.waitVideos(atPause + 1, 5000));
    usleep(500 * 1000);
    auto video = sink.videos();
    ASSERT_EQ(video.size(), atPause + 1) << "one picture at the new position while paused";
    EXPECT_EQ(video.back().stamp, StampOf(37));
    s.client->ResumePlay();
    ASSERT_TRUE(sink.waitVideos(atPause + 3, 5000));
    video = sink.videos();
    // Resuming continues from the picture after the one shown while paused, instead of showing
    // frame 37 again.
    EXPECT_EQ(video[atPause + 1].stamp, StampOf(38));
    EXPECT_EQ(video[atPause + 2].stamp, StampOf(39));
}

TEST_F(Playback, SeekRightAfterPauseShowsTheNewPictureOnceAndHoldsIt) {
    // The pacing thread has not taken the pause yet when Seek asks: it must count as paused.
    record("rec.avi", Looped(75, 3000));
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(10, 10000));
    s.client->PausePlay();
    s.client->Seek(50);
    auto shownAt37 = [&] {
        auto v = sink.videos();
        return std::count_if(v.begin(), v.end(), [](const auto& f) { return f.stamp == StampOf(37); });
    };
    ASSERT_TRUE(sink.waitFor([&] { return shownAt37() >= 1; }, 5000)) << "the new position is shown while paused";
    usleep(500 * 1000);
    auto video = sink.videos();
    EXPECT_EQ(shownAt37(), 1);
    EXPECT_EQ(video.back().stamp, StampOf(37)) << "nothing after it while paused";
    size_t held = video.size();
    s.client->ResumePlay();
    ASSERT_TRUE(sink.waitVideos(held + 2, 5000));
    video = sink.videos();
    EXPECT_EQ(video[held].stamp, StampOf(38));
    EXPECT_EQ(video[held + 1].stamp, StampOf(39));
}

TEST_F(Playback, SeekWhilePausedShowsTheNewPictureWhenTheReplyComesBeforeTheSendReturns) {
    // The camera's reply and the first frame of the new position are parsed while Seek is still
    // inside its send: the mark that asks for that frame must already be set.
    record("rec.avi", Looped(75, 3000));
    // Built by hand instead of through Session, because the hook needs the socket that CreateSock
    // creates and must be installed before StartThread.
    auto client = std::make_unique<SeekHookClient>(kShortUrl, &cam.param, kPlaybackQueueConfig, &Sink::onMsg,
                                                   &Sink::onFrame, &sink, kPlaybackChannel);
    std::atomic<bool> answered{false};
    std::atomic<size_t> sentAtSeek{0};
    client->CreateSock(0);
    // Waits up to 300 × 10 ms for the camera to have answered a seek and sent something more after
    // the seek was issued. It then allows another 150 ms for the network thread to parse both
    // before the send returns.
    client->hookSeek([&] {
        // Until the camera has answered and sent the picture, and the network thread has had
        // ample time to parse both.
        for (int i = 0; i < 300 && !answered; ++i) {
            answered = cam.state->seeksAnswered() >= 1 && cam.state->sentCount() > sentAtSeek;
            usleep(10 * 1000);
        }
        usleep(150 * 1000);
    });
    sink.client = client.get();
    client->StartThread();
    ASSERT_TRUE(sink.waitVideos(10, 10000));
    client->PausePlay();
    usleep(200 * 1000);
    size_t atPause = sink.videos().size();
    // Read before Seek so the hook can tell the picture for the new position from pictures sent
    // earlier.
    sentAtSeek = cam.state->sentCount();
    client->Seek(50);
    // Valid right after Seek returns, because the hook ran inside Seek's own send.
    EXPECT_TRUE(answered) << "the camera's reply and picture came before the send returned";
    ASSERT_TRUE(sink.waitVideos(atPause + 1, 3000)) << "the picture at the new position is shown while paused";
    EXPECT_EQ(sink.videos()[atPause].stamp, StampOf(37));
    client->CloseThread();
}

TEST_F(Playback, ThirtyFramesASecondPlayAtThirty) {
    // 1000 / 30 is not a whole number of milliseconds, nor of 10 ms naps: the frame spacing must
    // stay near 33.3 ms, not be rounded up to 40 (24 frames a second).
    camsim::Recording r = Looped(90, 3000);
    // 90 frames over 3000 ms at 30 fps. A 40 ms spacing would fail the upper bound of 37 ms
    // checked below.
    r.fps = 30;
    record("rec.avi", r);
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 20000));
    auto video = sink.videos();
    ASSERT_EQ(video.size(), 90u);
    int64_t median = MedianGap(video);
    EXPECT_GE(median, 28);
    EXPECT_LE(median, 37) << "frames are spaced as at " << 1000.0 / double(median) << " fps";
}

TEST_F(Playback, ARecordingShorterThanAnnouncedPlaysOnceTheCameraHasSentItAll) {
    // 100 frames announced, 30 sent: the 50-frame threshold is never reached, and the camera's
    // end says nothing more is coming.
    camsim::Recording r;
    r.frames.assign(H264Fixture::get().small.begin(), H264Fixture::get().small.begin() + 30);
    r.totalFrames = 100;
    r.durationMs = 4000;
    record("rec.avi", r);
    // Taken before the session starts, so the 12000 ms bound covers connecting, opening and any
    // pre-buffering wait.
    int64_t t0 = GetTickCount();
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    // Well under the 30 s a pre-buffer waits for frames that never come.
    ASSERT_TRUE(sink.waitVideos(1, 12000)) << "pre-buffering waited for frames the camera had said were all";
    EXPECT_LT(sink.videos()[0].at - t0, 12000);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 10000));
    usleep(200 * 1000);
    auto video = sink.videos();
    ASSERT_EQ(video.size(), 30u);
    for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i].stamp, StampOf(int(i)));
    EXPECT_EQ(Values(sink, PLAY_STATE_END).size(), 1u);
}

TEST_F(Playback, AThresholdAboveTheQueueBoundPlaysOnceTheQueueIsFull) {
    // 4000 frames asked for, 3000 allowed: the queue can never reach the threshold.
    record("rec.avi", Looped(6000, 240000), 0);
    // 4000 frames are asked for, times 65536 in this config value, while the queue bound stops at
    // kMaxQueuedFrames. The first delivery is allowed one frame of slack below that bound.
    Session s(cam, sink, kShortUrl, 4000 * 65536 + 500, kPlaybackChannel);
    ASSERT_TRUE(sink.waitVideos(1, 10000)) << "pre-buffering waited for more frames than the queue may hold";
    EXPECT_GE(sink.videos()[0].queuedAtDelivery + 1, CClient::kMaxQueuedFrames - 1);
}

// Holds the consumer inside the first frame callback until open(): a stalled player.
class FirstFrameGate {
public:
    // Locks the gate on the constructing thread, which must also call open(), since that thread
    // owns the lock. Build the gate before the Session so the hook is in place before any picture
    // arrives.
    explicit FirstFrameGate(Sink& sink) {
        gate_.lock();
        sink.beforeFrame = [this](const FRAME_HEAD&) {
            // Only the first callback waits for open(). held_ is then true, and every later
            // callback passes straight through.
            if (!held_.exchange(true)) {
                gate_.lock();
                gate_.unlock();
            }
        };
    }
    void open() { gate_.unlock(); }

private:
    std::mutex gate_;
    std::atomic<bool> held_{false};
};

TEST_F(Playback, AnEndSentBeforeTheCameraSawASeekDoesNotEndTheNewPosition) {
    // The whole recording and its end are on the way while the queue is full; the seek's reply
    // follows them, then five frames of the new position, then nothing (the connection stays
    // open). Those five are shown, and the queue runs empty: that is no end of the recording.
    const int total = int(CClient::kMaxQueuedFrames) + 20;
    record("rec.avi", Looped(total, total * 40), 0);
    FirstFrameGate gate(sink);
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitFor([&] { return s.client->queuedFrames() >= CClient::kMaxQueuedFrames; }, 20000));
    ASSERT_TRUE(sink.waitFor([&] { return cam.state->sentCount() >= size_t(total); }, 10000))
        << "the camera could not send the whole recording ahead of the client";
    usleep(200 * 1000);  // and its end, on the next tick
    // After total + 5 sends the camera stops sending but keeps the connection open. This leaves
    // exactly five pictures of the new position after the seek reply.
    cam.state->setFault(camsim::MediaFault::Stall, total + 5);
    gate.open();
    s.client->Seek(50);
    // Seek(50) targets half the recording, at 40 ms per frame, so any stamp at or past this point
    // comes from the new position.
    uint64_t target = StampOf(total / 2);
    auto fromTarget = [&] {
        auto v = sink.videos();
        return std::count_if(v.begin(), v.end(), [&](const Frame& f) { return f.stamp >= target; });
    };
    ASSERT_TRUE(sink.waitFor([&] { return fromTarget() >= 5; }, 8000));
    usleep(500 * 1000);
    // Exactly five pictures from the new position, and no END: the end queued before the seek does
    // not count for the new position.
    EXPECT_EQ(fromTarget(), 5);
    EXPECT_EQ(Values(sink, PLAY_STATE_END).size(), 0u) << "the end sent before the seek ended the new position";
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
    // 12,000,000 ms over 300,000 frames is 40 ms a frame, so stamps after the seek must stay on
    // the 40 ms grid.
    EXPECT_EQ(sink.videos().back().stamp % 40, 0u);
}

struct InfoCase {
    const char* what;
    int total, durationMs, speedup;
    bool plays;
    // Bounds are inclusive and are compared with queuedAtDelivery + 1.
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
        // Each case reuses the same camera and sink. The sink is cleared and the recording
        // reconfigured, and the Session closes at the end of the iteration.
        sink.clear();
        camsim::Recording r = Looped(c.total, c.durationMs);
        // A negative frame count is sent without looping.
        if (c.total < 0) r.loop = false;
        record("rec.avi", r, c.speedup);
        Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
        if (!c.plays) {
            ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 5000));
            usleep(300 * 1000);
            // The extra output shows how many frames and events arrived and what the first event
            // was, when a refused recording still delivered something.
            EXPECT_TRUE(sink.frames().empty()) << sink.frames().size() << " " << sink.events().size() << " first event "
                                                << sink.events()[0].id << "/" << sink.events()[0].status;
            // A recording that is not played leaves nothing queued once END has been reported.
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
    // Each faulty size must report BAD_INFO and never OPENED.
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
    // For an unknown name the status is PLAY_STATE_OPENED + 1, and END must follow it.
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_OPENED + 1, 5000));
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 5000));
}

TEST_F(Playback, NameThatDoesNotFitItsFieldIsRefused) {
    record("rec.avi", Looped(75, 3000));
    // 64 'n' plus ".avi" makes a 68-character name. It is refused with ERROR before any open
    // reaches the camera, and closing must still take under 2 s.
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
    FirstFrameGate gate(sink);
    Session s(cam, sink, kShortUrl, kPlaybackQueueConfig, kPlaybackChannel);
    ASSERT_TRUE(sink.waitFor([&] { return s.client->queuedFrames() >= CClient::kMaxQueuedFrames; }, 20000));
    size_t most = 0;
    // Samples the queue 30 times, 10 ms apart, while the consumer is held. The largest size seen
    // must equal the bound exactly, never more.
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, s.client->queuedFrames());
        usleep(10 * 1000);
    }
    EXPECT_EQ(most, CClient::kMaxQueuedFrames);
    // Released before CloseThread so the held callback returns; the quit must then finish within 3
    // s.
    gate.open();
    int64_t t0 = GetTickCount();
    s.client->CloseThread();
    EXPECT_LT(GetTickCount() - t0, 3000);
}

}  // namespace
