// The browser functions handed to the plug-in: values, objects, identifiers, memory, async calls.
// Objects, identifiers and memory blocks are kept in process-wide registries so that a bad
// release or free is caught and refused instead of corrupting memory.
#include "internal.h"

#include <kp/main_thread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace kestrova {
namespace host {

// The host that browser functions answer for, set by attachHost and cleared by detachHost only
// when that same host leaves. It is read without a lock, and each caller treats null as no host:
// for example, npnGetValue then reports Cocoa and Core Animation as unsupported, and instance
// lookups fail.
Host::Impl* g_host = nullptr;

namespace {

// The policy when no host exists: the default of Options.
ThreadPolicy defaultThreadPolicy() { return Options().threadPolicy; }

// The registry entry of one live object. npp is the instance it was created for, which
// invalidateObjectsOf matches on. invalidated stays true until the object's last release, and
// while it is true usable() refuses every call on the object.
struct ObjectRecord {
    NPP npp = nullptr;
    bool invalidated = false;
};

// One identifier. The pointer to it is itself the NPIdentifier given to the plug-in, and the
// lookup-before-create in stringIdentifier and intIdentifier makes equal names or numbers give the
// same pointer. String identifiers use name, and integer ones use value.
struct Ident {
    bool isString;
    std::string name;
    int32_t value;
};

// Never destroyed: identifiers stay valid for the life of the process, as the plug-in may keep
// them in statics, and worker threads may still free memory while the process exits.
struct Registries {
    // Guards objects, blocks, the identifier maps, liveInstances and liveTokens. usable() calls
    // diagnostic while holding this lock, so diagLock may be taken under it; code that holds
    // diagLock must not take this lock.
    std::mutex lock;
    // Every object from createObject whose reference count is still above zero. releaseObject
    // erases it at zero, so membership here is the liveness test used by retain, release and
    // usable.
    std::unordered_map<NPObject*, ObjectRecord> objects;
    // Every pointer from memAlloc that memFree has not yet taken back. memFree frees only pointers
    // found here, and the set's size is what globalStats reports as outstanding memory.
    std::unordered_set<void*> blocks;
    std::unordered_map<std::string, Ident*> stringIds;
    std::unordered_map<int32_t, Ident*> intIds;
    // Every identifier ever made. A pointer received from the plug-in is looked up here before it
    // is cast and read.
    std::unordered_set<const Ident*> allIds;
    // Maps each live instance to its token. The token, not the NPP, is what a queued async call
    // checks, so a call queued for an instance that has been unregistered is dropped even if a
    // later instance gets the same NPP with a new token.
    std::unordered_map<NPP, uint64_t> liveInstances;
    std::unordered_set<uint64_t> liveTokens;
    // Counters read by globalStats and zeroed by resetRegistries. They are atomics so that they
    // can be bumped outside the lock.
    std::atomic<long> threadViolations{0};
    std::atomic<long> badReleases{0};
    std::atomic<long> badFrees{0};
    // What other threads may read of the host: its thread policy, and its diagnostic sink (a
    // copy, guarded by diagLock, so that a diagnostic never reaches a host that is going).
    std::atomic<ThreadPolicy> threadPolicy{defaultThreadPolicy()};
    std::mutex diagLock;
    // A copy of the host's diagnostic callback, or empty when no host is attached, in which case
    // diagnostic writes to stderr.
    std::function<void(const std::string&)> diagSink;  // guarded by diagLock
};

// The function-local static makes the first use from any thread create the registries exactly
// once. Holding them through a pointer keeps them out of static destruction at exit.
Registries& reg() {
    static Registries* r = new Registries;
    return *r;
}

// Returned by npnUserAgent for every instance. It is a literal, so it stays valid for the life of
// the process.
const char* kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) kestrova-host/0.1";

// True on the main thread. Elsewhere the call is reported and counted; then the process stops or
// the call is refused, as the host's policy says.
bool onMainThread(const char* function) {
    if (kp::isMainThread()) return true;
    reg().threadViolations++;
    diagnostic("kestrova-host: %s called off the main thread; browser functions are for the main "
               "thread only (hand the work over with NPN_PluginThreadAsyncCall)",
               function);
    // Under the Abort policy the process ends right after the report. Otherwise each caller
    // returns its own failure value: an error code, null, false, or nothing.
    if (reg().threadPolicy.load() == ThreadPolicy::Abort) std::abort();
    return false;
}

// A null object gives false without a report. An unknown pointer is reported, and an invalidated
// one is refused silently. The lookup happens under the lock before anything in the object is
// read.
bool usable(NPObject* o, const char* function) {
    if (!o) return false;
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().objects.find(o);
    if (it == reg().objects.end()) {
        diagnostic("kestrova-host: %s on an object that is not alive (%p)", function, static_cast<void*>(o));
        return false;
    }
    return !it->second.invalidated;
}

bool validIdentifier(NPIdentifier id) {
    std::lock_guard<std::mutex> g(reg().lock);
    return id && reg().allIds.count(static_cast<const Ident*>(id));
}

NPClass* classOf(NPObject* o) { return o->_class; }
// Objects of g_jsClass go to the host's script functions instead of through their class slots.
bool isJs(NPObject* o) { return o->_class == &g_jsClass; }

// Slots past the first ten exist only from the struct version that added them.
NPEnumerationFunctionPtr enumerateSlot(NPClass* c) {
    // When the slot is null, the callers return false, as they do for any absent slot.
    return c && c->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM ? c->enumerate : nullptr;
}
NPConstructFunctionPtr constructSlot(NPClass* c) {
    return c && c->structVersion >= NP_CLASS_STRUCT_VERSION_CTOR ? c->construct : nullptr;
}

// --- values -------------------------------------------------------------------------------

NPError npnGetValue(NPP npp, NPNVariable variable, void* value) {
    // The thread check comes first, so an off-thread call with a null value still counts as a
    // violation.
    if (!onMainThread("NPN_GetValue")) return NPERR_GENERIC_ERROR;
    if (!value) return NPERR_INVALID_PARAM;
    Host::Impl* h = g_host;
    // inst is null when there is no host or the NPP is unknown. Only the drawing-model and
    // window-object queries need it.
    Instance* inst = h ? h->instanceOf(npp) : nullptr;
    // Writes 1 or 0 as an NPBool and returns success, so each boolean query ends in one call.
    auto setBool = [&](bool b) {
        *static_cast<NPBool*>(value) = b ? 1 : 0;
        return NPERR_NO_ERROR;
    };
    switch (variable) {
    case NPNVsupportsCoreAnimationBool:
        return setBool(h && h->opt.supportsCoreAnimation);
    case NPNVsupportsCocoaBool:
        return setBool(h && h->opt.supportsCocoa);
    case NPNVsupportsQuickDrawBool:
    case NPNVsupportsCoreGraphicsBool:
    case NPNVsupportsOpenGLBool:
    case NPNVsupportsInvalidatingCoreAnimationBool:
    case NPNVsupportsCarbonBool:
    case NPNVsupportsUpdatedCocoaTextInputBool:
    case NPNVsupportsCompositingCoreAnimationPluginsBool:
    case NPNVisOfflineBool:
    case NPNVprivateModeBool:
        // These are answered false, not with an error, so the plug-in gets a clear "no" for each
        // of them.
        return setBool(false);
    case NPNVjavascriptEnabledBool:
        return setBool(true);
    case NPNVcontentsScaleFactor:
        *static_cast<double*>(value) = 1.0;
        return NPERR_NO_ERROR;
    case NPNVpluginDrawingModel:
        if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
        *static_cast<int*>(value) = inst->drawingModel;
        return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
        if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
        // An object from the host's windowObject callback is passed on as returned, with no retain
        // added here. Only the host's own window object gets the retain below.
        if (h->opt.windowObject) {
            if (NPObject* own = h->opt.windowObject(npp)) {
                *static_cast<NPObject**>(value) = own;
                return NPERR_NO_ERROR;
            }
        }
        if (!h->windowObject) return NPERR_GENERIC_ERROR;
        // Adds one reference for the caller, which the NPAPI caller gives back with
        // NPN_ReleaseObject. h is non-null here because inst was found through it.
        retainObject(h->windowObject);
        *static_cast<NPObject**>(value) = h->windowObject;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError npnSetValue(NPP npp, NPPVariable variable, void* value) {
    if (!onMainThread("NPN_SetValue")) return NPERR_GENERIC_ERROR;
    Host::Impl* h = g_host;
    Instance* inst = h ? h->instanceOf(npp) : nullptr;
    if (!inst) return NPERR_INVALID_INSTANCE_ERROR;
    // NPAPI passes these settings as numbers inside the pointer argument, not through it.
    intptr_t number = reinterpret_cast<intptr_t>(value);
    switch (variable) {
    case NPPVpluginDrawingModel:
        // Only Core Animation is accepted, and only when the host's options enable it. Any other
        // model returns an error and leaves drawingModel unchanged.
        if (number == NPDrawingModelCoreAnimation && h->opt.supportsCoreAnimation) {
            inst->drawingModel = static_cast<int>(number);
            return NPERR_NO_ERROR;
        }
        return NPERR_GENERIC_ERROR;
    case NPPVpluginEventModel:
        if (number == NPEventModelCocoa && h->opt.supportsCocoa) {
            inst->eventModel = static_cast<int>(number);
            return NPERR_NO_ERROR;
        }
        return NPERR_GENERIC_ERROR;
    // Accepted and ignored, so the plug-in sees success.
    case NPPVpluginWindowBool:
    case NPPVpluginTransparentBool:
    case NPPVpluginKeepLibraryInMemory:
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

void npnStatus(NPP npp, const char* message) {
    if (!onMainThread("NPN_Status")) return;
    Instance* inst = g_host ? g_host->instanceOf(npp) : nullptr;
    // A status line goes to the host's diagnostic output with the instance index. An unknown
    // instance or a null message is dropped.
    if (inst && message) g_host->diag("kestrova-host: status of instance %d: %s", inst->index, message);
}

const char* npnUserAgent(NPP) {
    if (!onMainThread("NPN_UserAgent")) return nullptr;
    return kUserAgent;
}

void npnInvalidateRect(NPP npp, NPRect*) {
    if (!onMainThread("NPN_InvalidateRect")) return;
    Instance* inst = g_host ? g_host->instanceOf(npp) : nullptr;
    // The whole layer is marked for redisplay, because the rectangle is not used.
    if (inst && inst->layer) inst->layer->setNeedsDisplay();
}

void npnForceRedraw(NPP npp) {
    if (!onMainThread("NPN_ForceRedraw")) return;
    Instance* inst = g_host ? g_host->instanceOf(npp) : nullptr;
    if (inst && inst->layer) inst->layer->setNeedsDisplay();
}

// --- memory -------------------------------------------------------------------------------

void* npnMemAlloc(uint32_t size) { return memAlloc(size); }
void npnMemFree(void* p) { memFree(p); }
// Returns 0 because nothing is held that could be flushed.
uint32_t npnMemFlush(uint32_t) { return 0; }

// --- identifiers --------------------------------------------------------------------------

NPIdentifier npnGetStringIdentifier(const NPUTF8* name) {
    if (!onMainThread("NPN_GetStringIdentifier") || !name) return nullptr;
    return stringIdentifier(name);
}

void npnGetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    if (!onMainThread("NPN_GetStringIdentifiers") || !names || !ids) return;
    // A null name gives a null identifier in that slot. A count of zero or below writes nothing.
    for (int32_t i = 0; i < count; ++i) ids[i] = names[i] ? stringIdentifier(names[i]) : nullptr;
}

NPIdentifier npnGetIntIdentifier(int32_t value) {
    if (!onMainThread("NPN_GetIntIdentifier")) return nullptr;
    return intIdentifier(value);
}

bool npnIdentifierIsString(NPIdentifier id) {
    if (!onMainThread("NPN_IdentifierIsString")) return false;
    return identifierIsString(id, nullptr, nullptr);
}

NPUTF8* npnUTF8FromIdentifier(NPIdentifier id) {
    if (!onMainThread("NPN_UTF8FromIdentifier")) return nullptr;
    std::string name;
    if (!identifierIsString(id, &name, nullptr)) return nullptr;
    // The copy comes from memAlloc, so the plug-in gives it back with NPN_MemFree. An integer
    // identifier or an unknown one gives null.
    return memStrdup(name.data(), name.size());
}

int32_t npnIntFromIdentifier(NPIdentifier id) {
    if (!onMainThread("NPN_IntFromIdentifier")) return INT32_MIN;
    int32_t v = INT32_MIN;
    std::string name;
    // Unknown identifiers and string identifiers both give INT32_MIN, which is also what an
    // integer identifier holding INT32_MIN gives.
    if (!validIdentifier(id) || identifierIsString(id, &name, &v)) return INT32_MIN;
    return v;
}

// --- objects ------------------------------------------------------------------------------

NPObject* npnCreateObject(NPP npp, NPClass* cls) {
    if (!onMainThread("NPN_CreateObject")) return nullptr;
    return createObject(npp, cls);
}

// Off the main thread the reference is still taken (the count is kept under the registry's lock):
// the plug-in goes on to use the object as its own, and refusing would let a release on the main
// thread free it under the plug-in. Only the violation is reported.
NPObject* npnRetainObject(NPObject* o) {
    onMainThread("NPN_RetainObject");
    retainObject(o);
    return o;
}

void npnReleaseObject(NPObject* o) {
    if (!onMainThread("NPN_ReleaseObject")) return;
    releaseObject(o);
}

bool npnInvoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* result) {
    if (!onMainThread("NPN_Invoke") || !result) return false;
    VOID_TO_NPVARIANT(*result);
    // result is made void before the other checks, so every failure leaves it defined. A nonzero n
    // with null args is refused.
    if (!usable(o, "NPN_Invoke") || !validIdentifier(id) || (n && !args)) return false;
    if (isJs(o)) return jsInvoke(o, id, args, n, result);
    // A class without an invoke slot makes the call fail instead of crashing.
    return classOf(o)->invoke && classOf(o)->invoke(o, id, args, n, result);
}

bool npnInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
    if (!onMainThread("NPN_InvokeDefault") || !result) return false;
    VOID_TO_NPVARIANT(*result);
    if (!usable(o, "NPN_InvokeDefault") || (n && !args)) return false;
    if (isJs(o)) return jsInvokeDefault(o, args, n, result);
    return classOf(o)->invokeDefault && classOf(o)->invokeDefault(o, args, n, result);
}

bool npnConstruct(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
    if (!onMainThread("NPN_Construct") || !result) return false;
    VOID_TO_NPVARIANT(*result);
    if (!usable(o, "NPN_Construct") || (n && !args)) return false;
    if (isJs(o)) return jsConstruct(o, args, n, result);
    // Goes through constructSlot because construct exists only in newer class structs.
    NPConstructFunctionPtr c = constructSlot(classOf(o));
    return c && c(o, args, n, result);
}

bool npnEvaluate(NPP npp, NPObject* o, NPString* script, NPVariant* result) {
    if (!onMainThread("NPN_Evaluate") || !result) return false;
    VOID_TO_NPVARIANT(*result);
    // The instance must be known and the object usable, but the script itself is run by
    // jsEvaluate, and the object is not passed to it.
    if (!g_host || !g_host->instanceOf(npp) || !usable(o, "NPN_Evaluate") || !script) return false;
    // A null text with length zero is allowed as an empty script. Null text with a nonzero length
    // is refused.
    if (!script->UTF8Characters && script->UTF8Length) return false;
    return jsEvaluate(script, result);
}

bool npnGetProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* result) {
    if (!onMainThread("NPN_GetProperty") || !result) return false;
    VOID_TO_NPVARIANT(*result);
    if (!usable(o, "NPN_GetProperty") || !validIdentifier(id)) return false;
    if (isJs(o)) return jsGetProperty(o, id, result);
    return classOf(o)->getProperty && classOf(o)->getProperty(o, id, result);
}

bool npnSetProperty(NPP, NPObject* o, NPIdentifier id, const NPVariant* value) {
    if (!onMainThread("NPN_SetProperty") || !value) return false;
    if (!usable(o, "NPN_SetProperty") || !validIdentifier(id)) return false;
    if (isJs(o)) return jsSetProperty(o, id, value);
    return classOf(o)->setProperty && classOf(o)->setProperty(o, id, value);
}

bool npnRemoveProperty(NPP, NPObject* o, NPIdentifier id) {
    if (!onMainThread("NPN_RemoveProperty")) return false;
    if (!usable(o, "NPN_RemoveProperty") || !validIdentifier(id)) return false;
    if (isJs(o)) return jsRemoveProperty(o, id);
    return classOf(o)->removeProperty && classOf(o)->removeProperty(o, id);
}

bool npnHasProperty(NPP, NPObject* o, NPIdentifier id) {
    if (!onMainThread("NPN_HasProperty")) return false;
    if (!usable(o, "NPN_HasProperty") || !validIdentifier(id)) return false;
    if (isJs(o)) return jsHasProperty(o, id);
    return classOf(o)->hasProperty && classOf(o)->hasProperty(o, id);
}

bool npnHasMethod(NPP, NPObject* o, NPIdentifier id) {
    if (!onMainThread("NPN_HasMethod")) return false;
    if (!usable(o, "NPN_HasMethod") || !validIdentifier(id)) return false;
    if (isJs(o)) return jsHasMethod(o, id);
    return classOf(o)->hasMethod && classOf(o)->hasMethod(o, id);
}

bool npnEnumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
    if (!onMainThread("NPN_Enumerate") || !ids || !count) return false;
    *ids = nullptr;
    *count = 0;
    // ids and count are cleared before the object check, so a refused call still leaves an empty
    // list.
    if (!usable(o, "NPN_Enumerate")) return false;
    if (isJs(o)) return jsEnumerate(o, ids, count);
    NPEnumerationFunctionPtr e = enumerateSlot(classOf(o));
    return e && e(o, ids, count);
}

