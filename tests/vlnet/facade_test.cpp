// The flat interface over the sessions, against the virtual camera: every type number, calls on
// the wrong types doing nothing, closes, and the HTTPS flag by type.
#include <kestrova/vlnet.h>

#include "Camera.h"
#include "legacy/LegacyCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Collects the ids passed to the control and media callbacks through the user pointer. The mutex
// guards the list because waitFor polls it from the test thread while the callbacks append to it.
struct Events {
    std::mutex lock;
    std::vector<int> ids;
    // The control and media callbacks record only the id and ignore the other arguments. Frame
    // callbacks are dropped, so these tests see events but not pictures.
    static void control(int id, void*, void* user, int) { static_cast<Events*>(user)->add(id); }
    static void media(int id, void*, void* user, int) { static_cast<Events*>(user)->add(id); }
    static void frame(int, FRAME_HEAD*, void*, int) {}
    void add(int id) {
        std::lock_guard<std::mutex> g(lock);
        ids.push_back(id);
    }
    bool has(int id) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Polls every 10 ms until the id has been recorded at least once. It returns false when the
    // deadline passes, which is 10 s by default.
    bool waitFor(int id, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!has(id)) {
            if (std::chrono::steady_clock::now() > end) return false;
            usleep(10000);
        }
        return true;
    }
};

std::vector<std::string> someFrames() {
    // Two tiny access units are enough for the stream to be granted; their bytes do not matter here.
    return {std::string("\0\0\0\1\x67\x42\0\x1e", 8) + std::string("\0\0\0\1\x65\x88", 6), std::string("\0\0\0\1\x41\x9a", 6)};
}

class Facade : public ::testing::Test {
protected:
    // Each test gets a fresh virtual camera with binary mode, HTTPS and two live access units. The
    // connection parameters point at whatever device and HTTP ports that camera reports.
    void SetUp() override {
        camsim::CameraOptions o;
        o.binary = true;
        o.https = true;
        o.media.liveFrames = someFrames();
        cam = std::make_unique<camsim::VirtualCamera>(o);
        ASSERT_TRUE(cam->Start());
        // Zeroing the whole struct first leaves every field not set below at 0, including
        // accessMode.
        std::memset(&param, 0, sizeof param);
        std::strcpy(param.ip, "127.0.0.1");
        std::strcpy(param.userName, "admin");
        param.port = cam->device().port();
        param.webPort = cam->web().httpPort();
    }
    std::unique_ptr<camsim::VirtualCamera> cam;
    tagCtrlThreadParam param;
};

// Unknown type numbers return a null handle for both kinds of open. 256 is refused by each, so
// device and road numbering are checked separately.
TEST_F(Facade, UnknownTypesOpenNothing) {
    for (int type : {0, 5, 256, -1})
        EXPECT_EQ(vl_open_device(type, nullptr, &param, 0, 1, 258, nullptr, nullptr, nullptr, 0), nullptr) << type;
    for (int type : {0, 256, 258, 261})
        EXPECT_EQ(vl_open_ctrl_road(type, &param, nullptr, nullptr, 0), nullptr) << type;
}

// VL_DEVICE_NONE still yields a non-null handle. Media calls on it return 0 or do nothing, but
// vl_post_media_msg returns the handle's own type number where a null handle gets 0.
TEST_F(Facade, TypeTwoIsAHandleWithoutASessionAndEveryCallOnItDoesNothing) {
    VL_DEVICE d = vl_open_device(VL_DEVICE_NONE, nullptr, &param, 0, 1, 258, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vl_start_media(d, 2), 0);
    vl_stop_media(d, 3);
    unsigned char talk[16] = {};
    EXPECT_EQ(vl_send_talk_data(d, 0, 0, 0, 16, talk), 0);
    EXPECT_EQ(vl_post_media_msg(d, 1002, 0, 0), VL_DEVICE_NONE);
    vl_pause_media(d);
    vl_resume_media(d);
    vl_seek_record(d, 50);
    vl_get_image();
    vl_close_device(d);
    // Null handles are refused quietly.
    EXPECT_EQ(vl_start_media(nullptr, 2), 0);
    EXPECT_EQ(vl_post_media_msg(nullptr, 1002, 0, 0), 0);
    EXPECT_EQ(vl_send_talk_data(nullptr, 0, 0, 0, 16, talk), 0);
    vl_close_device(nullptr);
    vl_close_ctrl_road(nullptr);
    vl_post_ctrl_road_msg(nullptr, 12, 0, 0);
    // No connection ever reached the camera's device port, so none of the calls above opened a
    // session.
    EXPECT_EQ(cam->device().connectionCount(), 0);
}

