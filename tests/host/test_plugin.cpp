// A small plug-in for the host's tests. It uses every browser function, variant type, property
// path and event the host offers, the way the camera plug-in does, so the host is tested before
// that plug-in exists. Built as a shared library and loaded by the host with dlopen.
//
// Embed attributes: "name" (instance number, 100 when absent), "refuse" (NPP_New returns that
// error), "models"="none" (negotiates neither drawing nor event model), "color"="r,g,b" (0-255,
// the root layer's background).
#include <kestrova/npapi.h>
#include <kp/layer.h>
#include <kp/run_loop.h>
#include <kp/ui.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Default visibility keeps these entry points exported even when the library hides its other
// symbols, so the host can find them by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The host's function table, stored by NP_Initialize. Every helper below calls through it, so none
// may run before that.
NPNetscapeFuncs* npn = nullptr;
// The thread that called NP_Initialize, which onMain compares against.
pthread_t g_mainThread;

// Read by the tests through kestrova_test_plugin_state().
struct State {
    // initializeCount and shutdownCount grow by one per NP_Initialize and NP_Shutdown. liveObjects
    // is allocations minus deallocations, and asyncOffMain and asyncAfterDestroy are bumped by
    // asyncReport.
    int initializeCount;
    int shutdownCount;
    int liveObjects;
    int invalidated;
    int asyncOffMain;
    int asyncAfterDestroy;
};
// g_state lives as long as the library is mapped, so counts accumulate across hosts and tests.
State g_state;

struct Inst {
    // Per-instance data, hung on npp->pdata by NPP_New and deleted by NPP_Destroy.
    NPP npp = nullptr;
    // number defaults to 100 without a name attribute. window comes from the first NPP_SetWindow,
    // scriptable is made on first request, and kept is what Keep retained. layer stays alive here
    // because only its raw pointer is handed out.
    int number = 100;
    bool negotiate = true;
    NPObject* window = nullptr;
    NPObject* scriptable = nullptr;
    NPObject* kept = nullptr;
    std::shared_ptr<kp::Layer> layer;
    kp::Color color = kp::Color::rgb(0, 0, 1);
    NPWindow win{};
    int setWindowCount = 0;
};

struct TObj {
    // head must stay the first member: tobj() treats an NPObject* as a TObj* at the same address.
    NPObject head;
    NPP npp;
    // child marks objects made by MakeObject or construct, which expose only Value and Ping.
    bool child;
    // value owns its contents, strings in browser memory and retained objects, and releases them
    // on overwrite, removal or deallocation.
    NPVariant value;
    std::string text;
};

TObj* tobj(NPObject* o) { return reinterpret_cast<TObj*>(o); }
// instOf gives null for a null npp or one whose data NPP_Destroy already cleared.
Inst* instOf(NPP npp) { return npp ? static_cast<Inst*>(npp->pdata) : nullptr; }

std::string idName(NPIdentifier id) {
    // Int identifiers become "#n", so they never equal a property name. The string from
    // utf8fromidentifier belongs to the caller and is given back with memfree.
    if (!npn->identifierisstring(id)) return "#" + std::to_string(npn->intfromidentifier(id));
    NPUTF8* s = npn->utf8fromidentifier(id);
    std::string r = s ? s : "";
    npn->memfree(s);
    return r;
}

void setString(const std::string& s, NPVariant* out) {
    // The string is allocated through the browser so the host can free it after reading it. The
    // length excludes the terminating NUL, so text with embedded NULs keeps its full length.
    char* p = static_cast<char*>(npn->memalloc(static_cast<uint32_t>(s.size() + 1)));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    STRINGN_TO_NPVARIANT(p, s.size(), *out);
}

std::string str(const NPVariant& v) {
    // Non-string variants read as an empty string.
    if (v.type != NPVariantType_String) return std::string();
    return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
}

int num(const NPVariant& v) {
    // Doubles are truncated toward zero, so 7.9 gives 7; any other type reads as 0.
    if (v.type == NPVariantType_Int32) return v.value.intValue;
    if (v.type == NPVariantType_Double) return static_cast<int>(v.value.doubleValue);
    return 0;
}

// A copy owned by whoever receives it.
void copyVariant(const NPVariant& in, NPVariant* out) {
    // Strings are duplicated into browser memory and objects retained, so the receiver releases
    // its copy with releasevariantvalue independently of the source.
    if (in.type == NPVariantType_String) {
        setString(str(in), out);
    } else {
        *out = in;
        if (in.type == NPVariantType_Object) npn->retainobject(in.value.objectValue);
    }
}

