#include <kp/log.h>

#include <kestrova/vllog.h>

namespace kp {

void logLine(const char* line) {
    if (line) vl_log("%s", line);
}

}  // namespace kp
