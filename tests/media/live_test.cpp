// Live view, talk, reconnection and faults of the media session against the virtual camera.
#include "media_harness.h"
#include "h264/Encrypt.h"
#include "h264/MsgHead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Live view with reconnection on, as the player opens it.
constexpr int kLiveChannel = 65536 + 1;

// One parameter set of the Live suite: udt picks CreateSock(1) over CreateSock(0), and encrypted
// points the camera's web port at a ProbeServer so the session negotiates encryption.
struct LiveCase {
    bool udt;
    bool encrypted;
};

class Live : public ::testing::TestWithParam<LiveCase> {
protected:
    // Every Live test streams the fixture's 320x180 units unless it configures its own; an empty
    // fixture fails here rather than in each test.
    void SetUp() override {
        ASSERT_FALSE(H264Fixture::get().small.empty()) << "ffmpeg/libx264 made no stream";
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
        // Without this the web port stays the unused port Camera picked, so the probe finds no
        // body and the session stays plain.
        if (GetParam().encrypted) cam.param.webPort = probe.port();
    }
    ProbeServer probe;
    Camera cam;
    Sink sink;
};

TEST_P(Live, RealH264FramesArriveIntactInOrderWithStampsAndKeyFlags) {
    // kLiveChannel opens live view with reconnection on; the frames still report channel 1, which
    // the loop below checks.
    Session s(cam, sink, nullptr, 0, kLiveChannel, GetParam().udt);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_READY, 4, 10000));
    ASSERT_TRUE(sink.waitEvent(NET_MSG_LIVE, 10, 5000));
    EXPECT_EQ(s.client->encrypted(), GetParam().encrypted);
    // Audio is opened so the wait below can see audio frames: frames exceeding videos by more than
    // 3 means at least 4 audio frames have arrived.
    ASSERT_EQ(s.client->OpenAudio(), 1);
    ASSERT_TRUE(sink.waitVideos(30, 10000));
    ASSERT_TRUE(sink.waitFor([&] { return sink.frames().size() > sink.videos().size() + 3; }, 5000));
    s.client->CloseThread();

    // The camera's record is split by kind, keeping send order. Each received frame is matched
    // against the next unmatched one of its own kind, so video and audio must each arrive whole
    // and in order, while the interleaving between the two is free.
    auto sent = cam.state->sent();
    std::vector<camsim::SentFrame> sentVideo, sentAudio;
    for (auto& f : sent) (f.video ? sentVideo : sentAudio).push_back(f);
    auto got = sink.frames();
    size_t v = 0, a = 0;
    for (auto& f : got) {
        EXPECT_EQ(f.channel, 1);
        if (f.type == FRAME_TYPE_VIDEO) {
            ASSERT_LT(v, sentVideo.size());
            const auto& want = sentVideo[v++];
            ASSERT_TRUE(f.bytes == want.bytes) << "video frame " << v - 1;
            EXPECT_EQ(f.stamp, want.stamp);
            EXPECT_EQ(f.keyFrame != 0, want.key);
            EXPECT_EQ(f.keyFlag, f.keyFrame);
            EXPECT_EQ(f.frameRate, 25u);
            EXPECT_EQ(f.bitRate, 512000u);
        } else {
            ASSERT_EQ(f.type, FRAME_TYPE_AUDIO);
            ASSERT_LT(a, sentAudio.size());
            EXPECT_TRUE(f.bytes == sentAudio[a++].bytes);
            // Every audio frame in this stream is expected to be exactly 120 bytes.
            EXPECT_EQ(f.bytes.size(), 120u);
        }
    }
    // The stream begins with a key unit carrying its parameter sets.
    ASSERT_FALSE(got.empty());
    // The expected prefix is built with an explicit length of 5 because it holds NUL bytes, which
    // would end a plain C string at its first byte.
    EXPECT_EQ(got[0].bytes.compare(0, 5, std::string("\0\0\0\1\x67", 5)), 0);
    EXPECT_NE(got[0].keyFrame, 0u);
    // The request carried access mode, credentials and the user id.
    auto rx = cam.server.received();
    auto open = std::find_if(rx.begin(), rx.end(), [](auto& r) { return r.command == MEDIA_OPEN_LIVE; });
    ASSERT_NE(open, rx.end());
    // The open request's length on the wire differs by 15 bytes between the encrypted and plain
    // cases.
    EXPECT_EQ(open->wireLength, GetParam().encrypted ? 176 : 161);
    // Payload layout checked here: access mode at byte 0, user name from byte 1, and password from
    // byte 65, so each of the two text fields spans 64 bytes.
    EXPECT_EQ(open->payload[0], 1);
    EXPECT_STREQ(open->payload.c_str() + 1, "admin");
    EXPECT_STREQ(open->payload.c_str() + 65, "secret");
    // Only the low 32 bits of the user id are read: Camera sets 0x1122334455667788, and a
    // little-endian read at byte 129 yields 0x55667788.
    EXPECT_EQ(ReadLE32(open->payload.data() + 129), 0x55667788u);
}

