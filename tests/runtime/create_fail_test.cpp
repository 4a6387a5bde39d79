// Thread creation under a wrapped pthread_create: creation that fails on request, and a creator
// that is slow to come back, so the worker runs (and may end) before createThread returns.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {
std::atomic<bool> gFailCreate{false};
std::atomic<bool> gAwaitWorker{false};  // hold the creator until the worker says it is done
std::atomic<bool> gWorkerDone{false};
}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (gFailCreate) return EAGAIN;
    int rc = __real_pthread_create(t, a, fn, arg);
    if (rc == 0 && gAwaitWorker) {
        for (int waited = 0; !gWorkerDone && waited < 10000; ++waited) usleep(1000);
    }
    return rc;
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
    EXPECT_EQ(t.threadState(), 0);
    EXPECT_EQ(t.handle(), pthread_t{});
    EXPECT_EQ(t.waitForSingleObject(5000), 0);

    gFailCreate = true;
    VL_THREAD h = vl_createThread(&neverRuns, nullptr);
    gFailCreate = false;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vl_waitForSingleObject(h, 5000), 0);
    EXPECT_EQ(vl_QuitThread(h, 0), 1);
}

// A worker that posts to itself and ends before its creator is back: the message stays queued
// and the worker's release is not overwritten by the creation.
TEST(ThreadCreation, WorkerThatPostsAndEndsBeforeCreationReturns) {
    struct Ctx {
        CVLThread thread;
    } ctx;
    auto fn = [](void* arg) -> void* {
        auto* c = static_cast<Ctx*>(arg);
        c->thread.postThreadMessage(5555, 1, 2);
        c->thread.ReleseThread();
        gWorkerDone = true;
        return nullptr;
    };
    gWorkerDone = false;
    gAwaitWorker = true;
    ctx.thread.createThread(fn, &ctx, nullptr);
    gAwaitWorker = false;
    ASSERT_TRUE(gWorkerDone.load());
    EXPECT_EQ(ctx.thread.waitForSingleObject(5000), 0);
    EXPECT_EQ(ctx.thread.threadState(), 0);
    MSG m{};
    ASSERT_TRUE(ctx.thread.peekMessage(&m));
    EXPECT_EQ(m.id, 5555u);
    EXPECT_EQ(m.param1, 1);
    EXPECT_EQ(m.param2, 2);
}

}  // namespace