bool onMain() { return pthread_equal(pthread_self(), g_mainThread) != 0; }

// The page's function `fn` called with args, as the camera plug-in reports to its page.
bool callPage(Inst* in, const char* fn, const NPVariant* args, uint32_t n, NPVariant* ret = nullptr) {
    // Fails before the first NPP_SetWindow, while the window object is still null, and when the
    // page has no property by that name. The value is invoked only if it is an object.
    if (!in || !in->window) return false;
    NPIdentifier id = npn->getstringidentifier(fn);
    NPVariant f;
    VOID_TO_NPVARIANT(f);
    if (!npn->getproperty(in->npp, in->window, id, &f)) return false;
    bool ok = false;
    if (f.type == NPVariantType_Object) {
        NPVariant r;
        ok = npn->invokeDefault(in->npp, f.value.objectValue, args, n, &r);
        // On success the result goes to the caller, who must release it; otherwise it is released
        // here.
        if (ret && ok)
            *ret = r;
        else
            npn->releasevariantvalue(&r);
    }
    // The function fetched from the window is released whichever way the call went.
    npn->releasevariantvalue(&f);
    return ok;
}

extern NPClass g_class;

NPObject* allocate(NPP npp, NPClass*) {
    // value is set to void, so deallocate's release does nothing for an object that never held
    // one.
    TObj* o = new TObj();
    o->npp = npp;
    o->child = false;
    VOID_TO_NPVARIANT(o->value);
    g_state.liveObjects++;
    return &o->head;
}

void deallocate(NPObject* o) {
    // Any held value is released before the object goes, so a child held in Value loses this
    // reference with its holder.
    npn->releasevariantvalue(&tobj(o)->value);
    delete tobj(o);
    g_state.liveObjects--;
}

// Only counts; the object stays allocated until deallocate.
void invalidate(NPObject*) { g_state.invalidated++; }

// Every name is a method of a top-level object, which is why 'AnyName' in plugin is true; a child
// has only Ping.
bool hasMethod(NPObject* o, NPIdentifier id) { return !tobj(o)->child || idName(id) == "Ping"; }

// The top-level properties. Value comes first, which enumerate relies on for a child.
const char* const kProps[] = {"Value", "Text", "Number", "LiveObjects", "RunLoop", "Instance", "SetWindowCount"};

bool hasProperty(NPObject* o, NPIdentifier id) {
    if (tobj(o)->child) return idName(id) == "Value";
    std::string n = idName(id);
    for (const char* p : kProps)
        if (n == p) return true;
    return false;
}

bool getProperty(NPObject* o, NPIdentifier id, NPVariant* r) {
    TObj* t = tobj(o);
    Inst* in = instOf(t->npp);
    std::string n = idName(id);
    // Value reads as an owned copy from both kinds of object; every other property belongs to the
    // top-level object only.
    if (n == "Value") {
        copyVariant(t->value, r);
    } else if (t->child) {
        return false;
    } else if (n == "Text") {
        setString(t->text, r);
    } else if (n == "Number") {
        INT32_TO_NPVARIANT(42, *r);
    } else if (n == "LiveObjects") {
        INT32_TO_NPVARIANT(g_state.liveObjects, *r);
    } else if (n == "RunLoop") {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(&kp::RunLoop::main()));
        setString(buf, r);
    } else if (n == "Instance") {
        // Instance and SetWindowCount need a live instance and fail once it is gone.
        if (!in) return false;
        INT32_TO_NPVARIANT(in->number, *r);
    } else if (n == "SetWindowCount") {
        if (!in) return false;
        INT32_TO_NPVARIANT(in->setWindowCount, *r);
    } else {
        // Names outside kProps fail, so the host reports the read as failed.
        return false;
    }
    return true;
}

bool setProperty(NPObject* o, NPIdentifier id, const NPVariant* v) {
    TObj* t = tobj(o);
    std::string n = idName(id);
    if (n == "Value") {
        // The old value is released before the copy is stored, so replacing a held object drops
        // its reference.
        npn->releasevariantvalue(&t->value);
        copyVariant(*v, &t->value);
        return true;
    }
    // Text accepts only strings, and only on the top-level object. Number and the rest are
    // read-only, which the host reports as a failed write.
    if (n == "Text" && !t->child && v->type == NPVariantType_String) {
        t->text = str(*v);
        return true;
    }
    return false;
}

bool removeProperty(NPObject* o, NPIdentifier id) {
    // Only Value can be removed, and removing it releases what it held.
    if (idName(id) != "Value") return false;
    npn->releasevariantvalue(&tobj(o)->value);
    return true;
}

