// The media id handed to the legacy media session by a poster that is slow to finish: every lock
// the posting thread takes is delayed (pthread_mutex_lock is wrapped for this program only), so
// the session's network thread runs while the post is half done.
#include "mjpeg_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t*);

namespace {
thread_local bool tSlowLocks = false;
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    if (tSlowLocks) usleep(300 * 1000);
    return __real_pthread_mutex_lock(m);
}

namespace {

TEST(MJClientPost, ASlowPostOfTheMediaIdLogsInOnce) {
    LegacyRig rig;
    CtrlSession ctrl(&rig.param);
    ASSERT_TRUE(ctrl.loggedIn());
    ctrl.ctrl->VideoStartReq();
    ASSERT_TRUE(ctrl.rec.waitFor(NET_MSG_LIVE, 1, 3000));
    auto live = ctrl.rec.with(NET_MSG_LIVE);
    ASSERT_EQ(live[0].status(), MJ_VIDEO_STARTED);
    uint32_t mediaId = static_cast<uint32_t>(live[0].length);
    ASSERT_NE(mediaId, 0u);

    MediaSession m(&rig.param, 65536 + 1);
    usleep(100 * 1000);  // the network thread is waiting for the id
    tSlowLocks = true;
    m.client->PostMsg(MJ_MSG_MEDIA_ID, mediaId, 0);
    tSlowLocks = false;
    ASSERT_TRUE(Eventually([&] { return m.rec.frames(FRAME_TYPE_MJPEG).size() >= 3; }, 8000));
    usleep(300 * 1000);  // room for a second login, were there one
    EXPECT_EQ(m.rec.count(NET_MSG_MEDIA_READY, 4), 1u);
    EXPECT_EQ(rig.cam.mediaLogins(), std::vector<uint32_t>{mediaId});
    EXPECT_EQ(m.client->mediaId(), mediaId);
}

}  // namespace