void npnReleaseVariantValue(NPVariant* v) {
    if (!onMainThread("NPN_ReleaseVariantValue")) return;
    releaseVariant(v);
}

void npnSetException(NPObject*, const NPUTF8* message) {
    // The pending exception belongs to the host, not to the object, which is ignored here. A null
    // message gets a generic text.
    if (!onMainThread("NPN_SetException") || !g_host) return;
    g_host->exceptionPending = true;
    g_host->exceptionMessage = message ? message : "plug-in exception";
}

// No thread check: this is the one function meant for other threads. A token of 0 means "not
// found", so registered instances need nonzero tokens.
void npnPluginThreadAsyncCall(NPP npp, void (*fn)(void*), void* user) {
    if (!fn) return;
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        auto it = reg().liveInstances.find(npp);
        if (it != reg().liveInstances.end()) token = it->second;
    }
    if (!token) {
        diagnostic("kestrova-host: NPN_PluginThreadAsyncCall for an instance that does not exist; dropped");
        return;
    }
    // The token is checked twice. It is checked here when the call is queued, and again inside the
    // queued function when it runs, so an instance destroyed in between gets no call.
    kp::RunLoop::main().perform(
        [token, fn, user] {
            {
                std::lock_guard<std::mutex> g(reg().lock);
                if (!reg().liveTokens.count(token)) return;  // the instance went in the meantime
            }
            // Runs after the lock is released, so fn may call browser functions that take it.
            fn(user);
        },
        false);
}

}  // namespace