bool enumerate(NPObject* o, NPIdentifier** ids, uint32_t* count) {
    // A child enumerates one identifier, kProps[0] "Value", and a top-level object all seven. The
    // array comes from memalloc so the host can free it.
    uint32_t n = tobj(o)->child ? 1 : sizeof kProps / sizeof kProps[0];
    *ids = static_cast<NPIdentifier*>(npn->memalloc(n * sizeof(NPIdentifier)));
    for (uint32_t i = 0; i < n; ++i) (*ids)[i] = npn->getstringidentifier(kProps[i]);
    *count = n;
    return true;
}

bool invokeDefault(NPObject*, const NPVariant*, uint32_t n, NPVariant* r) {
    // Reports the argument count, so plugin(1, 2) gives "default:2".
    setString("default:" + std::to_string(n), r);
    return true;
}

bool construct(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* r) {
    // new on a plug-in object makes a child whose Value is a copy of the first argument.
    NPObject* c = npn->createobject(tobj(o)->npp, &g_class);
    tobj(c)->child = true;
    if (n) copyVariant(args[0], &tobj(c)->value);
    OBJECT_TO_NPVARIANT(c, *r);
    return true;
}

// Checks of the identifier functions; empty when all hold.
std::string identifierChecks() {
    // Two separate buffers holding the same text must give the same identifier.
    std::string a = "abc", b = "abc";
    NPIdentifier x = npn->getstringidentifier(a.c_str()), y = npn->getstringidentifier(b.c_str());
    if (!x || x != y) return "equal names gave different identifiers";
    if (x == npn->getstringidentifier("abd")) return "different names gave one identifier";
    const NPUTF8* names[] = {"abc", "one", "two"};
    NPIdentifier ids[3] = {};
    // The batch call must agree with single calls for the same names.
    npn->getstringidentifiers(names, 3, ids);
    if (ids[0] != x || !ids[1] || ids[1] == ids[2] || ids[1] != npn->getstringidentifier("one"))
        return "NPN_GetStringIdentifiers disagrees";
    if (!npn->identifierisstring(x)) return "a string identifier is not a string";
    if (idName(x) != "abc") return "NPN_UTF8FromIdentifier lost the name";
    NPIdentifier i7 = npn->getintidentifier(7);
    if (!i7 || i7 != npn->getintidentifier(7) || i7 == npn->getintidentifier(8)) return "int identifiers do not compare";
    if (npn->identifierisstring(i7)) return "an int identifier is a string";
    if (npn->intfromidentifier(i7) != 7) return "NPN_IntFromIdentifier lost the number";
    // An int identifier has no name.
    if (npn->utf8fromidentifier(i7) != nullptr) return "an int identifier has a name";
    if (i7 == x) return "int and string identifiers collide";
    return std::string();
}

