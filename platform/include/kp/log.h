// The process's diagnostic lines (standard output unless a sink is installed with
// vl_set_log_sink, <kestrova/vllog.h>). A plug-in that carries its own copy of the diagnostic
// function forwards its lines here, so the host captures them with everything else. Any thread.
#pragma once

namespace kp {

void logLine(const char* line);
// Whether the diagnostic function whose sink setter is `setSink` is the platform's own (then a
// forwarder would call itself).
bool isPlatformLog(const void* setSink);

}  // namespace kp