TEST_P(Live, SealedBlockEdgesAndTalkDataSurviveBothWays) {
    // Frame payloads of 127, 4096 + 127 and 4096 + 128 bytes (36 of them frame information),
    // and talk packets around the 128-byte sealing threshold.
    std::mt19937 rng(7);
    // Each frame body is its payload less the 36 bytes of frame information. For example 127 gives
    // 91 bytes and 4096 + 128 gives 4188. The fixed seed keeps the bytes the same on every run.
    std::vector<std::string> frames;
    for (int payload : {127, 4096 + 127, 4096 + 128, 36 + 20000}) {
        std::string f(size_t(payload - 36), '\0');
        for (auto& c : f) c = char(rng());
        frames.push_back(f);
    }
    // This replaces the fixture frames set in SetUp, so the camera streams only these four.
    cam.configure([&](camsim::MediaConfig& c) { c.liveFrames = frames; });
    Session s(cam, sink, nullptr, 0, kLiveChannel, GetParam().udt);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_READY, 4, 10000));
    // Eight videos means at least two passes over the four frames. The modulo below therefore
    // expects the camera to repeat its list cyclically, and it checks every received frame, not
    // just the first eight.
    ASSERT_TRUE(sink.waitVideos(8, 10000));
    auto got = sink.videos();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].bytes == frames[i % frames.size()]) << i;

    s.client->OpenTalk();
    ASSERT_TRUE(sink.waitEvent(NET_MSG_TALK_OPEN, 0, 5000));
    std::vector<std::string> packets;
    // These sizes sit on both sides of 128 and include an empty packet; each one must be accepted
    // with a return of 1.
    for (int n : {0, 1, 124, 127, 128, 129, 480, 960}) {
        std::string p(size_t(n), '\0');
        for (auto& c : p) c = char(rng());
        packets.push_back(p);
        EXPECT_EQ(s.client->SendTalkData(0, 0, 0, reinterpret_cast<const unsigned char*>(p.data()), n), 1) << n;
    }
    // 961 bytes is refused while 960 above was accepted, and a null buffer is refused whatever
    // length it claims.
    std::string big(961, 'x');
    EXPECT_EQ(s.client->SendTalkData(0, 0, 0, reinterpret_cast<const unsigned char*>(big.data()), 961), -1);
    EXPECT_EQ(s.client->SendTalkData(0, 0, 0, nullptr, 5), -1);
    s.client->CloseTalk();
    ASSERT_TRUE(sink.waitEvent(NET_MSG_TALK_CLOSE, 0, 5000));
    // The camera must record the packets in send order, byte for byte, including the empty one.
    EXPECT_EQ(cam.state->talkPackets(), packets);
}

// The four combinations are named TcpPlain, TcpEncrypted, UdtPlain and UdtEncrypted by the
// generator below.
INSTANTIATE_TEST_SUITE_P(TcpUdtPlainEncrypted, Live,
                         ::testing::Values(LiveCase{false, false}, LiveCase{false, true}, LiveCase{true, false},
                                           LiveCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.udt ? "Udt" : "Tcp") +
                                    (info.param.encrypted ? "Encrypted" : "Plain");
                         });

// Fault tests run over TCP only, because Camera{false} starts no UDT. They use no ProbeServer, so
// their sessions are plain.
class LiveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    }
    Camera cam{false};
    Sink sink;
};