std::string windowChecks(Inst* in) {
    // Needs the page to have defined PluginCallBack, Twice, Point and list before it runs.
    NPObject* w = in->window;
    if (!w) return "no window object";
    NPP p = in->npp;
    NPIdentifier cb = npn->getstringidentifier("PluginCallBack");
    if (!npn->hasproperty(p, w, cb) || !npn->hasmethod(p, w, cb)) return "PluginCallBack is not a method of the window";
    NPIdentifier nope = npn->getstringidentifier("noSuchThing");
    if (npn->hasproperty(p, w, nope) || npn->hasmethod(p, w, nope)) return "noSuchThing exists";
    NPIdentifier fp = npn->getstringidentifier("fromPlugin");
    NPVariant v;
    INT32_TO_NPVARIANT(42, v);
    // Writes, reads back, removes and checks the absence of window.fromPlugin, covering set, get,
    // remove and has on a script object.
    if (!npn->setproperty(p, w, fp, &v)) return "setting window.fromPlugin failed";
    NPVariant r;
    if (!npn->getproperty(p, w, fp, &r) || r.type != NPVariantType_Int32 || r.value.intValue != 42)
        return "window.fromPlugin did not read back";
    npn->releasevariantvalue(&r);
    if (!npn->removeproperty(p, w, fp) || npn->hasproperty(p, w, fp)) return "removing window.fromPlugin failed";
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    if (!npn->enumerate(p, w, &ids, &count)) return "enumerating the window failed";
    bool seen = false;
    for (uint32_t i = 0; i < count; ++i) seen |= ids[i] == cb;
    npn->memfree(ids);
    if (!seen) return "PluginCallBack missing from the window's keys";
    NPString script = {"6 * 7", 5};
    // 6 * 7 must give 42 whichever numeric type comes back, since num reads int32 and double
    // alike.
    if (!npn->evaluate(p, w, &script, &r) || num(r) != 42) return "NPN_Evaluate of 6 * 7 failed";
    npn->releasevariantvalue(&r);
    NPVariant args[2];
    STRINGZ_TO_NPVARIANT("from invoke", args[0]);
    INT32_TO_NPVARIANT(7, args[1]);
    // args + 1 passes only the 7, so Twice must return 14.
    if (!npn->invoke(p, w, npn->getstringidentifier("Twice"), args + 1, 1, &r) || num(r) != 14)
        return "NPN_Invoke of window.Twice(7) failed";
    npn->releasevariantvalue(&r);
    // Invoking a missing method must fail.
    if (npn->invoke(p, w, nope, args, 0, &r)) return "NPN_Invoke of a missing method succeeded";
    NPVariant ctor;
    if (!npn->getproperty(p, w, npn->getstringidentifier("Point"), &ctor) || ctor.type != NPVariantType_Object)
        return "window.Point missing";
    NPVariant xy[2];
    INT32_TO_NPVARIANT(3, xy[0]);
    INT32_TO_NPVARIANT(4, xy[1]);
    // Constructing window.Point(3, 4) must give an object whose x reads 3.
    bool built = npn->construct(p, ctor.value.objectValue, xy, 2, &r) && r.type == NPVariantType_Object;
    npn->releasevariantvalue(&ctor);
    if (!built) return "NPN_Construct of window.Point failed";
    NPVariant x;
    bool gotX = npn->getproperty(p, r.value.objectValue, npn->getstringidentifier("x"), &x) && num(x) == 3;
    npn->releasevariantvalue(&r);
    if (!gotX) return "the constructed point has no x";
    NPVariant arr;
    if (!npn->getproperty(p, w, npn->getstringidentifier("list"), &arr) || arr.type != NPVariantType_Object)
        return "window.list missing";
    // An int identifier indexes the array, so list[1] must read "b".
    bool gotIndex = npn->getproperty(p, arr.value.objectValue, npn->getintidentifier(1), &x) && str(x) == "b";
    npn->releasevariantvalue(&x);
    npn->releasevariantvalue(&arr);
    if (!gotIndex) return "window.list[1] is not \"b\"";
    return std::string();
}

std::string miscChecks(Inst* in) {
    NPP p = in->npp;
    const char* ua = npn->uagent(p);
    if (!ua || !*ua) return "no user agent";
    npn->status(p, "testing");
    npn->memflush(0);
    NPRect r = {0, 0, 10, 10};
    npn->invalidaterect(p, &r);
    npn->forceredraw(p);
    NPBool b = 0;
    // Each boolean getvalue check preloads b with the wrong answer, so an output left unwritten
    // fails.
    if (npn->getvalue(p, NPNVjavascriptEnabledBool, &b) != NPERR_NO_ERROR || !b) return "script not enabled";
    b = 1;
    if (npn->getvalue(p, NPNVsupportsCarbonBool, &b) != NPERR_NO_ERROR || b) return "Carbon events offered";
    double scale = 0;
    if (npn->getvalue(p, NPNVcontentsScaleFactor, &scale) != NPERR_NO_ERROR || scale != 1.0) return "scale is not 1";
    int model = -1;
    if (npn->getvalue(p, NPNVpluginDrawingModel, &model) != NPERR_NO_ERROR || model != NPDrawingModelCoreAnimation)
        return "drawing model not Core Animation";
    // The host must refuse the Core Graphics drawing model, Carbon events and any variable it does
    // not answer.
    if (npn->setvalue(p, NPPVpluginDrawingModel, reinterpret_cast<void*>(intptr_t(NPDrawingModelCoreGraphics))) ==
        NPERR_NO_ERROR)
        return "Core Graphics drawing accepted";
    if (npn->setvalue(p, NPPVpluginEventModel, reinterpret_cast<void*>(intptr_t(NPEventModelCarbon))) == NPERR_NO_ERROR)
        return "Carbon events accepted";
    if (npn->getvalue(p, static_cast<NPNVariable>(4242), &b) == NPERR_NO_ERROR) return "unknown variable answered";
    if (npn->setvalue(p, NPPVpluginTransparentBool, nullptr) != NPERR_NO_ERROR) return "transparency refused";
    return std::string();
}

