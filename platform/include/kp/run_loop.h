// The main run loop: work handed to the main thread from any thread, and timers that fire on it.
//
// The host owns the loop and turns it (run(), runFor(), runOnce()); everything queued here runs on
// the main thread, one item at a time, in the order it was queued (performs and async calls share
// one queue; timers fire between items when they are due).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kp {

class Timer;

class RunLoop {
public:
    // The one main run loop of the process.
    static RunLoop& main();

    // Queues fn for the main thread. wait=false returns at once. wait=true returns after fn has
    // run; called on the main thread itself it runs fn at once (before anything queued), so the
    // main thread never waits on itself.
    void perform(std::function<void()> fn, bool wait);
    // Waits at most `timeout` for fn to run on the main thread (at once on the main thread).
    // Returns false when it had not started by then: it is then dropped and never runs. One that
    // has started is waited for to its end. For callers that must not hang on a main thread that
    // may itself be waiting for them.
    bool perform(std::function<void()> fn, std::chrono::milliseconds timeout);
    // The browser's async-call entry: fn(user) on the main thread, later, never at once.
    void asyncCall(void (*fn)(void* user), void* user);

    // Main thread only. Runs until stop(); returns at once if stop() came before.
    void run();
    // Main thread only. Runs for about d, or until stop() (at once if stop() came before).
    void runFor(std::chrono::milliseconds d);
    // Main thread only. Runs until pred() is true (checked after every item), d has passed or
    // stop() is called (at once if stop() came before); returns pred().
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds d);
    // Main thread only. Runs everything queued and every due timer once, without waiting; returns
    // how many items and timer firings ran. It neither looks at nor consumes a pending stop().
    int runOnce();
    // Any thread: makes run(), runFor() or runUntil() return after the current item. A stop() made
    // while none of them runs ends the next one at once (several such stops count as one).
    void stop();

    // Number of queued, not yet run items (for tests and the host).
    size_t pendingCount() const;

    struct Impl;

private:
    RunLoop();
    ~RunLoop();
    std::unique_ptr<Impl> impl_;
    friend class Timer;
};

// A timer on the main run loop. Schedule it from any thread; it fires on the main thread.
// A repeating timer fires every interval after its start, skipping periods it missed (no bursts);
// an interval below 0.1 ms is taken as 0.1 ms. A one-shot timer invalidates itself as it fires.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    static std::shared_ptr<Timer> schedule(double intervalSeconds, bool repeats, std::function<void()> fn);

    // Any thread. Once invalidate() returns, the timer starts no further firing. Called on another
    // thread while the timer's callback runs on the main thread, it waits for that callback to
    // end, so afterwards the callback is neither running nor about to run: do not call it from
    // there while holding something the callback needs. On the main thread it never waits (so
    // calling it from the timer's own callback is fine; that firing runs to its end).
    void invalidate();
    bool isValid() const;
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }

    // Internal: made by schedule().
    Timer(double interval, bool repeats, std::function<void()> fn);

private:
    friend struct RunLoop::Impl;
    const double interval_;
    const bool repeats_;
    std::function<void()> fn_;  // touched by the main thread only, after scheduling
    std::chrono::steady_clock::time_point next_;  // guarded by the run loop's lock
    bool valid_ = true;  // guarded by the run loop's lock
    bool firing_ = false;  // the callback runs now; guarded by the run loop's lock
    std::thread::id firingThread_;  // the thread running it; guarded by the run loop's lock
};

}  // namespace kp