TEST_F(LiveFaults, PictureSizeChangeMidStreamReachesTheDecoderIntact) {
    // The camera sends the first 25 units at 320x180, then every 240x136 unit, so the picture size
    // changes once mid-stream.
    auto frames = H264Fixture::get().small;
    frames.resize(25);
    for (auto& f : H264Fixture::get().other) frames.push_back(f);
    cam.configure([&](camsim::MediaConfig& c) { c.liveFrames = frames; });
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    ASSERT_TRUE(sink.waitVideos(frames.size(), 10000));
    s.client->CloseThread();
    TempDir dir;
    std::string all;
    auto got = sink.videos();
    // Exactly the frames the camera sent are concatenated into a raw H.264 file. ffprobe then
    // prints one "width,height" line per decoded frame.
    for (size_t i = 0; i < frames.size(); ++i) all += got[i].bytes;
    dir.write("got.h264", all);
    std::string sizes = RunCommand("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                   dir.file("got.h264"));
    auto occurrences = [&](const std::string& what) {
        size_t n = 0;
        // Searching again from at + 1 counts every match in the ffprobe output.
        for (size_t at = sizes.find(what); at != std::string::npos; at = sizes.find(what, at + 1)) ++n;
        return n;
    };
    // All 25 frames before the switch and every frame after it must decode at their own size.
    EXPECT_EQ(occurrences("320,180"), 25u);
    EXPECT_EQ(occurrences("240,136"), H264Fixture::get().other.size());
}

TEST_F(LiveFaults, FrameWithWrongLengthIsDroppedAndTheRestFlows) {
    cam.state->setFault(camsim::MediaFault::WrongFrameLength, 5);
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    ASSERT_TRUE(sink.waitVideos(12, 10000));
    s.client->CloseThread();
    auto got = sink.videos();
    auto sent = cam.state->sent();
    // Dropping the broken frame from the camera's record lines the two lists up again, so received
    // frame i must equal sent frame i for all 12 frames.
    sent.erase(sent.begin() + 5);  // the one that claimed a byte more than it carried
    for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(got[i].bytes == sent[i].bytes) << i;
    // Stamps step by 40 per frame at 25 fps. Frame 4 carries 160, and the frame after it carries
    // 240, which is frame 6's stamp, so frame 5 is absent rather than renumbered.
    EXPECT_EQ(got[4].stamp, 4u * 40u);
    EXPECT_EQ(got[5].stamp, 6u * 40u) << "frame 5 was the broken one";
}

TEST_F(LiveFaults, RefusedStreamReportsTheResultAndSendsNothing) {
    cam.state->setFault(camsim::MediaFault::RefuseStream, 0);
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    // A refused open is reported through NET_MSG_LIVE with status 11, not the 10 seen when
    // streaming starts.
    ASSERT_TRUE(sink.waitEvent(NET_MSG_LIVE, 11, 5000));
    // The pause gives any stray frame time to arrive; the list must still be empty of both audio
    // and video.
    usleep(300 * 1000);
    EXPECT_TRUE(sink.frames().empty());
}

TEST_F(LiveFaults, CloseMidFrameWithReconnectionOnStartsANewCycle) {
    cam.state->setFault(camsim::MediaFault::CloseMidFrame, 5);
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_RECONNECT, 0, 10000));
    // The second connection streams again (the fault counts per connection: it cuts that one too).
    ASSERT_TRUE(sink.waitFor([&] { return sink.count(NET_MSG_MEDIA_READY, 4) >= 2; }, 10000));
    EXPECT_TRUE(sink.waitFor([&] { return cam.server.connectionCount() >= 2; }, 3000));
    // At least the five frames sent before the first cut must have been delivered.
    EXPECT_GE(sink.videos().size(), 5u);
    // With reconnection on, the cut is handled by reconnecting, and no play-state event is raised.
    EXPECT_FALSE(sink.has(NET_MSG_PLAY_STATE));
    // The half frame was never delivered: every frame is one the camera sent whole.
    auto sent = cam.state->sent();
    // A truncated frame would match nothing the camera sent, so each delivered frame must equal
    // one of the camera's whole frames.
    for (auto& f : sink.videos())
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](auto& w) { return w.bytes == f.bytes; }));
}

TEST_F(LiveFaults, CloseWithReconnectionOffReportsClosedOnceAndEnds) {
    cam.state->setFault(camsim::MediaFault::CloseMidFrame, 5);
    // Channel 1 is kLiveChannel without the added 65536, and these tests treat it as reconnection
    // off.
    Session s(cam, sink, nullptr, 0, 1);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_CLOSED, 10000));
    usleep(400 * 1000);
    // The 400 ms wait lets a second report, a reconnect or a new connection show up if one were
    // going to happen.
    EXPECT_EQ(sink.count(NET_MSG_PLAY_STATE), 1u);
    EXPECT_FALSE(sink.has(NET_MSG_MEDIA_RECONNECT));
    EXPECT_EQ(cam.server.connectionCount(), 1);
    // Exactly frames 0 to 4 arrive, because the camera cuts the connection inside frame 5.
    EXPECT_EQ(sink.videos().size(), 5u);
}