// Async items not yet run; those of a destroyed instance are freed by NPP_Destroy, and one
// that runs after that is counted as the host's fault.
using AsyncItem = std::pair<Inst*, int>;
// Guards g_asyncPending, which the queueing worker, asyncReport on the main thread and NPP_Destroy
// all touch.
std::mutex g_asyncLock;
// Items queued but not yet run. An item missing from here when it runs was already deleted by
// NPP_Destroy.
std::set<AsyncItem*> g_asyncPending;

void asyncReport(void* user) {
    auto* item = static_cast<AsyncItem*>(user);
    {
        std::lock_guard<std::mutex> g(g_asyncLock);
        // A missing item's memory is already freed, so the late run is counted and the item is not
        // touched.
        if (!g_asyncPending.erase(item)) {
            g_state.asyncAfterDestroy++;
            return;
        }
    }
    if (!onMain()) g_state.asyncOffMain++;
    NPVariant a[3];
    // The page receives code 300, the item's sequence number and 1 if this ran on the main thread.
    INT32_TO_NPVARIANT(300, a[0]);
    INT32_TO_NPVARIANT(item->second, a[1]);
    INT32_TO_NPVARIANT(onMain() ? 1 : 0, a[2]);
    callPage(item->first, "PluginCallBack", a, 3);
    // The item left the set above, so this is its only delete.
    delete item;
}

// A worker that keeps calling the browser functions any thread may use (memory, async calls)
// through its own copy of the function table, until the test stops it: as a plug-in's worker
// that is still running while the host shuts down.
std::atomic<bool> g_noiseStop{false};
// g_noiseTable is a copy of the host's table taken at start, so the worker never reads through
// npn.
std::thread g_noise;
NPNetscapeFuncs g_noiseTable;

// The async call target; it does nothing.
void noop(void*) {}

