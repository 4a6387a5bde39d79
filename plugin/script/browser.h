// The browser's function table and the few browser functions the plug-in calls. Every function
// here but asyncCall and memAlloc is for the browser's main thread only.
#pragma once

#include <kestrova/npapi.h>

#include <cstdint>

namespace kestrova {
namespace plugin {
namespace browser {

// Kept from NP_Initialize until NP_Shutdown; null outside that span.
void setFuncs(NPNetscapeFuncs* funcs);
NPNetscapeFuncs* funcs();

NPError getValue(NPP npp, NPNVariable variable, void* value);
NPError setValue(NPP npp, NPPVariable variable, void* value);
NPObject* createObject(NPP npp, NPClass* cls);
NPObject* retainObject(NPObject* obj);
void releaseObject(NPObject* obj);
NPIdentifier stringIdentifier(const char* name);
bool getProperty(NPP npp, NPObject* obj, NPIdentifier id, NPVariant* result);
bool invokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t count, NPVariant* result);
void releaseVariantValue(NPVariant* v);
// Any thread.
void* memAlloc(uint32_t size);
// Any thread: fn(user) later on the main thread (not at all once the instance is gone).
bool asyncCall(NPP npp, void (*fn)(void*), void* user);

}  // namespace browser
}  // namespace plugin
}  // namespace kestrova
