// The library's entry points, as the browser finds them in libkestrova.so; tests that link the
// plug-in's core call them directly.
#pragma once

#include <kestrova/npapi.h>

extern "C" {
__attribute__((visibility("default"))) NPError NP_GetEntryPoints(NPPluginFuncs* table);
__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* table);
__attribute__((visibility("default"))) NPError NP_Shutdown(void);
}
