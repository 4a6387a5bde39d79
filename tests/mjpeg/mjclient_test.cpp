// The legacy media session against the virtual camera: the wait for the media id, JPEG pictures
// and IMA ADPCM sound delivered byte for byte, talk packets, reconnection with the same id, and
// frame lengths that do not fit their messages.
#include "mjpeg_support.h"

#include "support/loopback.h"

#include <kestrova/imaadpcm.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using camsim::LegacyFault;

namespace {

// The channel number sits in the low part and the added 65536 switches on reconnection; tests that
// pass plain 1 get the same channel with no reconnection, and delivered frames still report
// channel 1.
constexpr int kLiveChannel = 65536 + 1;  // channel 1, reconnection on

// A logged-in control session with video (and, if asked, sound) started, and the media id it got.
struct Streaming {
    LegacyRig rig;
    CtrlSession ctrl{&rig.param};
    // Stays 0 unless the first NET_MSG_LIVE event reports MJ_VIDEO_STARTED; the camera's answer
    // carries the id in the event's length field.
    uint32_t mediaId = 0;
    // Failures are only recorded, so construction always finishes; a test that needs the id must
    // check mediaId itself before posting it.
    explicit Streaming(bool audio = false) {
        EXPECT_TRUE(ctrl.loggedIn());
        ctrl.ctrl->VideoStartReq();
        EXPECT_TRUE(ctrl.rec.waitFor(NET_MSG_LIVE, 1, 3000));
        auto live = ctrl.rec.with(NET_MSG_LIVE);
        // The length field is read as unsigned so that the full 32-bit id survives the copy.
        if (!live.empty() && live[0].status() == MJ_VIDEO_STARTED) mediaId = static_cast<uint32_t>(live[0].length);
        if (audio) {
            ctrl.ctrl->AudioStartReq();
            // Only the arrival of the audio event is awaited; its status is not checked here.
            EXPECT_TRUE(ctrl.rec.waitFor(NET_MSG_AUDIO, 1, 3000));
        }
    }
};

// The received frames of one kind, matched in order against what the camera sent on one connection.
void ExpectIntact(const std::vector<MediaFrame>& got, const std::vector<camsim::LegacySent>& sent, bool video) {
    // Keeping only one kind lines the indices up, so the i-th received frame is compared with the
    // i-th sent frame of the same kind.
    std::vector<camsim::LegacySent> mine;
    for (auto& s : sent)
        if (s.video == video) mine.push_back(s);
    // The camera may have sent more than has arrived when this runs, so only the received prefix
    // is compared; a lost or reordered frame still shows as a mismatch at its index.
    ASSERT_GE(mine.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Fatal, so a size mismatch ends the check before the bytes are compared.
        ASSERT_EQ(got[i].bytes.size(), mine[i].bytes.size()) << i;
        // Comparing inside EXPECT_TRUE keeps a failure message down to the index instead of
        // printing both pictures.
        EXPECT_TRUE(got[i].bytes == mine[i].bytes) << "frame " << i << " differs";
        EXPECT_EQ(got[i].head.stamp, mine[i].stamp) << i;
    }
}

TEST(MJClient, NothingBeforeTheMediaId) {
    Streaming st;
    MediaSession m(&st.rig.param, kLiveChannel);
    // 400 ms with no media id posted: the session must open no connection, log in nowhere and
    // report nothing.
    usleep(400 * 1000);
    EXPECT_EQ(st.rig.cam.openMedia(), 0);
    EXPECT_TRUE(st.rig.cam.mediaLogins().empty());
    EXPECT_TRUE(m.rec.events().empty());
    // Other messages do not start it either.
    m.client->PostMsg(VL_MSG_RECONNECT, 0, 0);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, 0, 0);  // an id of 0 is no id
    usleep(200 * 1000);
    // Neither the reconnect request nor the zero id has opened a media connection.
    EXPECT_EQ(st.rig.cam.openMedia(), 0);
    EXPECT_TRUE(m.rec.events().empty());
}

