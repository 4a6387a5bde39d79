/*
 * Milliseconds from gettimeofday, and sleeps through usleep.
 */
#include "clock.h"

#include <sys/time.h>
#include <unistd.h>

int64_t GetTickCount() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Microseconds are truncated, not rounded.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
