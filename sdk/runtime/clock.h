// The millisecond clock and plain sleeps.
#pragma once

#include <cstdint>

// Milliseconds of the time of day; every period is a difference of two readings.
int64_t GetTickCount();
// Whether periodMs have passed since `since` (a GetTickCount reading). The clock is the time of
// day: once it has been set back, the period counts as passed rather than waiting for the clock
// to catch up (a keep-alive would otherwise stop for as long as the clock went back).
inline bool PeriodElapsed(int64_t since, int64_t periodMs) {
    int64_t passed = GetTickCount() - since;
    return passed >= periodMs || passed < 0;
}
void SleepMs(int ms);