TEST(MJClient, PicturesArriveIntactWithSizeChanges) {
    Streaming st;
    const auto& fx = JpegFixture::get();
    ASSERT_FALSE(fx.large.empty());
    ASSERT_FALSE(fx.small.empty());
    std::vector<std::string> mixed;
    // Four large pictures followed by four small ones: if the camera sends them in turn, any run
    // of 12 consecutive pictures contains both sizes.
    for (size_t i = 0; i < 4; ++i) mixed.push_back(fx.large[i % fx.large.size()]);
    for (size_t i = 0; i < 4; ++i) mixed.push_back(fx.small[i % fx.small.size()]);
    st.rig.cam.edit([&](camsim::LegacyConfig& c) {
        c.jpegs = mixed;
        // Both values are checked below on every frame head: the bit rate as given, and the
        // picture flag as keyFlag.
        c.bitRate = 1234567;
        c.pictureFlag = 9;
    });
    ASSERT_NE(st.mediaId, 0u);
    MediaSession m(&st.rig.param, kLiveChannel);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_MJPEG).size() >= 12; }, 8000));
    // Exactly one ready event with status 4 means one connection served all 12 pictures, with no
    // reconnection in between.
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_READY, 4), 1u);
    EXPECT_EQ(st.rig.cam.mediaLogins(), std::vector<uint32_t>{st.mediaId});

    auto frames = m.rec.frames(FRAME_TYPE_MJPEG);
    ExpectIntact(frames, st.rig.cam.sent(), true);
    bool sawLarge = false, sawSmall = false;
    for (auto& f : frames) {
        EXPECT_EQ(f.head.type, 1);
        // The frame rate is the client's constant, not a value from the camera.
        EXPECT_EQ(f.head.frameRate, kMJVideoFrameRate);
        EXPECT_EQ(f.head.length, f.bytes.size());
        EXPECT_EQ(f.head.bitRate, 1234567u);
        EXPECT_EQ(f.head.keyFlag, 9u);
        EXPECT_NE(f.head.keyFrame, 0u);
        EXPECT_EQ(f.channel, 1);
        auto size = JpegSize(f.bytes);
        // These are the two picture sizes of the fixture; both must appear for the size change to
        // have been crossed.
        sawLarge |= size == std::make_pair(320, 240);
        sawSmall |= size == std::make_pair(176, 144);
    }
    EXPECT_TRUE(sawLarge && sawSmall);
    // Sound was not started on the control session, so no audio block may appear.
    EXPECT_TRUE(m.rec.frames(FRAME_TYPE_AUDIO).empty());
}

TEST(MJClient, SoundArrivesIntact) {
    Streaming st(true);
    st.rig.cam.edit([](camsim::LegacyConfig& c) {
        // The format comes back as head.type, the value C as keyFlag and the rate as frameRate, as
        // checked in the loop below.
        c.audioFormat = 2;
        c.audioValueC = 77;
        c.audioRate = 8000;
    });
    MediaSession m(&st.rig.param, kLiveChannel);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_AUDIO).size() >= 10; }, 8000));
    auto blocks = m.rec.frames(FRAME_TYPE_AUDIO);
    ExpectIntact(blocks, st.rig.cam.sent(), false);
    std::string adpcm;
    for (auto& b : blocks) {
        EXPECT_EQ(b.head.type, 2);
        EXPECT_EQ(b.head.frameRate, 8000u);
        EXPECT_EQ(b.head.keyFlag, 77u);
        // Each block holds 160 bytes of ADPCM, that is 320 samples.
        EXPECT_EQ(b.head.length, 160u);
        adpcm += b.bytes;
    }
    // Decoded, the sound is the camera's 440 Hz tone: one zero crossing every ~9 samples.
    std::vector<int16_t> pcm(adpcm.size() * 2);
    ima_adpcm_state dec;
    ima_adpcm_init(&dec, 0, 0);
    ima_adpcm_decode(&dec, adpcm.data(), static_cast<int>(adpcm.size()), reinterpret_cast<char*>(pcm.data()));
    int crossings = 0;
    // The first 400 samples, 50 ms at 8000 Hz, where decoding starts from the initial state, are
    // left out; each sign change between neighbours counts as one crossing.
    for (size_t i = 400; i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    // A full cycle has two crossings. With 10 blocks: 1600 bytes give 3200 samples and 2800
    // counted samples span 0.35 s; a 440 Hz tone crosses about 308 times there, and 308 / 2 / 0.35
    // = 440.
    double hz = crossings / 2.0 / ((pcm.size() - 400) / 8000.0);
    EXPECT_NEAR(hz, 440, 30);
}