// Each kind of handle is passed to the other family's calls. Posting a media message to a road
// returns the road's type number, as it does for the sessionless device.
TEST_F(Facade, MediaCallsOnARoadHandleAndRoadCallsOnADeviceDoNothing) {
    Events ev;
    VL_ROAD road = vl_open_ctrl_road(VL_ROAD_H264_TCP, &param, &Events::control, &ev, 0);
    // Waiting for NET_MSG_INIT_INFO makes sure the road's session is up before the wrong-family
    // calls are made on it.
    ASSERT_TRUE(ev.waitFor(NET_MSG_INIT_INFO));
    EXPECT_EQ(vl_start_media(road, 2), 0);
    EXPECT_EQ(vl_post_media_msg(road, 1002, 0, 0), VL_ROAD_H264_TCP);
    VL_DEVICE none = vl_open_device(VL_DEVICE_NONE, nullptr, &param, 0, 1, 258, nullptr, nullptr, nullptr, 0);
    vl_post_ctrl_road_msg(none, 12, 0, 0);
    vl_close_device(none);
    vl_close_ctrl_road(road);
}

// Runs once per transport. Clearing the camera's received list at the start keeps one transport's
// commands out of the other's count.
TEST_F(Facade, LiveDevicesOverTcpAndUdtAndTheKindsEachServes) {
    for (int type : {VL_DEVICE_H264_TCP, VL_DEVICE_H264_UDT}) {
        Events ev;
        cam->device().clearReceived();
        VL_DEVICE d = vl_open_device(type, nullptr, &param, 0, 65536 + 1, 258, &Events::media, &Events::frame, &ev, 0);
        ASSERT_NE(d, nullptr);
        // Kinds are started only after the live event shows the device session is streaming.
        ASSERT_TRUE(ev.waitFor(NET_MSG_LIVE)) << type;
        // Kind 9 is a sound format only a TCP device asks for.
        vl_start_media(d, 9);
        vl_start_media(d, 2);
        // This waits for the first command 2. The extra 200 ms then gives a second one time to
        // arrive before counting: TCP should send command 2 for both kinds 9 and 2, UDT only for
        // kind 2.
        ASSERT_TRUE(cam->device().waitFor(
            [](const std::vector<camsim::Received>& r) {
                return std::count_if(r.begin(), r.end(), [](auto& m) { return m.command == 2; }) >= 1;
            },
            5000));
        usleep(200 * 1000);
        auto got = cam->device().received();
        int audioOpens = int(std::count_if(got.begin(), got.end(), [](auto& m) { return m.command == 2; }));
        EXPECT_EQ(audioOpens, type == VL_DEVICE_H264_TCP ? 2 : 1) << type;
        vl_close_device(d);
    }
}

// The probe's transport depends on the road type as well as the flag. A UDT road asked for HTTPS
// still probes in plain HTTP, and only a TCP road with the flag set uses TLS.
TEST_F(Facade, RoadTypeFixesTheProbesTransport) {
    struct Case {
        int type;
        int https;
        bool probedOverTls;
    };
    const Case cases[] = {{VL_ROAD_H264_TCP, 0, false}, {VL_ROAD_H264_UDT, 1, false}, {VL_ROAD_H264_TCP, 1, true}};
    for (const Case& c : cases) {
        tagCtrlThreadParam p = param;
        // Only the TLS case is pointed at the HTTPS listener, so the plain probes still go to the
        // plain HTTP port.
        if (c.probedOverTls) p.webPort = cam->web().httpsPort();
        // The request count taken before opening makes reqs[before] the first request this road
        // sent, which must be the getSWFlag probe.
        size_t before = cam->web().requests().size();
        Events ev;
        VL_ROAD road = vl_open_ctrl_road(c.type, &p, &Events::control, &ev, c.https);
        ASSERT_NE(road, nullptr);
        ASSERT_TRUE(cam->web().waitForRequests(before + 1, 10000));
        auto reqs = cam->web().requests();
        EXPECT_EQ(reqs[before].param("cmd"), "getSWFlag");
        EXPECT_EQ(reqs[before].tls, c.probedOverTls) << c.type << " https=" << c.https;
        EXPECT_TRUE(ev.waitFor(NET_MSG_INIT_INFO)) << c.type;
        vl_close_ctrl_road(road);
    }
}

// Unlike roads, live devices of both transports follow the HTTPS flag: a TLS probe exactly when
// https is 1.
TEST_F(Facade, LiveDevicesOfBothTransportsProbeOverTlsWhenAsked) {
    struct Case {
        int type;
        int https;
    };
    const Case cases[] = {{VL_DEVICE_H264_TCP, 0}, {VL_DEVICE_H264_TCP, 1}, {VL_DEVICE_H264_UDT, 0}, {VL_DEVICE_H264_UDT, 1}};
    for (const Case& c : cases) {
        tagCtrlThreadParam p = param;
        if (c.https) p.webPort = cam->web().httpsPort();
        size_t before = cam->web().requests().size();
        Events ev;
        VL_DEVICE d = vl_open_device(c.type, nullptr, &p, 0, 65536 + 1, 258, &Events::media, &Events::frame, &ev, c.https);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(cam->web().waitForRequests(before + 1, 10000)) << c.type << " https=" << c.https;
        auto reqs = cam->web().requests();
        EXPECT_EQ(reqs[before].param("cmd"), "getSWFlag");
        EXPECT_EQ(reqs[before].tls, c.https != 0) << c.type << " https=" << c.https;
        EXPECT_TRUE(ev.waitFor(NET_MSG_LIVE)) << c.type << " https=" << c.https;
        vl_close_device(d);
    }
}

