// Thread creation failing: the object must go straight to "ended" so that a stop never waits.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {
std::atomic<bool> gFailCreate{false};
}

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (gFailCreate) return EAGAIN;
    return __real_pthread_create(t, a, fn, arg);
}

namespace {

void* neverRuns(void*) {
    ADD_FAILURE() << "the thread function ran although creation failed";
    return nullptr;
}

TEST(ThreadCreation, WaitingOnAFailedCreationReturnsAtOnce) {
    gFailCreate = true;
    CVLThread t;
    t.createThread(&neverRuns, nullptr, nullptr);
    gFailCreate = false;
    EXPECT_TRUE(t.ended());
    EXPECT_EQ(t.waitForSingleObject(5000), 0);

    gFailCreate = true;
    VL_THREAD h = vl_createThread(&neverRuns, nullptr);
    gFailCreate = false;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vl_waitForSingleObject(h, 5000), 0);
    EXPECT_EQ(vl_QuitThread(h, 0), 1);
}

}  // namespace
