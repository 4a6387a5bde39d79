#include <kp/main_thread.h>
#include <kp/run_loop.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kp {

using Clock = std::chrono::steady_clock;

struct RunLoop::Impl {
    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable fired;  // a timer's firing ended (for invalidate() on other threads)
    std::deque<std::function<void()>> queue;  // guarded by lock
    std::vector<std::shared_ptr<Timer>> timers;  // guarded by lock; the loop keeps timers alive
    bool stopRequested = false;  // guarded by lock

    enum class Step { Ran, Idle, Stopped };

    // Runs one queued item or one due timer; waits for one until `until` when `block`. Idle when
    // it ran nothing because the time is up (or nothing was there without blocking); Stopped when
    // a stop() was pending, which it consumes. With `stoppable` false a pending stop() is left for
    // the next run, runFor or runUntil.
    Step step(Clock::time_point until, bool block, bool stoppable) {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (stoppable && stopRequested) {
                stopRequested = false;
                return Step::Stopped;
            }
            Clock::time_point now = Clock::now();
            dropInvalid(g);
            std::shared_ptr<Timer> due;
            Clock::time_point nextTimer = Clock::time_point::max();
            for (auto& t : timers) {
                // A timer whose callback is running (this step was reached from inside it, through
                // a nested run) does not fire again until that firing ends.
                if (!t->valid_ || t->firing_) continue;
                if (t->next_ <= now && (!due || t->next_ < due->next_)) due = t;
                nextTimer = std::min(nextTimer, t->next_);
            }
            if (due) {
                fire(g, due, now);
                dropInvalid(g);  // a one-shot timer's callback goes at once
                return Step::Ran;
            }
            if (!queue.empty()) {
                std::function<void()> fn = std::move(queue.front());
                queue.pop_front();
                g.unlock();
                fn();
                return Step::Ran;
            }
            if (!block || now >= until) return Step::Idle;
            wake.wait_until(g, std::min(until, nextTimer));
        }
    }

    // Lock held, `t` valid and due. The firing is marked under the lock, in the same span that
    // found the timer valid, so an invalidate() on another thread either comes first (and the
    // timer is not picked) or sees the firing and waits for its end.
    void fire(std::unique_lock<std::mutex>& g, const std::shared_ptr<Timer>& t, Clock::time_point now) {
        if (t->repeats_) {
            auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t->interval_));
            do t->next_ += period;
            while (t->next_ <= now);
        } else {
            t->valid_ = false;
        }
        t->firing_ = true;
        t->firingThread_ = std::this_thread::get_id();
        g.unlock();
        struct End {  // also when the callback throws
            Impl* self;
            std::unique_lock<std::mutex>& g;
            const std::shared_ptr<Timer>& t;
            ~End() {
                g.lock();
                t->firing_ = false;
                self->fired.notify_all();
            }
        } end{this, g, t};
        t->fn_();
    }

    // Main thread only: invalid timers leave the list; their callbacks are destroyed here, where
    // no firing of theirs is running (one still under way, further out on the stack, stays listed
    // until it ends).
    void dropInvalid(std::unique_lock<std::mutex>& g) {
        std::vector<std::shared_ptr<Timer>> dead;
        for (auto it = timers.begin(); it != timers.end();) {
            if (!(*it)->valid_ && !(*it)->firing_) {
                dead.push_back(std::move(*it));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        if (dead.empty()) return;
        g.unlock();
        for (auto& t : dead) t->fn_ = nullptr;
        dead.clear();
        g.lock();
    }
};

RunLoop::RunLoop() : impl_(new Impl) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    // Never destroyed: worker threads may still post while the process exits.
    static RunLoop* loop = new RunLoop;
    return *loop;
}