TEST_F(LiveFaults, AStreamThatCannotBeFramedWithReconnectionOffReportsAnErrorOnceAndEnds) {
    Session s(cam, sink, nullptr, 0, 1);
    ASSERT_TRUE(sink.waitVideos(3, 10000));
    auto conns = cam.server.connections();
    ASSERT_FALSE(conns.empty());
    // A header whose length no message can have: the channel cannot be trusted any further.
    std::string bad(12, '\0');
    std::memcpy(&bad[4], "VLRA", 4);
    WriteLE32(&bad[8], 2000000000u);
    ASSERT_TRUE(conns.back()->sendRaw(bad));
    // An unframeable stream ends with an error play state, not the closed state seen when the peer
    // cuts the connection.
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR, 10000));
    usleep(400 * 1000);
    EXPECT_EQ(sink.count(NET_MSG_PLAY_STATE), 1u);
    EXPECT_FALSE(sink.has(NET_MSG_MEDIA_RECONNECT));
    EXPECT_EQ(cam.server.connectionCount(), 1);
}

TEST_F(LiveFaults, ReconnectRequestStartsANewCycleOnlyWhenReconnectionIsOn) {
    {
        Session s(cam, sink, nullptr, 0, kLiveChannel);
        ASSERT_TRUE(sink.waitVideos(3, 10000));
        s.client->PostMsg(VL_MSG_RECONNECT, 0, 0);
        ASSERT_TRUE(sink.waitFor([&] { return sink.count(NET_MSG_MEDIA_READY, 4) >= 2; }, 10000));
        // The reconnect request must produce exactly one new connection, not several.
        EXPECT_TRUE(sink.waitFor([&] { return cam.server.connectionCount() == 2; }, 3000));
    }
    // Only the sink is cleared. The camera's connection count carries over, so the session below
    // is the 3rd connection and the count must stay 3 after its reconnect request.
    sink.clear();
    Session s(cam, sink, nullptr, 0, 1);
    ASSERT_TRUE(sink.waitVideos(3, 10000));
    s.client->PostMsg(VL_MSG_RECONNECT, 0, 0);
    usleep(300 * 1000);
    EXPECT_EQ(cam.server.connectionCount(), 3);
    // With reconnection off, the posted request is ignored: there is still one ready event and no
    // new connection.
    EXPECT_EQ(sink.count(NET_MSG_MEDIA_READY), 1u);
}

TEST_F(LiveFaults, PauseResumeAndSeekInLiveViewSendNothing) {
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    ASSERT_TRUE(sink.waitVideos(2, 10000));
    // Pause, resume and seek have no live-view meaning here. If they sent anything, it would
    // appear as an extra command in the list checked below.
    s.client->PausePlay();
    s.client->ResumePlay();
    s.client->Seek(50);
    EXPECT_EQ(s.client->OpenAudioAtType(11), 1);
    EXPECT_EQ(s.client->OpenAudioAtType(13), 1);
    EXPECT_EQ(s.client->CloseAudio(), 1);
    // This returns once at least four commands have reached the camera; the exact lists below then
    // reject any extra or reordered command.
    ASSERT_TRUE(cam.server.waitFor([](auto& r) { return r.size() >= 4; }, 3000));
    std::vector<int> commands;
    std::vector<uint8_t> masks;
    for (auto& r : cam.server.received()) {
        commands.push_back(r.command);
        if (r.command == MEDIA_OPEN_AUDIO) masks.push_back(uint8_t(r.payload[kMediaAudioMaskOffset]));
    }
    EXPECT_EQ(commands, (std::vector<int>{MEDIA_OPEN_LIVE, MEDIA_OPEN_AUDIO, MEDIA_OPEN_AUDIO, MEDIA_CLOSE_AUDIO}));
    // The audio mask byte read at kMediaAudioMaskOffset is expected to be 4 for type 11 and 0 for
    // type 13.
    EXPECT_EQ(masks, (std::vector<uint8_t>{4, 0}));
}