// --- shared helpers -----------------------------------------------------------------------

void diagnostic(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to the 1023 characters that fit in buf.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Held while the sink runs, so detachHost cannot remove the sink in the middle of a delivery.
    std::lock_guard<std::mutex> g(reg().diagLock);
    if (reg().diagSink) {
        reg().diagSink(buf);
    } else {
        std::fprintf(stderr, "%s\n", buf);
        std::fflush(stderr);
    }
}

bool isLiveObject(NPObject* o) {
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().objects.count(o) != 0;
}

bool isInvalidated(NPObject* o) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().objects.find(o);
    // An object that is not registered counts as invalidated.
    return it == reg().objects.end() || it->second.invalidated;
}

NPObject* createObject(NPP npp, NPClass* cls) {
    if (!cls) return nullptr;
    // Without an allocate slot, a zeroed bare NPObject is made, and releaseObject later frees it
    // with free.
    NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::calloc(1, sizeof(NPObject)));
    if (!o) return nullptr;
    o->_class = cls;
    o->referenceCount = 1;
    std::lock_guard<std::mutex> g(reg().lock);
    // Registered only after the class and count are set, and with a count of 1 that belongs to the
    // caller.
    reg().objects[o] = ObjectRecord{npp, false};
    return o;
}

void retainObject(NPObject* o) {
    if (!o) return;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        if (reg().objects.count(o)) {
            o->referenceCount++;
            return;
        }
    }
    // A retain of an unknown object is counted among the bad releases, because there is no
    // separate counter for it.
    reg().badReleases++;
    diagnostic("kestrova-host: NPN_RetainObject on an object that is not alive (%p)", static_cast<void*>(o));
}