void RunLoop::perform(std::function<void()> fn, bool wait) {
    if (!fn) return;
    if (wait && isMainThread()) {
        fn();
        return;
    }
    if (!wait) {
        {
            std::lock_guard<std::mutex> g(impl_->lock);
            impl_->queue.push_back(std::move(fn));
        }
        impl_->wake.notify_all();
        return;
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->queue.push_back([fn = std::move(fn), done] {
            fn();
            std::lock_guard<std::mutex> d(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    }
    impl_->wake.notify_all();
    std::unique_lock<std::mutex> d(done->m);
    done->cv.wait(d, [&] { return done->done; });
}

bool RunLoop::perform(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (!fn) return false;
    if (isMainThread()) {
        fn();
        return true;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool started = false, done = false, dropped = false;
    };
    auto st = std::make_shared<State>();
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->queue.push_back([fn = std::move(fn), st] {
            {
                std::lock_guard<std::mutex> s(st->m);
                if (st->dropped) return;
                st->started = true;
                st->cv.notify_all();
            }
            fn();
            std::lock_guard<std::mutex> s(st->m);
            st->done = true;
            st->cv.notify_all();
        });
    }
    impl_->wake.notify_all();
    std::unique_lock<std::mutex> s(st->m);
    if (!st->cv.wait_for(s, timeout, [&] { return st->started; })) {
        st->dropped = true;
        return false;
    }
    st->cv.wait(s, [&] { return st->done; });
    return true;
}

void RunLoop::asyncCall(void (*fn)(void*), void* user) {
    if (!fn) return;
    perform([fn, user] { fn(user); }, false);
}

void RunLoop::run() {
    KP_ASSERT_MAIN_THREAD("RunLoop::run");
    while (impl_->step(Clock::time_point::max(), true, true) == Impl::Step::Ran) {
    }
}

void RunLoop::runFor(std::chrono::milliseconds d) {
    KP_ASSERT_MAIN_THREAD("RunLoop::runFor");
    Clock::time_point until = Clock::now() + d;
    while (Clock::now() < until && impl_->step(until, true, true) == Impl::Step::Ran) {
    }
}

bool RunLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds d) {
    KP_ASSERT_MAIN_THREAD("RunLoop::runUntil");
    Clock::time_point until = Clock::now() + d;
    while (!pred()) {
        if (Clock::now() >= until) break;
        // Wake at least every 10 ms so that a predicate fed by other threads is seen.
        Clock::time_point slice = std::min(until, Clock::now() + std::chrono::milliseconds(10));
        if (impl_->step(slice, true, true) == Impl::Step::Stopped) break;
    }
    return pred();
}

int RunLoop::runOnce() {
    KP_ASSERT_MAIN_THREAD("RunLoop::runOnce");
    size_t queued;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        queued = impl_->queue.size() + impl_->timers.size();
    }
    int ran = 0;
    // Bounded by what was there at the start, so work that requeues itself cannot spin forever.
    for (size_t i = 0; i < queued; ++i) {
        if (impl_->step(Clock::now(), false, false) != Impl::Step::Ran) break;
        ++ran;
    }
    return ran;
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
}

size_t RunLoop::pendingCount() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->queue.size();
}

Timer::Timer(double interval, bool repeats, std::function<void()> fn)
    : interval_(interval < 0.0001 ? 0.0001 : interval), repeats_(repeats), fn_(std::move(fn)) {}

std::shared_ptr<Timer> Timer::schedule(double intervalSeconds, bool repeats, std::function<void()> fn) {
    auto t = std::make_shared<Timer>(intervalSeconds, repeats, std::move(fn));
    RunLoop::Impl& loop = *RunLoop::main().impl_;
    {
        std::lock_guard<std::mutex> g(loop.lock);
        t->next_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(t->interval_));
        loop.timers.push_back(t);
    }
    loop.wake.notify_all();
    return t;
}

void Timer::invalidate() {
    RunLoop::Impl& loop = *RunLoop::main().impl_;
    {
        std::unique_lock<std::mutex> g(loop.lock);
        valid_ = false;
        // Another thread waits for a firing under way to end, so that none is running or about to
        // begin once this returns. The main thread never waits: its own firing (this call comes
        // from inside the callback, or from a nested run) can only end after this returns.
        if (firing_ && !isMainThread() && firingThread_ != std::this_thread::get_id())
            loop.fired.wait(g, [this] { return !firing_; });
    }
    loop.wake.notify_all();
}

bool Timer::isValid() const {
    RunLoop::Impl& loop = *RunLoop::main().impl_;
    std::lock_guard<std::mutex> g(loop.lock);
    return valid_;
}

}  // namespace kp