TEST(MediaConnect, FailedConnectWithAndWithoutReconnection) {
    // Both clients target loopback ports that nobody listens on, so every connect attempt fails.
    tagCtrlThreadParam p = NobodyListens();
    {
        Sink sink;
        CClient c(nullptr, &p, 0, &Sink::onMsg, &Sink::onFrame, &sink, 1);
        c.CreateSock(0);
        c.StartThread();
        ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_CONNECT, 1, 5000));
        usleep(300 * 1000);
        // With reconnection off, the failure is reported once and never retried.
        EXPECT_EQ(sink.count(NET_MSG_MEDIA_CONNECT), 1u);
        c.CloseThread();
    }
    Sink sink;
    CClient c(nullptr, &p, 0, &Sink::onMsg, &Sink::onFrame, &sink, kLiveChannel);
    c.CreateSock(0);
    c.StartThread();
    // With reconnection on, the client keeps trying until status 3 is reported. Its first connect
    // event must still carry status 1.
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_CONNECT, 3, 5000));
    EXPECT_EQ(sink.events().at(0).status, 1);
    int64_t t0 = GetTickCount();
    c.CloseThread();
    // CloseThread must return in under 2000 on GetTickCount, even while the client is in its retry
    // cycle.
    EXPECT_LT(GetTickCount() - t0, 2000);
}

TEST(MediaConnect, HttpsProbeThatCannotBeSentIsReportedAndRetriedOnlyWithReconnection) {
    // The camera's web port is the unused one, so an HTTPS probe cannot be sent, and the failure
    // is reported with status 12.
    Camera cam(false);
    for (int channel : {1, kLiveChannel}) {
        Sink sink;
        Session s(cam, sink, nullptr, 0, channel, false, true);
        ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_CONNECT, 12, 10000));
        if (channel == 1) {
            usleep(1500 * 1000);
            // Without reconnection, the 1.5 s wait must show no second report.
            EXPECT_EQ(sink.count(NET_MSG_MEDIA_CONNECT, 12), 1u);
        } else {
            ASSERT_TRUE(sink.waitFor([&] { return sink.count(NET_MSG_MEDIA_CONNECT, 12) >= 2; }, 10000));
            auto ev = sink.events();
            // Times are taken from every connect event, whatever its status. With reconnection on,
            // the first two must be at least 800 apart.
            std::vector<int64_t> at;
            for (auto& e : ev)
                if (e.id == NET_MSG_MEDIA_CONNECT) at.push_back(e.at);
            ASSERT_GE(at.size(), 2u);
            EXPECT_GE(at[1] - at[0], 800);
            EXPECT_TRUE(sink.has(NET_MSG_MEDIA_RECONNECT, 0));
            int64_t t0 = GetTickCount();
            s.client->CloseThread();
            EXPECT_LT(GetTickCount() - t0, 2000);
        }
        // In neither mode may the session reach ready without its probe.
        EXPECT_FALSE(sink.has(NET_MSG_MEDIA_READY));
    }
}

TEST(MediaConnect, CommandsBeforeTheSessionIsReadyAreNotSent) {
    tagCtrlThreadParam p{};
    Sink sink;
    CClient c(nullptr, &p, 0, &Sink::onMsg, &Sink::onFrame, &sink, 1);
    c.CreateSock(0);
    // Without StartThread the session is not ready, so each command returns 0. A negative talk
    // length returns -1 instead, so a bad argument is told apart from not being ready.
    EXPECT_EQ(c.OpenAudio(), 0);
    EXPECT_EQ(c.OpenTalk(), 0);
    unsigned char b[4] = {};
    EXPECT_EQ(c.SendTalkData(0, 0, 0, b, 4), 0);
    EXPECT_EQ(c.SendTalkData(0, 0, 0, b, -1), -1);
}

struct UrlCase {
    const char* url;
    const char* fileName;  // null: live view
    int recordType;
    // In this table, longForm is true exactly for the file names that contain a '/'.
    bool longForm;
};

TEST(MediaLocator, ParseUrlTable) {
    const UrlCase cases[] = {
        {nullptr, nullptr, 0, false},
        {"", nullptr, 0, false},
        {"1", nullptr, 0, false},
        {"1:http://192.168.1.20:88/rec.avi", "rec.avi", 1, false},
        {"0:http://192.168.1.20:88/sd/20240101/alarm_0001.avi", "sd/20240101/alarm_0001.avi", 0, true},
        {"2:127.0.0.1:88/clip.mp4", "clip.mp4", 2, false},
        {"1:http://cam:88/rec.avi", nullptr, 1, false},              // host part under 8 characters
        {"1:http://192.168.1.20:88/record", nullptr, 1, false},      // no '.'
        {"1:http://192.168.1.20:88/.hidden", nullptr, 1, false},     // '.' at the start only
        {"1:http://192.168.1.20:88", nullptr, 1, false},             // no path
        {"3:abcdefgh/x.y", "x.y", 3, false},
        {"1:http://192.168.1.20:88/a.b/c", "a.b/c", 1, true},
    };
    tagCtrlThreadParam p{};
    for (const auto& c : cases) {
        // Constructing the client is enough to parse its URL; no socket, thread or callback is
        // used.
        CClient client(c.url, &p, 0, nullptr, nullptr, nullptr, 0);
        if (c.fileName)
            EXPECT_STREQ(client.fileName(), c.fileName) << (c.url ? c.url : "(null)");
        else
            EXPECT_EQ(client.fileName(), nullptr) << (c.url ? c.url : "(null)");
        // Null, empty and one-character URLs are only checked for having no file name. Record type
        // and form are checked for the rest.
        if (c.url && std::strlen(c.url) >= 2) {
            EXPECT_EQ(client.recordType(), c.recordType) << c.url;
            EXPECT_EQ(client.longUrl(), c.longForm) << c.url;
        }
    }
}