TEST(MJClient, TalkPackets) {
    Streaming st;
    // Talk must be started on the control session before the media session sends talk data.
    st.ctrl.ctrl->TalkStartReq();
    ASSERT_TRUE(st.ctrl.rec.waitFor(NET_MSG_TALK, 1, 3000));
    EXPECT_EQ(st.ctrl.rec.with(NET_MSG_TALK)[0].status(), MJ_TALK_STARTED);
    MediaSession m(&st.rig.param, kLiveChannel);
    // Not connected yet: refused, nothing sent.
    unsigned char block[kMJTalkMaxData];
    // Each byte differs from its neighbours, so a shifted or wrongly cut slice shows in the
    // comparison.
    for (int i = 0; i < kMJTalkMaxData; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(m.client->SendTalkData(0, 1, 0, block, 160), -1);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_MEDIA_READY) > 0; }, 5000));

    // Taken before sending; the seconds field of each packet must lie within 5 s of it.
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // 1 means the packet went out; the refused calls below return -1 and must reach the camera as
    // nothing, which the size check of 2 confirms.
    EXPECT_EQ(m.client->SendTalkData(12345, 25, 0, block, 160), 1);
    EXPECT_EQ(m.client->SendTalkData(12345, 26, 0, block + 100, 40), 1);
    // 161 bytes is one more than the 160 accepted; a null data pointer is refused the same way.
    EXPECT_EQ(m.client->SendTalkData(12345, 27, 0, block, 161), -1);
    EXPECT_EQ(m.client->SendTalkData(12345, 27, 0, nullptr, 10), -1);
    ASSERT_TRUE(st.rig.cam.waitFor([&] { return st.rig.cam.talk().size() >= 2; }, 3000));
    // The extra 100 ms gives a wrongly sent third packet time to show.
    usleep(100 * 1000);
    auto t = st.rig.cam.talk();
    ASSERT_EQ(t.size(), 2u);
    // Sequence numbers 25 and 26 come out as 1000 and 1040 ms, 40 ms apart.
    EXPECT_EQ(t[0].timeMs, 1000u);
    EXPECT_EQ(t[0].zero, 0u);
    EXPECT_NEAR(static_cast<double>(t[0].seconds), static_cast<double>(now), 5);
    EXPECT_EQ(t[0].byte, 0);
    EXPECT_EQ(t[0].length, 160u);
    EXPECT_EQ(t[0].data, std::string(reinterpret_cast<char*>(block), 160));
    // The payload size is the same fixed value for the 160-byte and the 40-byte packet.
    EXPECT_EQ(t[0].payloadSize, static_cast<size_t>(kMJTalkPayload));
    EXPECT_EQ(t[1].timeMs, 1040u);
    EXPECT_EQ(t[1].length, 40u);
    EXPECT_EQ(t[1].data, std::string(reinterpret_cast<char*>(block + 100), 40));
    EXPECT_EQ(t[1].payloadSize, static_cast<size_t>(kMJTalkPayload));
    // Every talk message is 200 bytes on the wire.
    for (auto& msg : st.rig.cam.received(true, MJ_MEDIA_TALK)) EXPECT_EQ(msg.payload.size() + kMJHeadSize, 200u);
    // The reused message keeps nothing of the longer packet before it.
    auto raw = st.rig.cam.received(true, MJ_MEDIA_TALK);
    ASSERT_EQ(raw.size(), 2u);
    // After the 40 data bytes at kMJAudioDataOffset, the remaining 160 - 40 = 120 bytes must be
    // zero, not the tail of the first 160-byte packet.
    EXPECT_EQ(raw[1].payload.substr(kMJAudioDataOffset + 40), std::string(120, '\0'));

    // Ending talk goes out on the control connection; the wait confirms OPR_TALK_END reached the
    // camera.
    st.ctrl.ctrl->TalkEnd();
    ASSERT_TRUE(st.rig.cam.waitFor([&] { return !st.rig.cam.received(false, OPR_TALK_END).empty(); }, 3000));
}

