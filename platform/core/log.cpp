/*
 * Sends log lines to the platform logger and tells whether a sink setter is the platform's own.
 */
#include <kp/log.h>

#include <kestrova/vllog.h>

namespace kp {

void logLine(const char* line) {
    if (line) vl_log("%s", line);
}

bool isPlatformLog(const void* setSink) { return setSink == reinterpret_cast<const void*>(&vl_set_log_sink); }

}  // namespace kp