// Frame information straight into the session's message handling: a record shorter than its
// 36 bytes, or a frame length that wraps when 36 is added in 32 bits, must not be delivered.
struct Delivered {
    std::vector<std::pair<int, std::vector<unsigned char>>> frames;
};

// The frame bytes are copied at once, so the test keeps them after ParseData returns.
void collect(int type, FRAME_HEAD* f, void* user, int) {
    auto* d = static_cast<Delivered*>(user);
    d->frames.emplace_back(type, std::vector<unsigned char>(f->frame, f->frame + f->length));
}

std::vector<char> frameMessage(int command, uint32_t declaredLen, size_t carried, bool video) {
    int total = static_cast<int>(carried);
    char* m = VlraMallocHead(command, total);
    std::vector<char> out(m, m + total);
    free(m);
    // The declared frame length is written at payload offset 8 for video and 12 for audio, and
    // only when at least 16 bytes are carried. Bytes from 36 on hold their own index, so a
    // delivered frame must start with the value 36.
    if (carried >= 16) std::memcpy(out.data() + kVlraHeadSize + (video ? 8 : 12), &declaredLen, 4);
    for (size_t i = 36; i < carried; ++i) out[kVlraHeadSize + i] = static_cast<char>(i);
    return out;
}

TEST(MediaParse, FrameInformationIsBoundedByTheMessage) {
    struct Case {
        const char* what;
        int command;
        uint32_t declared;
        size_t carried;
        bool delivered;
    };
    // Wrapping cases, traced: 0xFFFFFFDC + 36 is 2^32, which wraps to 0 and equals the 0 bytes
    // carried past 36. 0xFFFFFFE0 + 36 wraps to 4, which equals the 4 bytes carried past 36 in a
    // 40-byte message. A 32-bit sum check alone would pass both.
    const Case cases[] = {
        {"video information of 20 bytes", MEDIA_VIDEO_FRAME, 0, 20, false},
        {"audio information of 35 bytes", MEDIA_AUDIO_FRAME, 0, 35, false},
        {"video length wrapping with 36 added", MEDIA_VIDEO_FRAME, 0xFFFFFFDCu, 36, false},
        {"audio length wrapping with 36 added", MEDIA_AUDIO_FRAME, 0xFFFFFFE0u, 40, false},
        {"video length one past the message", MEDIA_VIDEO_FRAME, 11, 46, false},
        {"whole video frame", MEDIA_VIDEO_FRAME, 10, 46, true},
        {"whole audio frame", MEDIA_AUDIO_FRAME, 4, 40, true},
    };
    tagCtrlThreadParam p{};
    for (const auto& c : cases) {
        Delivered d;
        // Each case gets a fresh client, so one case's leftover state cannot affect the next.
        CClient client(nullptr, &p, 0, nullptr, &collect, &d, 1);
        auto msg = frameMessage(c.command, c.declared, c.carried, c.command == MEDIA_VIDEO_FRAME);
        client.ParseData(msg.data(), static_cast<int>(msg.size()));
        ASSERT_EQ(d.frames.size(), c.delivered ? 1u : 0u) << c.what;
        if (c.delivered) {
            EXPECT_EQ(d.frames[0].second.size(), c.carried - 36) << c.what;
            EXPECT_EQ(d.frames[0].second.front(), 36) << c.what;
        }
    }
}

std::vector<char> Message(int command, const std::string& payload) {
    int total = static_cast<int>(payload.size());
    char* m = VlraMallocHead(command, total);
    std::vector<char> out(m, m + total);
    free(m);
    if (!payload.empty()) std::memcpy(out.data() + kVlraHeadSize, payload.data(), payload.size());
    return out;
}