TEST(MJClient, LostConnectionReconnectsWithTheSameId) {
    Streaming st;
    // The camera closes every media connection after three pictures.
    st.rig.cam.edit([](camsim::LegacyConfig& c) {
        c.mediaFault = LegacyFault::CloseAfter;
        c.faultAfter = 3;
    });
    MediaSession m(&st.rig.param, kLiveChannel);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    // At least three ready events with status 4: the first connection and at least two after
    // losses.
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_MEDIA_READY, 4) >= 3; }, 8000));
    // Clearing the fault lets the stream settle so the frame count can grow at the end.
    st.rig.cam.edit([](camsim::LegacyConfig& c) { c.mediaFault = LegacyFault::None; });
    ASSERT_TRUE(Eventually([&] { return st.rig.cam.mediaLogins().size() >= 3; }, 3000));
    auto logins = st.rig.cam.mediaLogins();
    ASSERT_GE(logins.size(), 3u);
    // Every login, first or after a loss, used the id from the control session.
    for (uint32_t id : logins) EXPECT_EQ(id, st.mediaId);
    // Each loss: the reconnection is reported, then the new login.
    auto ev = m.rec.events();
    int reconnects = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].id != NET_MSG_MEDIA_RECONNECT) continue;
        ++reconnects;
        EXPECT_EQ(ev[i].status, 0);
        // A reconnect event as the last event would mean the new login never came.
        ASSERT_LT(i + 1, ev.size());
        EXPECT_EQ(ev[i + 1].id, NET_MSG_MEDIA_READY);
    }
    EXPECT_GE(reconnects, 2);
    // NET_MSG_MEDIA_CONNECT is the report of a failed connect (see ConnectFailures); a closed
    // connection must not raise it.
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_CONNECT), 0u);
    // The control connection was never touched: the id alone carries the stream.
    EXPECT_EQ(st.ctrl.rec.with(NET_MSG_VERIFY).size(), 1u);
    size_t before = m.rec.frames(FRAME_TYPE_MJPEG).size();
    // After the fault is cleared pictures keep arriving on the last connection.
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_MJPEG).size() > before + 5; }, 5000));
}

TEST(MJClient, ReconnectRequestAndNewId) {
    Streaming st;
    MediaSession m(&st.rig.param, kLiveChannel);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_MEDIA_READY) >= 1; }, 5000));
    // On the reconnecting channel this forces a new connection, and the second login carries the
    // id already held.
    m.client->PostMsg(VL_MSG_RECONNECT, 0, 0);
    ASSERT_TRUE(Eventually([&] { return st.rig.cam.mediaLogins().size() >= 2; }, 5000));
    EXPECT_EQ(st.rig.cam.mediaLogins()[1], st.mediaId);
    // The camera hands out another id; the session logs in with it on the open connection.
    st.rig.cam.edit([](camsim::LegacyConfig& c) { c.mediaId = 0x600d; });
    m.client->PostMsg(MJ_MSG_MEDIA_ID, 0x600d, 0);
    ASSERT_TRUE(Eventually([&] { return st.rig.cam.mediaLogins().size() >= 3; }, 5000));
    EXPECT_EQ(st.rig.cam.mediaLogins()[2], 0x600du);
    EXPECT_EQ(m.client->mediaId(), 0x600du);
}

// Channel 1 lacks the reconnection bit, so a lost connection ends the session with one error state
// and no second login.
TEST(MJClient, WithoutReconnectionALossEndsTheSession) {
    Streaming st;
    MediaSession m(&st.rig.param, 1);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_MEDIA_READY) >= 1; }, 5000));
    // A reconnect request means nothing here: no login with the request's argument.
    m.client->PostMsg(VL_MSG_RECONNECT, 0, 0);
    usleep(200 * 1000);
    EXPECT_EQ(st.rig.cam.mediaLogins(), std::vector<uint32_t>{st.mediaId});
    st.rig.cam.dropBinaryConnections();
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_PLAY_STATE, PLAY_STATE_ERROR) == 1; }, 5000));
    // Extra wait so that a late second login or reconnect event would be caught.
    usleep(300 * 1000);
    EXPECT_EQ(st.rig.cam.mediaLogins().size(), 1u);
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_RECONNECT), 0u);
}

