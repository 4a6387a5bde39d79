// The main run loop: performs from many threads, waiting and not, timers, the async-call entry.
#include <kp/main_thread.h>
#include <kp/run_loop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using kp::RunLoop;
using kp::Timer;
using namespace std::chrono_literals;

RunLoop& loop() { return RunLoop::main(); }

// Leaves nothing queued for the next test.
void drain() {
    while (loop().runOnce() > 0) {
    }
}

TEST(RunLoop, TheTestThreadIsTheMainThread) {
    EXPECT_TRUE(kp::isMainThread());
    bool other = true;
    std::thread([&] { other = kp::isMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST(RunLoop, PerformsRunInOrderOnTheMainThread) {
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) loop().perform([&, i] { order.push_back(i); }, false);
    EXPECT_TRUE(order.empty());
    drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoop, WaitingOnTheMainThreadRunsAtOnce) {
    std::vector<char> order;
    loop().perform([&] { order.push_back('q'); }, false);
    loop().perform([&] { order.push_back('w'); }, true);
    EXPECT_EQ(order, std::vector<char>({'w'}));
    // Inside a perform too: no deadlock.
    loop().perform([&] { loop().perform([&] { order.push_back('n'); }, true); }, false);
    drain();
    EXPECT_EQ(order, std::vector<char>({'w', 'q', 'n'}));
}

TEST(RunLoop, ManyThreadsWaitingAndNot) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);  // main thread only
    std::atomic<int> finished{0};
    std::atomic<int> wrongThread{0}, notRunYet{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool wait = (i % 3) == 0;
                auto ran = std::make_shared<std::atomic<bool>>(false);
                loop().perform(
                    [&, t, i, ran] {
                        if (!kp::isMainThread()) ++wrongThread;
                        seen[t].push_back(i);
                        *ran = true;
                    },
                    wait);
                if (wait && !*ran) ++notRunYet;
            }
            ++finished;
        });
    EXPECT_TRUE(loop().runUntil(
        [&] {
            if (finished < kThreads) return false;
            for (auto& s : seen)
                if (s.size() != kEach) return false;
            return true;
        },
        30s));
    for (auto& th : threads) th.join();
    drain();
    EXPECT_EQ(wrongThread.load(), 0);
    EXPECT_EQ(notRunYet.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// A worker that waits on the main thread while the main thread waits on... itself: the main
// thread's own waiting performs never block, so both finish.
TEST(RunLoop, WorkerAndMainWaitingDoNotDeadlock) {
    std::atomic<bool> workerDone{false};
    int mainSide = 0;
    std::thread worker([&] {
        loop().perform([&] { loop().perform([&] { ++mainSide; }, true); }, true);
        workerDone = true;
    });
    EXPECT_TRUE(loop().runUntil([&] { return workerDone.load(); }, 10s));
    worker.join();
    EXPECT_EQ(mainSide, 1);
}

void asyncHook(void* user) { static_cast<std::vector<int>*>(user)->push_back(kp::isMainThread() ? 1 : -1); }

TEST(RunLoop, BoundedWaitGivesUpAndDropsTheWork) {
    // Nobody turns the loop: the wait gives up and the work never runs later.
    std::atomic<int> ran{0};
    bool result = true;
    std::thread([&] { result = loop().perform([&] { ++ran; }, 50ms); }).join();
    EXPECT_FALSE(result);
    drain();
    EXPECT_EQ(ran.load(), 0);
    // With the loop turning, it runs and the caller learns so.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = loop().perform([&] { ++ran; }, 10s);
        done = true;
    });
    EXPECT_TRUE(loop().runUntil([&] { return done.load(); }, 10s));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(loop().perform([&] { ++ran; }, 0ms)) << "on the main thread it runs at once";
    EXPECT_EQ(ran.load(), 2);
}

TEST(RunLoop, AsyncCallRunsLaterOnTheMainThread) {
    std::vector<int> calls;
    std::thread([&] { loop().asyncCall(asyncHook, &calls); }).join();
    loop().asyncCall(asyncHook, &calls);
    loop().asyncCall(nullptr, &calls);  // ignored
    EXPECT_TRUE(calls.empty());
    drain();
    EXPECT_EQ(calls, std::vector<int>({1, 1}));
}