std::string Ints(std::initializer_list<int32_t> values, size_t size = 0) {
    // The output is at least size bytes, and each value is written little-endian at 4 * index. For
    // example Ints({0, 16}, 32) fills bytes 0 to 7 and leaves 8 to 31 zero.
    std::string out(std::max(size, values.size() * 4), '\0');
    size_t at = 0;
    for (int32_t v : values) WriteLE32(&out[at++ * 4], static_cast<uint32_t>(v));
    return out;
}

// tagPlayInfo: result, two reserved, totalFrames, durationMs, eight reserved.
std::string PlayInfo(int result, int total, int durationMs) { return Ints({result, 0, 0, total, durationMs}, 52); }

void Feed(CClient& c, const std::vector<char>& msg) { c.ParseData(msg.data(), static_cast<int>(msg.size())); }

TEST(MediaParse, PlaybackMessagesInDirectModeAreNotPostedAndTheEndIsReportedOnce) {
    // No pacing thread runs in direct mode: a camera repeating these must not fill its queue.
    tagCtrlThreadParam p{};
    Sink sink;
    // Direct mode means queue config 0 and no StartThread, so ParseData runs on the test's thread.
    CClient c("1:http://127.0.0.1:88/rec.avi", &p, 0, &Sink::onMsg, &Sink::onFrame, &sink, 2);
    auto info = Message(MEDIA_PLAYBACK_INFO, PlayInfo(0, 75, 3000));
    auto seek = Message(MEDIA_SEEK_REPLY, Ints({0, 1500}));
    for (int i = 0; i < 1000; ++i) {
        Feed(c, info);
        Feed(c, seek);
        c.PausePlay();
        c.ResumePlay();
    }
    // After 1000 rounds of info, seek, pause and resume, nothing may be waiting for a pacing
    // thread. Each info is reported once, giving 1000 opened states.
    EXPECT_EQ(c.pacingBacklog(), 0);
    EXPECT_EQ(sink.count(NET_MSG_PLAY_STATE, PLAY_STATE_OPENED), 1000u);
    auto end = Message(MEDIA_PLAYBACK_END, std::string());
    Feed(c, end);
    Feed(c, end);
    // The end message is fed twice but reported once.
    EXPECT_EQ(sink.count(NET_MSG_PLAY_STATE, PLAY_STATE_END), 1u);
}

TEST(MediaParse, OncePacingHasEndedNothingIsPostedAndTheCamerasEndIsNotReportedAgain) {
    tagCtrlThreadParam p = NobodyListens();
    Sink sink;
    CClient c("1:http://127.0.0.1:88/rec.avi", &p, kPlaybackQueueConfig, &Sink::onMsg, &Sink::onFrame, &sink, 2);
    c.CreateSock(0);
    c.StartThread();
    // Nobody listens: the network thread gives up, and the test plays the camera's part.
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_CONNECT, 1, 5000));
    // This info is fed straight into ParseData as if the camera had sent it.
    Feed(c, Message(MEDIA_PLAYBACK_INFO, PlayInfo(0, 50, 500)));  // too short: pacing ends at once
    ASSERT_TRUE(sink.waitEvent(NET_MSG_PLAY_STATE, PLAY_STATE_END, 5000));
    ASSERT_TRUE(sink.waitFor([&] { return c.pacingEnded(); }, 2000));
    auto info = Message(MEDIA_PLAYBACK_INFO, PlayInfo(0, 75, 3000));
    auto seek = Message(MEDIA_SEEK_REPLY, Ints({0, 1500}));
    for (int i = 0; i < 1000; ++i) {
        Feed(c, info);
        Feed(c, seek);
    }
    // Once pacing has ended, the 1000 later info and seek messages must queue nothing.
    EXPECT_EQ(c.pacingBacklog(), 0);
    Feed(c, Message(MEDIA_PLAYBACK_END, std::string()));
    EXPECT_EQ(sink.count(NET_MSG_PLAY_STATE, PLAY_STATE_END), 1u) << "the camera's end after pacing's own";
    c.CloseThread();
}

