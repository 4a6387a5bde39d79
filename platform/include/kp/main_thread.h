// The main thread: the one thread that owns the layer tree, the windows and the main run loop.
// By default it is the process's initial thread; a host that runs its loop elsewhere designates
// that thread once, before any other platform call, with setMainThread().
#pragma once

namespace kp {

bool isMainThread();
// Makes the calling thread the main thread.
void setMainThread();

namespace detail {
[[noreturn]] void mainThreadViolation(const char* what);
}

}  // namespace kp

// Debug builds stop with a message when main-thread work runs elsewhere; release builds check nothing.
#ifndef NDEBUG
#define KP_ASSERT_MAIN_THREAD(what) \
    do { \
        if (!::kp::isMainThread()) ::kp::detail::mainThreadViolation(what); \
    } while (0)
#else
#define KP_ASSERT_MAIN_THREAD(what) \
    do { \
    } while (0)
#endif