TEST(MJClient, ConnectFailures) {
    // Nothing listens on this port, so every connect attempt fails at once.
    tagCtrlThreadParam p = LegacyParam(ClosedTcpPort(), "admin", "secret");
    {
        MediaSession once(&p, 1);
        once.client->PostMsg(MJ_MSG_MEDIA_ID, 5, 0);
        ASSERT_TRUE(Eventually([&] { return once.rec.count(NET_MSG_MEDIA_CONNECT) >= 1; }, 5000));
        usleep(300 * 1000);
        // Without reconnection one failed connect gives exactly one event, status 1, and nothing
        // more.
        EXPECT_EQ(once.rec.count(NET_MSG_MEDIA_CONNECT, 1), 1u);
        EXPECT_EQ(once.rec.events().size(), 1u);
    }
    MediaSession retrying(&p, kLiveChannel);
    retrying.client->PostMsg(MJ_MSG_MEDIA_ID, 5, 0);
    // With reconnection the session keeps trying; later failures report status 3, while the first
    // event reports status 1 with argument 1.
    ASSERT_TRUE(Eventually([&] { return retrying.rec.count(NET_MSG_MEDIA_CONNECT, 3) >= 2; }, 5000));
    auto ev = retrying.rec.events();
    EXPECT_EQ(ev[0].status, 1);
    EXPECT_EQ(ev[0].arg, 1);
    auto t0 = std::chrono::steady_clock::now();
    // Closing must not wait out the pause between connect attempts.
    retrying.client->CloseThread();
    EXPECT_LT(SecondsSince(t0), 1.0);
}

TEST(MJClient, HostileFramesFromTheCamera) {
    Streaming st;
    st.rig.cam.edit([](camsim::LegacyConfig& c) {
        // From the third message on, the camera writes a picture length larger than its message.
        c.mediaFault = LegacyFault::WrongLength;
        c.faultAfter = 2;
    });
    MediaSession m(&st.rig.param, kLiveChannel);
    m.client->PostMsg(MJ_MSG_MEDIA_ID, st.mediaId, 0);
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_MJPEG).size() >= 6; }, 8000));
    // The picture that claimed more than its message is dropped; the stream goes on around it.
    auto frames = m.rec.frames(FRAME_TYPE_MJPEG);
    ExpectIntact(frames, st.rig.cam.sent(), true);
    // A bad length inside a well-framed message drops only that picture, not the connection.
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_RECONNECT), 0u);

    // Noise before every message: resynchronised, still byte for byte.
    st.rig.cam.edit([](camsim::LegacyConfig& c) { c.mediaFault = LegacyFault::Garbage; });
    size_t before = frames.size();
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_MJPEG).size() >= before + 5; }, 5000));
    ExpectIntact(m.rec.frames(FRAME_TYPE_MJPEG), st.rig.cam.sent(), true);

    // A length field no message can have: the stream cannot be framed, so the session reconnects.
    st.rig.cam.edit([](camsim::LegacyConfig& c) { c.mediaFault = LegacyFault::None; });
    std::string head = camsim::LegacyCamera::Message(true, MJ_MEDIA_VIDEO, std::string());
    // Offset 15 is the message length field of the header built by Message; the value is one no
    // message can have.
    WriteLE32(&head[15], 0xFFFFFFF0u);
    st.rig.cam.sendMediaRaw(head + std::string(64, 'x'));
    // A second ready event with status 4 means a new connection was opened after the bad header.
    ASSERT_TRUE(Eventually([&] { return m.rec.count(NET_MSG_MEDIA_READY, 4) >= 2; }, 5000));
    // Exactly one reconnect event with status 0, and the new login still uses the same id.
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_RECONNECT, 0), 1u);
    EXPECT_EQ(st.rig.cam.mediaLogins().back(), st.mediaId);
}