// Example: a count of 2 drops to 1 and returns. A count of 1 drops to 0, the registry entry is
// erased, and the object is deallocated outside the lock. A retain that arrives during deallocate
// therefore finds no entry and is refused.
void releaseObject(NPObject* o) {
    if (!o) return;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        auto it = reg().objects.find(o);
        bool alive = it != reg().objects.end() && o->referenceCount > 0;
        if (alive) {
            if (--o->referenceCount > 0) return;
            reg().objects.erase(it);
        } else {
            reg().badReleases++;
            o = nullptr;
        }
    }
    if (!o) {
        diagnostic("kestrova-host: NPN_ReleaseObject on an object that is not alive: refused");
        return;
    }
    NPClass* cls = o->_class;
    if (cls && cls->deallocate)
        cls->deallocate(o);
    else
        std::free(o);
}

void releaseVariant(NPVariant* v) {
    if (!v) return;
    if (v->type == NPVariantType_String) {
        // A string is handed to memFree, so a string that did not come from memAlloc is counted as
        // a bad free and kept.
        memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    } else if (v->type == NPVariantType_Object) {
        releaseObject(v->value.objectValue);
    }
    // The variant is left void, so releasing it a second time does nothing.
    VOID_TO_NPVARIANT(*v);
}

void* memAlloc(uint32_t size) {
    // A size of 0 is raised to 1 so that the caller still gets a distinct pointer that can be
    // registered and freed.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(reg().lock);
    reg().blocks.insert(p);
    return p;
}

