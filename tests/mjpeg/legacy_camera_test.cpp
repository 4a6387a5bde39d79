// The legacy virtual camera against a peer that logs in for media and then stops reading while
// keeping its socket open: stopping the camera, or dropping its connections, still finishes.
#include "mjpeg_support.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

int ConnectTo(unsigned short port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa = LoopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Runs fn on a thread and waits up to timeoutMs for it; true when it finished in time.
// Whatever happens, `unblock` runs before the thread is joined.
bool FinishesWithin(const std::function<void()>& fn, int timeoutMs, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    bool inTime = Eventually([&] { return done.load(); }, timeoutMs);
    unblock();
    t.join();
    return inTime;
}

TEST(LegacyCameraStall, StopAndDropAreBoundedWhenAPeerStopsReading) {
    struct Case {
        const char* name;
        bool dropFirst;
    } cases[] = {{"stop", false}, {"drop, then stop", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camsim::LegacyCamera cam;
        cam.edit([](camsim::LegacyConfig& cfg) {
            cfg.jpegs = {std::string(20000, '\xd8')};
            cfg.fps = 100;
        });
        ASSERT_TRUE(cam.start());
        uint32_t mediaId = cam.config().mediaId;

        int ctrl = ConnectTo(cam.port());
        ASSERT_GE(ctrl, 0);
        ASSERT_TRUE(SendAll(ctrl, camsim::LegacyCamera::Message(false, OPR_VIDEO_START_REQ, std::string())));
        ASSERT_TRUE(cam.waitFor([&] { return !cam.received(false, OPR_VIDEO_START_REQ).empty(); }, 5000));
        int media = ConnectTo(cam.port(), 4096);
        ASSERT_GE(media, 0);
        ASSERT_TRUE(SendAll(media, camsim::LegacyCamera::Message(true, MJ_MEDIA_LOGIN, Le32(mediaId))));

        // Nothing is read: the camera's sender fills the buffers and then makes no progress.
        size_t last = 0;
        int still = 0;
        for (int waited = 0; waited < 20000 && still < 5; waited += 100) {
            usleep(100 * 1000);
            size_t now = cam.sent().size();
            still = now == last && now > 0 ? still + 1 : 0;
            last = now;
        }
        ASSERT_GE(still, 5) << "the camera never stalled";

        // Closing our sockets unblocks a camera that would otherwise hang, so a failure ends.
        auto release = [&] {
            if (media >= 0) close(media);
            if (ctrl >= 0) close(ctrl);
            media = ctrl = -1;
        };
        if (c.dropFirst) {
            EXPECT_TRUE(FinishesWithin([&] { cam.dropBinaryConnections(); }, 10000, release));
            EXPECT_TRUE(cam.waitFor([&] { return cam.openMedia() == 0; }, 10000));
        }
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(FinishesWithin([&] { cam.stop(); }, 10000, release));
        EXPECT_LT(SecondsSince(t0), 10.5);
        release();
    }
}

}  // namespace
