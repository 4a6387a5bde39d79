/* Kestrova diagnostics: every library's diagnostic lines go through vl_log. They are written to
 * standard output unless a sink is installed (a host or a test capturing them); they have no other
 * effect. Any thread. */
#ifndef KESTROVA_VLLOG_H
#define KESTROVA_VLLOG_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VL_API
#define VL_API __attribute__((visibility("default")))
#endif

/* Receives one formatted line (as the caller wrote it, usually ending in a newline). Called on
 * the logging thread, with the sink lock held: a sink must not log itself. */
typedef void (*VL_LOG_SINK)(const char* line, void* user);

VL_API void vl_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Installs a sink for every later line; null restores standard output. Once it returns, no line
 * reaches the previous sink. */
VL_API void vl_set_log_sink(VL_LOG_SINK sink, void* user);

#ifdef __cplusplus
}
#endif

#endif
