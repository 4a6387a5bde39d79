/*
 * Formats each log line into a 1024-byte buffer, then passes it to the sink set by
 * vl_set_log_sink, or to standard output when none is set.
 */
#include <kestrova/vllog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex gSinkLock;
VL_LOG_SINK gSink = nullptr;
void* gSinkUser = nullptr;
}  // namespace

extern "C" void vl_set_log_sink(VL_LOG_SINK sink, void* user) {
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = sink;
    gSinkUser = user;
}

extern "C" void vl_log(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut at 1023 characters.
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // The sink runs with this lock held.
    std::lock_guard<std::mutex> lock(gSinkLock);
    if (gSink) {
        gSink(line, gSinkUser);
    } else {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
}
