// Internals shared by the host's files: the instance record, the host's state, the process-wide
// registries behind the browser functions, and the script engine's entry points.
#pragma once

#include <kestrova/host.h>
#include <kp/run_loop.h>
#include <kp/ui.h>

#include <duktape.h>

#include <cstdarg>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {
namespace host {

struct Instance {
    NPP_t npp{};
    uint64_t token = 0;  // never reused: async calls check it
    int index = 0;
    EmbedAttributes attributes;
    std::vector<std::string> names, values;  // storage behind argn/argv
    std::vector<char*> argn, argv;
    NPWindow window{};
    int x = 0, y = 0, width = 0, height = 0;
    int drawingModel = -1, eventModel = -1;
    std::string pluginName, pluginDescription;
    std::shared_ptr<kp::Layer> layer;      // the plug-in's root layer
    std::shared_ptr<kp::Layer> container;  // the host's frame for it on the page
    NPObject* scriptable = nullptr;        // the host's reference, given to the script
    bool destroyed = false;
};

struct Host::Impl {
    Host* self = nullptr;
    Options opt;
    std::string error;

    void* library = nullptr;
    NP_ShutdownFunc shutdownFn = nullptr;
    NPPluginFuncs plugin{};
    bool initialized = false;
    NPNetscapeFuncs browser{};

    std::vector<std::unique_ptr<Instance>> instances;
    std::shared_ptr<kp::Layer> page;

    // Script engine (main thread).
    duk_context* ctx = nullptr;
    bool heapDying = false;
    uint64_t nextStashKey = 1;
    NPObject* windowObject = nullptr;  // the host's own reference to the global object's wrapper
    std::map<int, std::shared_ptr<kp::Timer>> timers;
    int nextTimer = 1;
    bool exitRequested = false;
    int exitCode = 0;
    bool failed = false;
    bool keepAlive = false;
    bool exceptionPending = false;  // set by NPN_SetException during a call from the script
    std::string exceptionMessage;

    // Panels answered by the page (any thread may ask).
    std::mutex panelLock;
    std::deque<kp::PanelAnswer> panelAnswers;
    std::vector<kp::PanelRequest> panelRequests;

    bool shutDown = false;
    std::string pageDir;  // the folder of the page script: host.include reads beside it

    // Display and screen (display.cpp; main thread).
    std::shared_ptr<kp::Timer> displayTimer;
    std::deque<int> menuAnswers;
    std::weak_ptr<kp::Window> pressedWindow;  // where the last screen press went
    int pressedInstance = -1;
    bool pressActive = false;

    Instance* instanceOf(NPP npp);
    void diag(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void pageLog(const std::string& line);
    void layout();
};

// The one host of the process (null when none exists). Main thread only: other threads reach
// what they need of the host (its thread policy and diagnostic sink) through the registries,
// which attachHost and detachHost fill and clear.
extern Host::Impl* g_host;

// Browser side (browser.cpp).
void fillBrowserFuncs(NPNetscapeFuncs* f);
void diagnostic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool isLiveObject(NPObject* o);
bool isInvalidated(NPObject* o);
NPObject* createObject(NPP npp, NPClass* cls);
void retainObject(NPObject* o);
void releaseObject(NPObject* o);
void releaseVariant(NPVariant* v);
void* memAlloc(uint32_t size);
void memFree(void* p);
char* memStrdup(const char* s, size_t n);
// Identifier helpers: null when not a valid identifier.
NPIdentifier stringIdentifier(const std::string& name);
NPIdentifier intIdentifier(int32_t value);
bool identifierIsString(NPIdentifier id, std::string* name, int32_t* value);
// Live-instance registry for async calls.
void registerInstance(NPP npp, uint64_t token);
void unregisterInstance(NPP npp);
// Calls the class's invalidate on every live object made for npp.
void invalidateObjectsOf(NPP npp);
Stats globalStats();
void resetRegistries();
// Makes h the host of the process (g_host, thread policy, diagnostic sink), and undoes that; after
// detachHost returns no diagnostic reaches h's sink, from any thread.
void attachHost(Host::Impl* h);
void detachHost(Host::Impl* h);

// Display and screen (display.cpp): the periodic display pass, menu answers.
void displayStart(Host::Impl* h);
void displayStop(Host::Impl* h);

// Script side (script.cpp).
extern NPClass g_jsClass;
bool scriptStart(Host::Impl* h);
void scriptStop(Host::Impl* h);
bool scriptRun(Host::Impl* h, const std::string& source, const std::string& fileName);
bool scriptEval(Host::Impl* h, const std::string& source, std::string* result);
void scriptAddInstance(Host::Impl* h, Instance* inst);
// Browser functions on objects that wrap script values.
bool jsInvoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* result);
bool jsInvokeDefault(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result);
bool jsConstruct(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result);
bool jsGetProperty(NPObject* o, NPIdentifier id, NPVariant* result);
bool jsSetProperty(NPObject* o, NPIdentifier id, const NPVariant* value);
bool jsRemoveProperty(NPObject* o, NPIdentifier id);
bool jsHasProperty(NPObject* o, NPIdentifier id);
bool jsHasMethod(NPObject* o, NPIdentifier id);
bool jsEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count);
bool jsEvaluate(const NPString* script, NPVariant* result);

}  // namespace host
}  // namespace kestrova