// Message 23 carries a path pointer cast into the first integer argument. Afterwards the camera
// must see nothing but keepalives.
TEST_F(Facade, AnUploadPathPostedToARoadIsStoredWithoutSendingAnything) {
    Events ev;
    VL_ROAD road = vl_open_ctrl_road(VL_ROAD_H264_UDT, &param, &Events::control, &ev, 0);
    ASSERT_TRUE(ev.waitFor(NET_MSG_INIT_INFO));
    // The first pause lets start-up traffic settle so that it is counted in before and not treated
    // as a reaction to the post.
    usleep(300 * 1000);
    size_t before = cam->device().received().size();
    const char* path = "/tmp/firmware.bin";
    vl_post_ctrl_road_msg(road, 23, reinterpret_cast<int64_t>(path), 0);
    usleep(300 * 1000);
    auto got = cam->device().received();
    for (size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i].command, CTRL_KEEPALIVE);
    vl_close_ctrl_road(road);
}

}  // namespace

namespace {

// The legacy family through the same interface: road 257 starts the video, device 1 streams it
// with the media id the road was given.
struct LegacyEvents {
    // Records each control event's id with its length argument. In the legacy flow the length of
    // the NET_MSG_LIVE event carries the media id.
    std::mutex lock;
    std::vector<std::pair<int, int>> control;  // id, length
    std::atomic<int> pictures{0};
    static void onControl(int id, void*, void* user, int length) {
        auto* e = static_cast<LegacyEvents*>(user);
        std::lock_guard<std::mutex> g(e->lock);
        e->control.push_back({id, length});
    }
    static void onMedia(int, void*, void*, int) {}
    static void onFrame(int type, FRAME_HEAD* f, void* user, int) {
        // Only MJPEG frames with a non-null head and more than 2 bytes count as pictures.
        if (type == FRAME_TYPE_MJPEG && f && f->length > 2) ++static_cast<LegacyEvents*>(user)->pictures;
    }
    // Returns the length of the first event with this id, or -1 if it has not arrived.
    int lengthOf(int id) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : control)
            if (c.first == id) return c.second;
        return -1;
    }
    // Polls up to 1000 times at 10 ms, about 10 s.
    bool waitFor(int id) {
        for (int i = 0; i < 1000; ++i) {
            if (lengthOf(id) >= 0) return true;
            usleep(10000);
        }
        return false;
    }
};

// Both the device port and the web port are set to the legacy camera's single port, with access
// mode 2 and the HTTPS flag set on the road.
TEST(FacadeLegacy, RoadStartsTheVideoAndTheDeviceStreamsIt) {
    camsim::LegacyCamera cam;
    // The session passes pictures on as they come; their bytes need not decode here.
    cam.edit([](camsim::LegacyConfig& c) { c.jpegs = {"\xff\xd8picture one\xff\xd9", "\xff\xd8picture two\xff\xd9"}; });
    ASSERT_TRUE(cam.start());
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    std::strcpy(p.userName, "admin");
    p.port = cam.port();
    p.webPort = cam.port();
    p.accessMode = 2;
    LegacyEvents ev;
    VL_ROAD road = vl_open_ctrl_road(VL_ROAD_MJPEG, &p, &LegacyEvents::onControl, &ev, 1);
    ASSERT_NE(road, nullptr);
    ASSERT_TRUE(ev.waitFor(NET_MSG_LOGIN));
    // Message 1 with zero arguments is what starts the video. The live event that follows reports
    // the media id, which must be positive.
    vl_post_ctrl_road_msg(road, 1, 0, 0);
    ASSERT_TRUE(ev.waitFor(NET_MSG_LIVE));
    int mediaId = ev.lengthOf(NET_MSG_LIVE);
    ASSERT_GT(mediaId, 0);
    VL_DEVICE dev = vl_open_device(VL_DEVICE_MJPEG, nullptr, &p, 0, 1, 258, &LegacyEvents::onMedia,
                                   &LegacyEvents::onFrame, &ev, 0);
    ASSERT_NE(dev, nullptr);
    // The device is bound to the road's stream by posting message 15 with the media id, and that
    // post returns 1.
    EXPECT_EQ(vl_post_media_msg(dev, 15, mediaId, 0), 1);
    // Waits up to about 10 s for three pictures, more than the two configured.
    for (int i = 0; i < 1000 && ev.pictures < 3; ++i) usleep(10000);
    EXPECT_GE(ev.pictures.load(), 3);
    // H.264-only calls on a legacy device do nothing.
    EXPECT_EQ(vl_start_media(dev, 2), 0);
    vl_seek_record(dev, 10);
    vl_close_device(dev);
    // Repeats the message that started the video, now with the last argument 1, before the road is
    // closed.
    vl_post_ctrl_road_msg(road, 1, 0, 1);
    vl_close_ctrl_road(road);
}

}  // namespace