void memFree(void* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        if (reg().blocks.erase(p)) {
            std::free(p);
            return;
        }
    }
    reg().badFrees++;
    diagnostic("kestrova-host: NPN_MemFree of a block that NPN_MemAlloc did not give (%p): not freed", p);
}

char* memStrdup(const char* s, size_t n) {
    // n+1 bytes, the last one for the terminator. s may be null when n is 0.
    char* p = static_cast<char*>(memAlloc(static_cast<uint32_t>(n + 1)));
    if (!p) return nullptr;
    if (n) std::memcpy(p, s, n);
    p[n] = 0;
    return p;
}

NPIdentifier stringIdentifier(const std::string& name) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().stringIds.find(name);
    if (it != reg().stringIds.end()) return it->second;
    // Identifiers are never deleted, so pointers handed out stay valid.
    Ident* id = new Ident{true, name, 0};
    reg().stringIds.emplace(name, id);
    reg().allIds.insert(id);
    return id;
}

NPIdentifier intIdentifier(int32_t value) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().intIds.find(value);
    if (it != reg().intIds.end()) return it->second;
    Ident* id = new Ident{false, std::string(), value};
    reg().intIds.emplace(value, id);
    reg().allIds.insert(id);
    return id;
}

// Returns true only for string identifiers. An integer identifier fills value and returns false,
// and so does an unknown one, so a caller that needs to tell the two apart checks validIdentifier
// first, as npnIntFromIdentifier does.
bool identifierIsString(NPIdentifier id, std::string* name, int32_t* value) {
    std::lock_guard<std::mutex> g(reg().lock);
    const Ident* i = static_cast<const Ident*>(id);
    if (!id || !reg().allIds.count(i)) return false;
    if (i->isString) {
        if (name) *name = i->name;
        return true;
    }
    if (value) *value = i->value;
    return false;
}

