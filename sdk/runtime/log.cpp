/*
 * Delivers formatted diagnostic lines to the installed sink or to standard output.
 */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
std::mutex gSinkLock;
KLogSink gSink = nullptr;
void* gSinkUser = nullptr;
}  // namespace

void KSetLogSink(KLogSink sink, void* user) {
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = sink;
    gSinkUser = user;
}

void KLog(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    // Lines longer than 1023 characters are cut, and vsnprintf always terminates them.
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // The sink is called under gSinkLock, so lines arrive one at a time and a sink must not call
    // KLog or KSetLogSink itself.
    std::lock_guard<std::mutex> lock(gSinkLock);
    if (gSink) {
        gSink(line, gSinkUser);
    } else {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
}