TEST(RunLoop, StopFromAnotherThreadEndsRun) {
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        loop().stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    loop().run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(RunLoop, StopEndsRunUntilAndRunFor) {
    // From another thread, while runUntil waits on a predicate that never turns true.
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        loop().stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop().runUntil([] { return false; }, 20s));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // From an item it runs: the items after it stay queued.
    int ran = 0;
    loop().perform([&] { ++ran; loop().stop(); }, false);
    loop().perform([&] { ++ran; }, false);
    EXPECT_FALSE(loop().runUntil([] { return false; }, 20s));
    EXPECT_EQ(ran, 1);
    t0 = std::chrono::steady_clock::now();
    loop().perform([&] { loop().stop(); }, false);
    loop().runFor(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(ran, 2);
    drain();
}

TEST(RunLoop, AStopWhileNothingRunsEndsTheNextRunAndIsNotLost) {
    int ran = 0;
    loop().stop();
    // runOnce neither consumes it nor is cut short by it.
    loop().perform([&] { ++ran; }, false);
    loop().perform([&] { ++ran; }, false);
    EXPECT_EQ(loop().runOnce(), 2);
    EXPECT_EQ(ran, 2);
    // The next runUntil ends at once, without running the queued item.
    loop().perform([&] { ++ran; }, false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop().runUntil([] { return false; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(ran, 2);
    // It was used up: the one after runs normally.
    EXPECT_TRUE(loop().runUntil([&] { return ran == 3; }, 5s));
    // The same for runFor.
    loop().stop();
    loop().perform([&] { ++ran; }, false);
    t0 = std::chrono::steady_clock::now();
    loop().runFor(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(ran, 3);
    drain();
    EXPECT_EQ(ran, 4);
}

TEST(Timers, OneShotFiresOnceAfterItsInterval) {
    int fired = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point at;
    auto t = Timer::schedule(0.05, false, [&] {
        ++fired;
        at = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(t->isValid());
    loop().runUntil([&] { return fired > 0; }, 5s);
    loop().runFor(100ms);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(at - t0, 50ms);
    EXPECT_FALSE(t->isValid());
}

TEST(Timers, RepeatingFiresUntilInvalidatedFromAnotherThread) {
    // The callback outlasts the period, so invalidate() nearly always meets a firing under way.
    std::atomic<int> started{0}, running{0};
    auto t = Timer::schedule(0.001, true, [&] {
        ++started;
        ++running;
        std::this_thread::sleep_for(3ms);
        --running;
    });
    std::atomic<int> atInvalidate{-1}, runningAfter{-1};
    std::thread killer([&] {
        while (started < 5) std::this_thread::sleep_for(1ms);
        t->invalidate();
        runningAfter = running.load();
        atInvalidate = started.load();
    });
    loop().runUntil([&] { return atInvalidate >= 0; }, 10s);
    killer.join();
    loop().runFor(100ms);
    EXPECT_GE(atInvalidate.load(), 5);
    // invalidate() waited for the firing under way: none was running when it returned, and no
    // firing began afterwards.
    EXPECT_EQ(runningAfter.load(), 0);
    EXPECT_EQ(started.load(), atInvalidate.load());
    EXPECT_FALSE(t->isValid());
}

TEST(Timers, NoFiringBeginsAfterInvalidateReturnsOnAnotherThread) {
    // Many short rounds: a worker invalidates while the main thread is picking the timer.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> invalidated{false};
        std::atomic<int> late{0};
        std::atomic<bool> done{false};
        auto t = Timer::schedule(0.0001, true, [&] {
            if (invalidated) ++late;
        });
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 + (round % 7) * 50));
            t->invalidate();
            invalidated = true;
            done = true;
            loop().perform([] {}, false);  // wakes the loop to see it
        });
        loop().runUntil([&] { return done.load(); }, 10s);
        killer.join();
        loop().runFor(2ms);
        ASSERT_EQ(late.load(), 0) << "round " << round;
    }
}

TEST(Timers, InvalidateOnTheMainThreadDuringAFiringDoesNotWait) {
    // From another timer's callback while this one's firing is under way further out (a nested
    // run): no wait, no second firing, and its callback is not destroyed while it runs.
    int outerFired = 0, innerFired = 0;
    auto alive = std::make_shared<int>(7);
    std::shared_ptr<Timer> outer, inner;
    int seen = 0;
    outer = Timer::schedule(0.001, true, [&, alive] {
        ++outerFired;
        outer->invalidate();               // its own callback: fine
        loop().runUntil([&] { return innerFired > 0; }, 2s);  // nested: outer must not fire again
        seen = *alive;                      // the callback's captures still exist
    });
    inner = Timer::schedule(0.005, false, [&] {
        ++innerFired;
        outer->invalidate();  // main thread, outer firing under way: returns at once
    });
    alive.reset();
    loop().runUntil([&] { return seen != 0; }, 5s);
    loop().runFor(20ms);
    EXPECT_EQ(outerFired, 1);
    EXPECT_EQ(innerFired, 1);
    EXPECT_EQ(seen, 7);
    EXPECT_FALSE(outer->isValid());
}

TEST(Timers, RepeatingKeepsItsPace) {
    int fired = 0;
    auto t = Timer::schedule(0.02, true, [&] { ++fired; });
    loop().runFor(300ms);
    t->invalidate();
    // About 15 firings; missed periods are skipped, so never many more.
    EXPECT_GE(fired, 4);
    EXPECT_LE(fired, 16);
}

TEST(Timers, ZeroIntervalRepeatingTimerThatInvalidatesItselfFiresOnce) {
    int fired = 0;
    std::shared_ptr<Timer> t;
    t = Timer::schedule(0, true, [&] {
        ++fired;
        t->invalidate();
    });
    loop().runFor(50ms);
    EXPECT_EQ(fired, 1);
    t.reset();
}

TEST(Timers, InvalidatedBeforeItsTimeNeverFires) {
    int fired = 0;
    auto t = Timer::schedule(0.01, false, [&] { ++fired; });
    std::thread([&] { t->invalidate(); }).join();
    loop().runFor(50ms);
    EXPECT_EQ(fired, 0);
}

}  // namespace