// A well-formed key reply to the client's public key (as the camera's first one), with another key.
std::string ForgedKeyReply(const std::string& clientKeyPayload, const char (&key)[17]) {
    // The client's key message is read as a DER length at bytes 4 to 7 and the DER key from byte
    // 12. A short payload, an impossible length or an unparsable key returns an empty string,
    // which the caller's size check then rejects.
    if (clientKeyPayload.size() < 12) return {};
    int32_t derLen = static_cast<int32_t>(ReadLE32(clientKeyPayload.data() + 4));
    if (derLen <= 0 || size_t(derLen) > clientKeyPayload.size() - 12) return {};
    RSA* pub = nullptr;
    if (CEncrypt::GetPublicKeyFromDER(reinterpret_cast<const unsigned char*>(clientKeyPayload.data() + 12), derLen,
                                      &pub) != 0)
        return {};
    // Plain layout, 32 bytes: 0 at bytes 0 to 3, 16 at bytes 4 to 7, zeros at 8 to 11, and the 16
    // key bytes at 12 to 27. The array also holds the literal's NUL, which is not copied.
    std::string plain = Ints({0, 16}, 32);
    std::memcpy(&plain[12], key, 16);
    std::string sealed(32, '\0');
    int outLen = 0;
    CEncrypt::RSA_Encode(pub, reinterpret_cast<const unsigned char*>(plain.data()), 32,
                         reinterpret_cast<unsigned char*>(&sealed[0]), outLen);
    // The key returned by GetPublicKeyFromDER is freed here with OpenSSL's RSA_free once the reply
    // is sealed.
    RSA_free(pub);
    return sealed;
}

TEST(MediaParse, AKeyReplyOnceTheSessionIsReadyIsIgnored) {
    // Other threads seal commands and talk data with the installed key without a lock; a second
    // reply must not swap it under them (nor let a camera switch keys mid-stream).
    ProbeServer probe;
    Camera cam(false);
    cam.param.webPort = probe.port();
    cam.configure([](camsim::MediaConfig& c) { c.liveFrames = H264Fixture::get().small; });
    Sink sink;
    Session s(cam, sink, nullptr, 0, kLiveChannel);
    ASSERT_TRUE(sink.waitEvent(NET_MSG_MEDIA_READY, 4, 10000));
    ASSERT_TRUE(s.client->encrypted());
    ASSERT_TRUE(sink.waitVideos(3, 10000));

    auto rx = cam.server.received();
    auto clientKey = std::find_if(rx.begin(), rx.end(), [](auto& r) { return r.command == CTRL_KEY_EXCHANGE; });
    ASSERT_NE(clientKey, rx.end());
    std::string forged = ForgedKeyReply(clientKey->payload, "0123456789abcdef");
    ASSERT_EQ(forged.size(), 32u);
    auto conns = cam.server.connections();
    ASSERT_EQ(conns.size(), 1u);
    // The forged reply goes out unsealed on the session's only connection, among the live frames.
    ASSERT_TRUE(conns[0]->sendMessage(CTRL_KEY_EXCHANGE, forged, camsim::Seal::None));
    // The frames sent after it on the same connection arrive after it has been parsed.
    size_t atForgery = cam.state->sentCount();
    // Ten videos beyond the camera's count at the forgery must arrive. A key swap would have
    // garbled or dropped them.
    ASSERT_TRUE(sink.waitVideos(atForgery + 10, 10000)) << "frames after the second reply were lost";

    // (the camera notes a frame once its send has returned: the client may have it already)
    auto got = sink.videos();
    // The camera counts a frame only after its send returns, so this waits until the count covers
    // every frame already received before comparing.
    ASSERT_TRUE(sink.waitFor([&] { return cam.state->sentCount() >= got.size(); }, 2000));
    std::vector<camsim::SentFrame> sentVideo;
    for (auto& f : cam.state->sent())
        if (f.video) sentVideo.push_back(f);
    ASSERT_LE(got.size(), sentVideo.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i].bytes == sentVideo[i].bytes) << "video frame " << i;

    // What the client seals, the camera still opens with the key they agreed on.
    s.client->OpenTalk();
    ASSERT_TRUE(sink.waitEvent(NET_MSG_TALK_OPEN, 0, 5000));
    // 200 bytes is above the 128-byte sealing threshold, so this packet is sealed with the session
    // key; the camera must still open it with the agreed key.
    std::string packet(200, '\0');
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = char(i * 7 + 3);
    EXPECT_EQ(s.client->SendTalkData(0, 0, 0, reinterpret_cast<const unsigned char*>(packet.data()), 200), 1);
    ASSERT_TRUE(sink.waitFor([&] { return !cam.state->talkPackets().empty(); }, 3000));
    EXPECT_EQ(cam.state->talkPackets(), std::vector<std::string>{packet});
}

}  // namespace
