// The SDK's diagnostic lines. They go to standard output unless a sink is installed (a host or a
// test capturing them); they have no other effect.
#pragma once

#include <cstdarg>

using KLogSink = void (*)(const char* line, void* user);

void KLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Installs a sink for every later line; null restores standard output.
void KSetLogSink(KLogSink sink, void* user);
