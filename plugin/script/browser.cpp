/*
 * Keeps the browser's function table in an atomic pointer and wraps each browser entry the plug-in
 * uses. Every wrapper reads the table once and checks both it and the entry it needs, returning an
 * error, null or false when either is missing. Calls made before setFuncs, or after it stores
 * null, therefore do nothing.
 */
#include "script/browser.h"

#include <atomic>

namespace kestrova {
namespace plugin {
namespace browser {

namespace {
// Atomic because asyncCall and memAlloc may read it from any thread while the main thread sets it.
std::atomic<NPNetscapeFuncs*> gFuncs{nullptr};
}

void setFuncs(NPNetscapeFuncs* f) { gFuncs.store(f); }
NPNetscapeFuncs* funcs() { return gFuncs.load(); }

NPError getValue(NPP npp, NPNVariable variable, void* value) {
    NPNetscapeFuncs* f = funcs();
    return f && f->getvalue ? f->getvalue(npp, variable, value) : static_cast<NPError>(NPERR_GENERIC_ERROR);
}

NPError setValue(NPP npp, NPPVariable variable, void* value) {
    NPNetscapeFuncs* f = funcs();
    return f && f->setvalue ? f->setvalue(npp, variable, value) : static_cast<NPError>(NPERR_GENERIC_ERROR);
}

NPObject* createObject(NPP npp, NPClass* cls) {
    NPNetscapeFuncs* f = funcs();
    return f && f->createobject ? f->createobject(npp, cls) : nullptr;
}

NPObject* retainObject(NPObject* obj) {
    NPNetscapeFuncs* f = funcs();
    // With no table or no retain entry the object comes back as it is, with no new reference
    // taken.
    return obj && f && f->retainobject ? f->retainobject(obj) : obj;
}

void releaseObject(NPObject* obj) {
    NPNetscapeFuncs* f = funcs();
    if (obj && f && f->releaseobject) f->releaseobject(obj);
}

NPIdentifier stringIdentifier(const char* name) {
    NPNetscapeFuncs* f = funcs();
    return f && f->getstringidentifier ? f->getstringidentifier(name) : nullptr;
}

bool getProperty(NPP npp, NPObject* obj, NPIdentifier id, NPVariant* result) {
    NPNetscapeFuncs* f = funcs();
    // A null object or identifier is refused before the browser is asked, leaving *result
    // unwritten.
    return obj && id && f && f->getproperty && f->getproperty(npp, obj, id, result);
}

bool invokeDefault(NPP npp, NPObject* obj, const NPVariant* args, uint32_t count, NPVariant* result) {
    NPNetscapeFuncs* f = funcs();
    return obj && f && f->invokeDefault && f->invokeDefault(npp, obj, args, count, result);
}

void releaseVariantValue(NPVariant* v) {
    NPNetscapeFuncs* f = funcs();
    if (v && f && f->releasevariantvalue) f->releasevariantvalue(v);
}

void* memAlloc(uint32_t size) {
    NPNetscapeFuncs* f = funcs();
    return f && f->memalloc ? f->memalloc(size) : nullptr;
}

bool asyncCall(NPP npp, void (*fn)(void*), void* user) {
    NPNetscapeFuncs* f = funcs();
    if (!npp || !f || !f->pluginthreadasynccall) return false;
    // The browser's entry returns nothing, so true only means the request was handed over.
    f->pluginthreadasynccall(npp, fn, user);
    return true;
}

}  // namespace browser
}  // namespace plugin
}  // namespace kestrova
