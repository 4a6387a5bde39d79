/*
 * Exercises CVLThread and its flat vl_ wrappers. A worker drains its queue with peekMessage until
 * message 1001, calls ReleseThread and returns, while the test posts from other threads and waits
 * with waitForSingleObject. threadState reads 100 while the worker runs and 0 once it has ended
 * and been waited for. The clock tests compare GetTickCount with gettimeofday and try
 * PeriodElapsed on readings around now, and the last test writes to a closed pipe after
 * vl_sigPipe.
 */
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A worker shaped like every SDK worker: drain the queue, do a little, come back; 1001 ends it.
struct Worker {
    CVLThread thread;
    std::vector<MSG> seen;  // written by the worker only, read after it has ended
    // While this is set, the worker stops draining, so posts accumulate in the queue.
    std::atomic<bool> holdOff{false};

    static void* run(void* arg) {
        auto* w = static_cast<Worker*>(arg);
        for (;;) {
            MSG m;
            bool quit = false;
            // holdOff is checked before each peek, so setting it stops message taking at the next
            // one.
            while (!w->holdOff && w->thread.peekMessage(&m)) {
                if (m.id == 1001) {
                    quit = true;
                    break;
                }
                w->seen.push_back(m);
            }
            if (quit) break;
            // Sleeps 1 ms between passes over an empty or held queue.
            usleep(1000);
        }
        // The tests expect waitForSingleObject to return only after the worker reaches this
        // release.
        w->thread.ReleseThread();
        return nullptr;
    }
};

TEST(Thread, PeekOnEmptyQueueLeavesOutputUntouched) {
    CVLThread t;
    MSG m{7, 8, 9};
    // An empty queue returns false and leaves the MSG as it was.
    EXPECT_FALSE(t.peekMessage(&m));
    EXPECT_EQ(m.id, 7u);
    EXPECT_EQ(m.param1, 8);
    EXPECT_EQ(m.param2, 9);
    EXPECT_EQ(t.messageSize(), 0);
}

TEST(Thread, MessagesFromSeveralPostersKeepEachPostersOrder) {
    Worker w;
    w.holdOff = true;  // let the posts pile up so that the queue really interleaves them
    w.thread.createThread(&Worker::run, &w, nullptr);
    // State 100 and a set handle right after createThread mean the worker was started.
    ASSERT_EQ(w.thread.threadState(), 100);
    ASSERT_NE(w.thread.handle(), pthread_t{});
    constexpr int kPosters = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) w.thread.postThreadMessage(10 + p, i, -i);
        });
    for (auto& t : posters) t.join();
    w.holdOff = false;
    w.thread.postThreadMessage(1001, 0, 0);
    EXPECT_EQ(w.thread.waitForSingleObject(5000), 0);
    EXPECT_TRUE(w.thread.ended());
    EXPECT_EQ(w.thread.threadState(), 0);

    // Each poster sends i and -i in turn, so the values for each id must count 0, 1, 2 and on
    // without a gap. How the posters interleave is free.
    ASSERT_EQ(w.seen.size(), size_t(kPosters * kEach));
    std::vector<int64_t> next(kPosters, 0);
    for (const MSG& m : w.seen) {
        int p = int(m.id) - 10;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kPosters);
        ASSERT_EQ(m.param1, next[p]) << "poster " << p;
        ASSERT_EQ(m.param2, -next[p]);
        ++next[p];
    }
}

TEST(Thread, QuitMessageReplacesTheQueueAndLaterPostsAreDropped) {
    CVLThread t;
    for (int i = 0; i < 5; ++i) t.postThreadMessage(1, i, 0);
    // postQuitMsg drops the five queued messages, and the post after it is dropped as well.
    t.postQuitMsg(1001, 2, 3);
    t.postThreadMessage(1, 99, 0);
    EXPECT_EQ(t.messageSize(), 1);
    MSG m{};
    ASSERT_TRUE(t.peekMessage(&m));
    EXPECT_EQ(m.id, 1001u);
    EXPECT_EQ(m.param1, 2);
    EXPECT_EQ(m.param2, 3);
    EXPECT_FALSE(t.peekMessage(&m));
}