TEST(MJClientParse, FrameLengthsBoundedByTheMessage) {
    MediaRecorder rec;
    tagCtrlThreadParam p{};
    // No socket and a zeroed parameter record: ParseData is fed directly, with channel 3 reported
    // on every frame.
    CMJClient c(nullptr, &p, 0, &MediaRecorder::OnMsg, &MediaRecorder::OnFrame, &rec, 3);
    c.setFrameUser(&rec);
    // Video payload: two 32-bit values, one byte, the claimed picture length, then the picture; 4
    // + 4 + 1 + 4 = 13 header bytes.
    auto video = [](uint32_t claimed, const std::string& jpeg) {
        return camsim::LegacyCamera::Message(true, MJ_MEDIA_VIDEO,
                                             Le32(1) + Le32(2) + std::string(1, '\3') + Le32(claimed) + jpeg);
    };
    // Audio payload: three 32-bit values, one byte, the claimed length, then the data; 17 header
    // bytes. The byte becomes head.type, the second value keyFlag and the third frameRate, as
    // checked below.
    auto audio = [](uint32_t claimed, const std::string& data) {
        return camsim::LegacyCamera::Message(
            true, MJ_MEDIA_AUDIO, Le32(1) + Le32(2) + Le32(3) + std::string(1, '\4') + Le32(claimed) + data);
    };
    // Each row is one message; a claimed length above the bytes present drops the frame, a shorter
    // one delivers only the claimed bytes. "video_header_cut" has 12 of 13 header bytes and
    // "audio_header_cut" 16 of 17.
    struct Row {
        const char* name;
        std::string msg;
        int type;           // 0: nothing delivered
        size_t length;
    } rows[] = {
        {"video_fits", video(5, "JFIFx"), FRAME_TYPE_MJPEG, 5},
        {"video_padding_after", video(3, "JFIFx"), FRAME_TYPE_MJPEG, 3},
        {"video_one_too_many", video(6, "JFIFx"), 0, 0},
        {"video_huge", video(0xFFFFFFFFu, "JFIFx"), 0, 0},
        {"video_header_cut", camsim::LegacyCamera::Message(true, MJ_MEDIA_VIDEO, std::string(12, '\0')), 0, 0},
        {"video_empty_picture", video(0, ""), FRAME_TYPE_MJPEG, 0},
        {"audio_fits", audio(4, "abcd"), FRAME_TYPE_AUDIO, 4},
        {"audio_too_long", audio(5, "abcd"), 0, 0},
        {"audio_header_cut", camsim::LegacyCamera::Message(true, MJ_MEDIA_AUDIO, std::string(16, '\0')), 0, 0},
        {"other_code", camsim::LegacyCamera::Message(true, 9, std::string(40, 'x')), 0, 0},
    };
    for (auto& r : rows) {
        // Frames from the previous row are cleared so each row is judged alone.
        rec.clear();
        // One byte of the next header follows, as on a live stream.
        ASSERT_EQ(c.ParseData(r.msg.data(), static_cast<int>(r.msg.size())), 0) << r.name;
        auto v = rec.frames(FRAME_TYPE_MJPEG), a = rec.frames(FRAME_TYPE_AUDIO);
        if (r.type == 0) {
            EXPECT_TRUE(v.empty() && a.empty()) << r.name;
            continue;
        }
        auto& got = r.type == FRAME_TYPE_MJPEG ? v : a;
        ASSERT_EQ(got.size(), 1u) << r.name;
        EXPECT_EQ(got[0].head.length, r.length) << r.name;
        EXPECT_EQ(got[0].channel, 3) << r.name;
        if (r.type == FRAME_TYPE_AUDIO) {
            EXPECT_EQ(got[0].head.type, 4);
            EXPECT_EQ(got[0].head.keyFlag, 2u);
            EXPECT_EQ(got[0].head.frameRate, 3u);
        }
    }
    // No row, good or bad, raises a message event: a refused frame is dropped silently.
    EXPECT_TRUE(rec.events().empty());
}

TEST(MJClientParse, NoFrameCallbackNothingDelivered) {
    MediaRecorder rec;
    tagCtrlThreadParam p{};
    // No frame callback: the picture is parsed but there is nowhere to deliver it, and ParseData
    // still returns 0.
    CMJClient c(nullptr, &p, 0, &MediaRecorder::OnMsg, nullptr, &rec, 0);
    std::string m = camsim::LegacyCamera::Message(true, MJ_MEDIA_VIDEO, Le32(1) + Le32(2) + "\3" + Le32(2) + "ab");
    EXPECT_EQ(c.ParseData(m.data(), static_cast<int>(m.size())), 0);
    EXPECT_TRUE(rec.frames(FRAME_TYPE_MJPEG).empty());
}

}  // namespace