void registerInstance(NPP npp, uint64_t token) {
    std::lock_guard<std::mutex> g(reg().lock);
    reg().liveInstances[npp] = token;
    reg().liveTokens.insert(token);
}

void unregisterInstance(NPP npp) {
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().liveInstances.find(npp);
    if (it == reg().liveInstances.end()) return;
    // Removing the token makes async calls already queued for this instance skip their function.
    reg().liveTokens.erase(it->second);
    reg().liveInstances.erase(it);
}

void invalidateObjectsOf(NPP npp) {
    std::vector<NPObject*> list;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        for (auto& [o, rec] : reg().objects) {
            if (rec.npp == npp && !rec.invalidated) {
                // Objects are marked under the lock, but invalidate runs after the lock is
                // released, so the plug-in's invalidate may call browser functions that take the
                // lock.
                rec.invalidated = true;
                list.push_back(o);
            }
        }
    }
    for (NPObject* o : list) {
        // isLiveObject is checked again because an earlier invalidate in this loop may have
        // released a later object in the list.
        if (isLiveObject(o) && o->_class && o->_class->invalidate) o->_class->invalidate(o);
    }
}

Stats globalStats() {
    Stats s;
    std::lock_guard<std::mutex> g(reg().lock);
    s.liveObjects = static_cast<long>(reg().objects.size());
    s.outstandingMemory = static_cast<long>(reg().blocks.size());
    s.threadViolations = reg().threadViolations.load();
    s.badReleases = reg().badReleases.load();
    s.badFrees = reg().badFrees.load();
    return s;
}