TEST(Thread, WaitDoesNotReturnBeforeTheWorkerHasEndedWhateverTheTimeout) {
    Worker w;
    w.holdOff = true;
    w.thread.createThread(&Worker::run, &w, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        // The timeout is 10 ms, yet the test expects this wait to last the 300 ms until the worker
        // ends.
        w.thread.waitForSingleObject(10);
        returned = true;
    });
    usleep(300 * 1000);
    EXPECT_FALSE(returned.load());
    w.thread.postThreadMessage(1001, 0, 0);
    w.holdOff = false;
    waiter.join();
    EXPECT_TRUE(returned.load());
    // After the wait the handle is already cleared, so closing and terminating find nothing to act
    // on.
    EXPECT_FALSE(w.thread.closeHandle());
    EXPECT_EQ(w.thread.handle(), pthread_t{});
    EXPECT_EQ(w.thread.threadState(), 0);
    EXPECT_FALSE(w.thread.terminateThread(0));
}

TEST(Thread, FlatWrappersDriveAWorker) {
    struct Ctx {
        VL_THREAD self = nullptr;
        std::atomic<int> got{0};
    } ctx;
    auto fn = [](void* arg) -> void* {
        auto* c = static_cast<Ctx*>(arg);
        while (!__atomic_load_n(&c->self, __ATOMIC_ACQUIRE)) usleep(1000);
        for (;;) {
            MSG m;
            if (vl_peekMessage(c->self, &m) == 1) {
                if (m.id == 1001) break;
                c->got += int(m.param1);
            }
            usleep(1000);
        }
        vl_ReleseThread(c->self);
        return nullptr;
    };
    VL_THREAD t = vl_createThread(fn, &ctx);
    ASSERT_NE(t, nullptr);
    __atomic_store_n(&ctx.self, t, __ATOMIC_RELEASE);
    EXPECT_EQ(vl_postThreadMessage(t, 1, 5, 0), 1);
    EXPECT_EQ(vl_postThreadMessage(t, 1, 7, 0), 1);
    EXPECT_EQ(vl_postThreadMessage(t, 1001, 0, 0), 1);
    EXPECT_EQ(vl_waitForSingleObject(t, 5000), 0);
    // 5 + 7 = 12.
    EXPECT_EQ(ctx.got.load(), 12);
    EXPECT_EQ(vl_QuitThread(t, 0), 1);
}

// Each wrapper returns 0 or null for a null handle, and peek leaves the MSG untouched.
TEST(Thread, NullHandlesAreRefusedQuietly) {
    MSG m{3, 4, 5};
    EXPECT_EQ(vl_createThread(nullptr, nullptr), nullptr);
    EXPECT_EQ(vl_postThreadMessage(nullptr, 1, 2, 3), 0);
    EXPECT_EQ(vl_peekMessage(nullptr, &m), 0);
    EXPECT_EQ(m.id, 3u);
    EXPECT_EQ(vl_waitForSingleObject(nullptr, 5000), 0);
    EXPECT_EQ(vl_ReleseThread(nullptr), 0);
    EXPECT_EQ(vl_QuitThread(nullptr, 0), 0);
}

TEST(Clock, TickCountIsWallClockMilliseconds) {
    int64_t a = vl_GetTickCount();
    usleep(120 * 1000);
    // Both tick functions read the same clock, so 120 ms of sleep shows as at least 100.
    int64_t b = GetTickCount();
    EXPECT_GE(b - a, 100);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    int64_t now = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // The tick count agrees with gettimeofday in milliseconds to within 1 s.
    EXPECT_LE(std::llabs(now - GetTickCount()), 1000);
}

// A reading from the future is what a clock set back leaves behind: the period counts as passed.
TEST(Clock, PeriodElapsedAlsoAfterTheClockWasSetBack) {
    struct Case {
        int64_t sinceOffsetMs;  // the earlier reading, relative to now
        bool elapsed;
    };
    // With a 3000 ms period, readings from now and from 1000 ms ago have not elapsed, while
    // readings from 3000 and 60000 ms ago have. A reading an hour ahead also counts as elapsed.
    const Case cases[] = {{0, false}, {-1000, false}, {-3000, true}, {-60000, true}, {3600 * 1000, true}};
    for (const Case& c : cases)
        EXPECT_EQ(PeriodElapsed(GetTickCount() + c.sinceOffsetMs, 3000), c.elapsed) << c.sinceOffsetMs;
}

TEST(Process, IgnoringSigPipeKeepsAWriteToAClosedPeerFromEndingTheProcess) {
    // With SIGPIPE ignored, a write to a pipe whose read end is closed fails with EPIPE instead of
    // ending the process.
    vl_sigPipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