bool startNoise(NPP npp) {
    // Only one worker at a time; a second StartNoise gets false.
    if (g_noise.joinable()) return false;
    g_noiseTable = *npn;
    g_noiseStop = false;
    g_noise = std::thread([npp] {
        // A static buffer the browser never allocated, so each memfree of it is a bad free.
        static char notABlock[16];
        while (!g_noiseStop) {
            g_noiseTable.memfree(notABlock);  // reported: not the browser's block
            g_noiseTable.pluginthreadasynccall(npp, noop, nullptr);  // reported once the instance is gone
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    return true;
}

bool invoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* r) {
    // Methods are chosen by name. Ping works even without an instance; all the others need one.
    TObj* t = tobj(o);
    Inst* in = instOf(t->npp);
    std::string m = idName(id);
    if (m == "Ping") {
        setString("pong", r);
        return true;
    }
    if (!in) return false;
    if (m == "Echo") {
        if (n) copyVariant(args[0], r);
        return true;
    }
    if (m == "TypeOf") {
        // Gives the NPVariantType number of the first argument, or -1 with none.
        INT32_TO_NPVARIANT(n ? static_cast<int>(args[0].type) : -1, *r);
        return true;
    }
    if (m == "Types") {
        static const char* names[] = {"void", "null", "bool", "int32", "double", "string", "object"};
        std::string s;
        // The names follow the NPVariantType order, so the type number indexes them.
        for (uint32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(names[args[i].type]);
        setString(s, r);
        return true;
    }
    if (m == "Sum") {
        // Any double argument makes the result a double: Sum(1, 0.5) gives 1.5 while Sum(1, 2)
        // stays int32 3. Any other type fails the call.
        bool dbl = false;
        double s = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (args[i].type == NPVariantType_Double) {
                dbl = true;
                s += args[i].value.doubleValue;
            } else if (args[i].type == NPVariantType_Int32) {
                s += args[i].value.intValue;
            } else {
                return false;
            }
        }
        if (dbl)
            DOUBLE_TO_NPVARIANT(s, *r);
        else
            INT32_TO_NPVARIANT(static_cast<int32_t>(s), *r);
        return true;
    }
    if (m == "Not") {
        // Needs exactly one bool.
        if (n != 1 || args[0].type != NPVariantType_Bool) return false;
        BOOLEAN_TO_NPVARIANT(!args[0].value.boolValue, *r);
        return true;
    }
    if (m == "Null") {
        NULL_TO_NPVARIANT(*r);
        return true;
    }
    if (m == "Fail") return false;
    if (m == "Throw") {
        // setexception gives the host the message to throw, and returning false then fails the
        // call.
        npn->setexception(o, n ? str(args[0]).c_str() : "thrown");
        return false;
    }
    if (m == "Call") {
        if (n < 1) return false;
        std::string fn = str(args[0]);
        // The first argument names the page function and the rest are passed on. If the page call
        // fails, the method still succeeds with void.
        return callPage(in, fn.c_str(), args + 1, n - 1, r) || (VOID_TO_NPVARIANT(*r), true);
    }
    if (m == "CallBack") {
        // As the camera plug-in reports: an int32 code and a text owned by the plug-in.
        std::string text = n > 1 ? str(args[1]) : "";
        NPVariant a[2];
        INT32_TO_NPVARIANT(n ? num(args[0]) : 0, a[0]);
        STRINGN_TO_NPVARIANT(text.data(), text.size(), a[1]);
        // The result tells whether the page function ran.
        BOOLEAN_TO_NPVARIANT(callPage(in, "PluginCallBack", a, 2), *r);
        return true;
    }
    if (m == "MakeObject") {
        // The new child's single reference goes to the caller with the result.
        NPObject* c = npn->createobject(t->npp, &g_class);
        tobj(c)->child = true;
        OBJECT_TO_NPVARIANT(c, *r);
        return true;
    }
    if (m == "Keep") {
        if (n != 1 || args[0].type != NPVariantType_Object) return false;
        // The previously kept object's reference is given back before the new one is retained.
        if (in->kept) npn->releaseobject(in->kept);
        in->kept = npn->retainobject(args[0].value.objectValue);
        return true;
    }
    if (m == "CallKept") {
        if (!in->kept) return false;
        return npn->invokeDefault(t->npp, in->kept, args, n, r);
    }
    if (m == "DropKept") {
        if (in->kept) npn->releaseobject(in->kept);
        in->kept = nullptr;
        return true;
    }
    if (m == "Identifiers" || m == "WindowChecks" || m == "MiscChecks") {
        std::string e = m == "Identifiers" ? identifierChecks() : m == "WindowChecks" ? windowChecks(in) : miscChecks(in);
        setString(e.empty() ? "ok" : e, r);
        return true;
    }
    if (m == "MemString") {
        setString(std::string(static_cast<size_t>(n ? num(args[0]) : 0), 'x'), r);
        return true;
    }
    if (m == "AsyncSequence") {
        // A worker queues count calls. Each carries a heap item registered in g_asyncPending
        // before it is queued, so asyncReport can find it. The join means all are queued before
        // the method returns.
        int count = n ? num(args[0]) : 0;
        NPP npp = t->npp;
        std::thread th([npp, in, count] {
            for (int i = 0; i < count; ++i) {
                auto* item = new AsyncItem(in, i);
                {
                    std::lock_guard<std::mutex> g(g_asyncLock);
                    g_asyncPending.insert(item);
                }
                npn->pluginthreadasynccall(npp, asyncReport, item);
            }
        });
        th.join();
        return true;
    }
    if (m == "CallFromThread") {
        NPIdentifier got = nullptr;
        bool read = false;
        NPP npp = t->npp;
        NPObject* w = in->window;
        // The thread captures by reference; the join keeps got, read and the other locals alive
        // until it finishes.
        std::thread th([&] {
            got = npn->getstringidentifier("PluginCallBack");
            NPVariant v;
            VOID_TO_NPVARIANT(v);
            read = npn->getproperty(npp, w, got, &v);
            if (read) npn->releasevariantvalue(&v);
        });
        th.join();
        // 1 if the identifier came back plus 2 if the read succeeded, so 3 means both and 0
        // neither.
        INT32_TO_NPVARIANT((got ? 1 : 0) + (read ? 2 : 0), *r);
        return true;
    }
    if (m == "RetainFromThread") {
        // A reference taken on another thread, then the plug-in's own and the taken one given
        // back on the main thread. Returns the count seen right after the other thread's retain.
        NPObject* c = npn->createobject(t->npp, &g_class);
        NPObject* got = nullptr;
        // The retain runs on another thread and is joined, so the count read next includes it.
        std::thread([&] { got = npn->retainobject(c); }).join();
        uint32_t count = c->referenceCount;
        // The plug-in's reference from createobject, then the other thread's, are given back on
        // this thread. -1 marks a retain that returned a different pointer.
        npn->releaseobject(c);
        if (got) npn->releaseobject(got);
        INT32_TO_NPVARIANT(got == c ? static_cast<int32_t>(count) : -1, *r);
        return true;
    }
    if (m == "StartNoise") {
        BOOLEAN_TO_NPVARIANT(startNoise(t->npp), *r);
        return true;
    }
    if (m == "ReleaseTwice") {
        NPObject* c = npn->createobject(t->npp, &g_class);
        // The first release takes the count from 1 to 0 and frees the object.
        npn->releaseobject(c);
        npn->releaseobject(c);  // the host must refuse this one
        return true;
    }
    if (m == "BadFree") {
        void* p = std::malloc(16);
        npn->memfree(p);  // not the browser's block: must not be freed there
        // The plug-in gives back its own block afterwards.
        std::free(p);
        return true;
    }
    if (m == "SetColor") {
        if (n != 3 || !in->layer) return false;
        // Scales 0-255 components to the 0-1 range kp::Color::rgb takes, so 255 gives 1.0.
        in->layer->setBackgroundColor(kp::Color::rgb(num(args[0]) / 255.0, num(args[1]) / 255.0, num(args[2]) / 255.0));
        return true;
    }
    if (m == "WindowSize") {
        // Reports the size from the last NPP_SetWindow.
        setString(std::to_string(in->win.width) + "x" + std::to_string(in->win.height), r);
        return true;
    }
    if (m == "ChooseFile" || m == "SaveFile") {
        std::shared_ptr<kp::SavePanel> p;
        // The open panel is held through a SavePanel pointer, so both kinds share the code below.
        if (m == "ChooseFile")
            p = std::make_shared<kp::OpenPanel>();
        else
            p = std::make_shared<kp::SavePanel>();
        if (n) p->setNameFieldStringValue(str(args[0]));
        // Null unless the panel returns OK with a non-empty path, so a cancelled or unanswered
        // panel gives null.
        if (p->runModal() == kp::kModalResponseOK && !p->path().empty())
            setString(p->path(), r);
        else
            NULL_TO_NPVARIANT(*r);
        return true;
    }
    if (m == "OpenURL") {
        BOOLEAN_TO_NPVARIANT(n && kp::openURL(str(args[0])), *r);
        return true;
    }
    // Unknown names fail, which the host reports as the method returning false.
    return false;
}

// Function pointers in NPClass order, ending with construct at the offset the class static_assert
// checks.
NPClass g_class = {NP_CLASS_STRUCT_VERSION, allocate,    deallocate,  invalidate,     hasMethod,
                   invoke,                  invokeDefault, hasProperty, getProperty, setProperty,
                   removeProperty,          enumerate,   construct};

// --- instance entry points ----------------------------------------------------------------

NPError nppNew(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
    if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
    Inst* in = new Inst;
    in->npp = npp;
    for (int i = 0; i < argc; ++i) {
        std::string n = argn[i], v = argv[i] ? argv[i] : "";
        // refuse returns its value as the error before pdata is set, so no instance data is left
        // behind.
        if (n == "refuse") {
            delete in;
            return static_cast<NPError>(std::atoi(v.c_str()));
        }
        if (n == "name") in->number = std::atoi(v.c_str());
        if (n == "models" && v == "none") in->negotiate = false;
        int rr, gg, bb;
        // A color that does not parse as three integers leaves the default.
        if (n == "color" && std::sscanf(v.c_str(), "%d,%d,%d", &rr, &gg, &bb) == 3)
            in->color = kp::Color::rgb(rr / 255.0, gg / 255.0, bb / 255.0);
    }
    // From here on instOf finds this instance.
    npp->pdata = in;
    NPBool yes = 0;
    // Core Animation is chosen only when negotiation is allowed and the browser offers it, and
    // Cocoa events are asked for only after that. With "models"="none", or without Core Animation,
    // neither is set.
    if (in->negotiate && npn->getvalue(npp, NPNVsupportsCoreAnimationBool, &yes) == NPERR_NO_ERROR && yes) {
        npn->setvalue(npp, NPPVpluginDrawingModel, reinterpret_cast<void*>(intptr_t(NPDrawingModelCoreAnimation)));
        yes = 0;
        if (npn->getvalue(npp, NPNVsupportsCocoaBool, &yes) == NPERR_NO_ERROR && yes)
            npn->setvalue(npp, NPPVpluginEventModel, reinterpret_cast<void*>(intptr_t(NPEventModelCocoa)));
    }
    return NPERR_NO_ERROR;
}

NPError nppDestroy(NPP npp, NPSavedData** save) {
    Inst* in = instOf(npp);
    if (!in) return NPERR_INVALID_INSTANCE_ERROR;
    {
        // This instance's queued async items are deleted and removed under the lock, so one that
        // runs later finds no entry and is counted instead.
        std::lock_guard<std::mutex> g(g_asyncLock);
        for (auto it = g_asyncPending.begin(); it != g_asyncPending.end();) {
            if ((*it)->first == in) {
                delete *it;
                it = g_asyncPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Gives back the references this instance holds: the kept object, the window from the first
    // SetWindow and its own reference to the scriptable object.
    if (in->kept) npn->releaseobject(in->kept);
    if (in->window) npn->releaseobject(in->window);
    if (in->scriptable) npn->releaseobject(in->scriptable);
    delete in;
    // With pdata cleared, later calls on this npp see no instance.
    npp->pdata = nullptr;
    if (save) *save = nullptr;
    return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP npp, NPWindow* w) {
    Inst* in = instOf(npp);
    if (!in) return NPERR_INVALID_INSTANCE_ERROR;
    if (!w) return NPERR_GENERIC_ERROR;
    in->win = *w;
    // Every call copies the window and bumps the count, but the window object is fetched only on
    // the first; a resize therefore brings the count to 2.
    if (in->setWindowCount++ == 0) npn->getvalue(npp, NPNVWindowNPObject, &in->window);
    return NPERR_NO_ERROR;
}

int16_t nppHandleEvent(NPP npp, void* event) {
    Inst* in = instOf(npp);
    auto* e = static_cast<NPCocoaEvent*>(event);
    if (!in || !e) return 0;
    switch (e->type) {
    case NPCocoaEventMouseDown:
    case NPCocoaEventMouseUp:
    case NPCocoaEventMouseDragged:
    // Mouse-down, mouse-up, drag and scroll go to the page as six arguments, headed by 400 plus
    // the event type. The event counts as handled even if the page call fails.
    case NPCocoaEventScrollWheel: {
        NPVariant a[6];
        INT32_TO_NPVARIANT(400 + e->type, a[0]);
        DOUBLE_TO_NPVARIANT(e->data.mouse.pluginX, a[1]);
        DOUBLE_TO_NPVARIANT(e->data.mouse.pluginY, a[2]);
        INT32_TO_NPVARIANT(e->data.mouse.clickCount, a[3]);
        DOUBLE_TO_NPVARIANT(e->data.mouse.deltaY, a[4]);
        INT32_TO_NPVARIANT(e->data.mouse.buttonNumber, a[5]);
        callPage(in, "PluginCallBack", a, 6);
        return 1;
    }
    default:
        // Every other event type, such as a key press, is left unhandled.
        return 0;
    }
}

NPError nppGetValue(NPP npp, NPPVariable variable, void* value) {
    Inst* in = instOf(npp);
    if (!in) return NPERR_INVALID_INSTANCE_ERROR;
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = "Kestrova Test Plug-in"; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString: *static_cast<const char**>(value) = "test"; return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        // The scriptable object is made once. Each request hands the host a new reference, while
        // the instance keeps its own until NPP_Destroy.
        if (!in->scriptable) in->scriptable = npn->createobject(npp, &g_class);
        *static_cast<NPObject**>(value) = npn->retainobject(in->scriptable);
        return NPERR_NO_ERROR;
    case NPPVpluginCoreAnimationLayer:
        // The layer is made on first request with the instance's color. Only its raw pointer
        // leaves; the shared_ptr in Inst keeps it alive.
        if (!in->layer) {
            in->layer = kp::Layer::make();
            in->layer->setBackgroundColor(in->color);
        }
        *static_cast<void**>(value) = in->layer.get();
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

// Accepts any setting for a non-null npp.
NPError nppSetValue(NPP npp, NPNVariable, void*) { return npp ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }

}  // namespace

EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* t) {
    // Refuses a missing table or one too small to reach didComposite; only six entries are filled.
    if (!t || t->size < offsetof(NPPluginFuncs, didComposite)) return NPERR_INVALID_FUNCTABLE_ERROR;
    t->newp = nppNew;
    t->destroy = nppDestroy;
    t->setwindow = nppSetWindow;
    t->event = nppHandleEvent;
    t->getvalue = nppGetValue;
    t->setvalue = nppSetValue;
    return NPERR_NO_ERROR;
}

EXPORT NPError NP_Initialize(NPNetscapeFuncs* f) {
    if (!f) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Stores the table and the calling thread before any instance can use them.
    npn = f;
    g_mainThread = pthread_self();
    g_state.initializeCount++;
    return NPERR_NO_ERROR;
}

EXPORT NPError NP_Shutdown() {
    g_state.shutdownCount++;
    return NPERR_NO_ERROR;
}

// Hands the tests the address of g_state.
EXPORT const void* kestrova_test_plugin_state() { return &g_state; }

EXPORT void kestrova_test_plugin_stop_noise() {
    // Setting the flag and then joining waits for the worker's current round to finish, so it
    // calls nothing afterwards.
    g_noiseStop = true;
    if (g_noise.joinable()) g_noise.join();
}