// Only the counters are cleared. Live objects, blocks and identifiers remain.
void resetRegistries() {
    reg().threadViolations = 0;
    reg().badReleases = 0;
    reg().badFrees = 0;
}

void attachHost(Host::Impl* h) {
    // The policy and sink are copied from the options before g_host is set.
    reg().threadPolicy = h->opt.threadPolicy;
    std::lock_guard<std::mutex> g(reg().diagLock);
    reg().diagSink = h->opt.diagnostic;
    g_host = h;
}

void detachHost(Host::Impl* h) {
    reg().threadPolicy = defaultThreadPolicy();
    std::function<void(const std::string&)> old;  // destroyed after the lock is given back
    {
        // Waits for a diagnostic being delivered on another thread; none reaches the sink after.
        std::lock_guard<std::mutex> g(reg().diagLock);
        old = std::move(reg().diagSink);
        reg().diagSink = nullptr;
        // g_host is cleared only when the host leaving is the attached one. A stale detach leaves
        // the current host in place but still resets the policy and sink.
        if (g_host == h) g_host = nullptr;
    }
}

void fillBrowserFuncs(NPNetscapeFuncs* f) {
    // Zeroing first leaves every slot not set below null.
    std::memset(f, 0, sizeof *f);
    f->size = sizeof(NPNetscapeFuncs);
    // The major version goes in the high byte: for example, major 1 and minor 2 give 0x0102.
    f->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    // Streams, URLs, Java, timers, menus and point conversion are not offered: their slots stay
    // null, which the plug-in sees as "not available".
    f->status = npnStatus;
    f->uagent = npnUserAgent;
    f->memalloc = npnMemAlloc;
    f->memfree = npnMemFree;
    f->memflush = npnMemFlush;
    f->getvalue = npnGetValue;
    f->setvalue = npnSetValue;
    f->invalidaterect = npnInvalidateRect;
    f->forceredraw = npnForceRedraw;
    f->getstringidentifier = npnGetStringIdentifier;
    f->getstringidentifiers = npnGetStringIdentifiers;
    f->getintidentifier = npnGetIntIdentifier;
    f->identifierisstring = npnIdentifierIsString;
    f->utf8fromidentifier = npnUTF8FromIdentifier;
    f->intfromidentifier = npnIntFromIdentifier;
    f->createobject = npnCreateObject;
    f->retainobject = npnRetainObject;
    f->releaseobject = npnReleaseObject;
    f->invoke = npnInvoke;
    f->invokeDefault = npnInvokeDefault;
    f->evaluate = npnEvaluate;
    f->getproperty = npnGetProperty;
    f->setproperty = npnSetProperty;
    f->removeproperty = npnRemoveProperty;
    f->hasproperty = npnHasProperty;
    f->hasmethod = npnHasMethod;
    f->releasevariantvalue = npnReleaseVariantValue;
    f->setexception = npnSetException;
    f->enumerate = npnEnumerate;
    f->pluginthreadasynccall = npnPluginThreadAsyncCall;
    f->construct = npnConstruct;
}

}  // namespace host
}  // namespace kestrova
