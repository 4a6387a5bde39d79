// Page scripts: the Duktape heap, the page's window object as the plug-in sees it, plug-in
// objects as the script sees them (proxies whose traps call the object's class), timers, logging
// and the `host` helpers.
//
// Errors thrown into the script (duk_error) unwind with longjmp, so the functions here keep
// their C++ objects in inner blocks and throw only with plain buffers left on the stack.
#include "internal.h"

#include <kp/compositor.h>
#include <kp/main_thread.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <cstring>

namespace kestrova {
namespace host {

namespace {

// Duktape treats a key that starts with the 0xFF byte as hidden: page code cannot name or
// enumerate it. These three keys tie a proxy target to its plug-in object, and a method function
// to its target and its method name.
const char* const kNpObjKey = "\xFF" "npobj";    // on proxy targets: the plug-in object
const char* const kTargetKey = "\xFF" "target";  // on method functions: the proxy target
const char* const kNameKey = "\xFF" "name";      // on method functions: the method name

// The NPObject given to the plug-in for a script value. head must stay first so that an NPObject
// pointer and a JsObject pointer are the same address, which is what asJs relies on. key names the
// heap-stash entry "o<key>" that keeps the script value alive. host is the heap's owner; the other
// functions check it against g_host before they touch the stash.
struct JsObject {
    NPObject head;
    Host::Impl* host;
    uint64_t key;
};

// Only valid for objects of g_jsClass, which jsAllocate sized as a whole JsObject.
JsObject* asJs(NPObject* o) { return reinterpret_cast<JsObject*>(o); }

// Helpers written in the script language itself: every use of a script value that can run page
// code (getters, proxies, functions) goes through a protected call of one of them.
const char* const kHelpers =
    "({"
    "get: function (o, k) { return o[k]; },"
    "set: function (o, k, v) { o[k] = v; return true; },"
    "has: function (o, k) { return (typeof o === 'object' || typeof o === 'function') && o !== null && (k in o); },"
    "del: function (o, k) { return delete o[k]; },"
    "isFunction: function (o, k) { return typeof o[k] === 'function'; },"
    "keys: function (o) { return Object.keys(o); },"
    "invoke: function (o, k) { var a = Array.prototype.slice.call(arguments, 2); return o[k].apply(o, a); },"
    "construct: function (f) { var a = Array.prototype.slice.call(arguments, 1); return Reflect.construct(f, a); },"
    "show: function (v) { if (typeof v === 'string') return v;"
    "  if (typeof v === 'function') return '[function]';"
    "  if (typeof v === 'object' && v !== null) { try { var s = JSON.stringify(v); if (s !== undefined) return s; } catch (e) {} }"
    "  return String(v); }"
    "})";

// Stash names are a prefix plus a decimal number: "o" for wrapped script values, "t" for timer
// records. For example, prefix "o" with key 12 gives "o12". Keys come from counters that only
// count up, so deleting an old entry can never remove a newer one.
std::string stashName(const char* prefix, uint64_t key) { return prefix + std::to_string(key); }

void stashPut(duk_context* ctx, const std::string& name, duk_idx_t idx) {
    // Normalized first because pushing the stash moves relative indices. Without it, -1 would name
    // the stash itself rather than the caller's value.
    idx = duk_normalize_index(ctx, idx);
    // Leaves the stack as it found it: stash, value copy, then the stash is popped once the value
    // is stored.
    duk_push_heap_stash(ctx);
    duk_dup(ctx, idx);
    duk_put_prop_string(ctx, -2, name.c_str());
    duk_pop(ctx);
}

// Pushes the stashed value (undefined when missing); returns whether it was there.
bool stashPush(duk_context* ctx, const std::string& name) {
    // Leaves exactly one value on the stack either way, so a caller that gets false must still pop
    // it or reset the top.
    duk_push_heap_stash(ctx);
    bool ok = duk_get_prop_string(ctx, -1, name.c_str()) != 0;
    // Drops the stash from under the fetched value.
    duk_remove(ctx, -2);
    return ok;
}

void stashDel(duk_context* ctx, const std::string& name) {
    duk_push_heap_stash(ctx);
    duk_del_prop_string(ctx, -1, name.c_str());
    duk_pop(ctx);
}

// Leaves the named function from the kHelpers object on top. scriptStart must have stashed
// "helpers" first.
void pushHelper(duk_context* ctx, const char* name) {
    stashPush(ctx, "helpers");
    duk_get_prop_string(ctx, -1, name);
    duk_remove(ctx, -2);
}

// The error on top of the stack as text (with the line where the script knows it).
std::string errorText(duk_context* ctx, duk_idx_t idx) {
    // Normalized because the property read below pushes onto the stack.
    idx = duk_normalize_index(ctx, idx);
    std::string text;
    // For Error objects the "stack" property carries the file and line. Other thrown values, such
    // as strings or numbers, fall back to duk_safe_to_string, which does not throw even if the
    // value's own conversion does.
    if (duk_is_error(ctx, idx)) {
        duk_get_prop_string(ctx, idx, "stack");
        if (duk_is_string(ctx, -1)) text = duk_get_string(ctx, -1);
        duk_pop(ctx);
    }
    if (text.empty()) text = duk_safe_to_string(ctx, idx);
    return text;
}

// A script error that nothing caught: the page has failed.
void pageFailed(Host::Impl* h, const std::string& where, const std::string& message) {
    if (h->exitRequested) return;  // host.exit() unwinds the script with an error of its own
    // Only the first failure's message is kept in h->error. Later failures are still reported
    // through diag.
    if (!h->failed) {
        h->failed = true;
        h->error = where + ": " + message;
    }
    h->diag("kestrova-host: %s: %s", where.c_str(), message.c_str());
}

// After host.exit() or a failure the rest of the script only unwinds: every further call into
// the host or the plug-in throws.
duk_ret_t unwind(duk_context* ctx) {
    // Called at the start of host and plug-in entry points. A page that catches the unwinding
    // error and carries on therefore gets a fresh throw on its next call, and never does real work
    // after the end.
    Host::Impl* h = g_host;
    if (h->exitRequested) return duk_error(ctx, DUK_ERR_ERROR, "host.exit(%d)", h->exitCode);
    return duk_error(ctx, DUK_ERR_ERROR, "the page has already failed");
}

bool ending() { return g_host->exitRequested || g_host->failed; }

// Accepts only the canonical decimal form of a value from 0 to INT32_MAX. "7" and "0" pass; "07",
// "-1", "", "1e3" and "2147483648" do not. The ten-digit limit keeps n within long long before the
// INT32_MAX check.
bool isIndexKey(const std::string& k, int32_t* v) {
    if (k.empty() || k.size() > 10) return false;
    // A leading zero keeps keys like "07" as string identifiers, so only "7" maps to the integer
    // 7.
    if (k.size() > 1 && k[0] == '0') return false;
    long long n = 0;
    for (char c : k) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > INT32_MAX) return false;
    *v = static_cast<int32_t>(n);
    return true;
}

// Script property names always arrive as strings. Index-like names become integer identifiers, so
// the plug-in sees obj[3] and obj["3"] as the integer 3, and every other name as a string
// identifier.
NPIdentifier keyIdentifier(const std::string& k) {
    int32_t v;
    if (isIndexKey(k, &v)) return intIdentifier(v);
    return stringIdentifier(k);
}

// The reverse of keyIdentifier. String identifiers become script strings; any identifier not
// reported as a string is pushed as its integer value.
void pushIdentifier(duk_context* ctx, NPIdentifier id) {
    std::string name;
    int32_t v = 0;
    if (identifierIsString(id, &name, &v))
        duk_push_lstring(ctx, name.data(), name.size());
    else
        duk_push_int(ctx, v);
}

// For messages only: integer identifiers become their decimal text, for example 5 becomes "5".
std::string identifierName(NPIdentifier id) {
    std::string name;
    int32_t v = 0;
    if (identifierIsString(id, &name, &v)) return name;
    return std::to_string(v);
}

// Declared ahead because pushVariant needs it and its definition uses the traps defined further
// down.
void pushPluginObject(Host::Impl* h, NPObject* o);

// NPVariant to script value. The variant stays the caller's.
void pushVariant(Host::Impl* h, const NPVariant& v) {
    // Pushes exactly one value for every variant type. Unknown types become undefined.
    duk_context* ctx = h->ctx;
    switch (v.type) {
    case NPVariantType_Void: duk_push_undefined(ctx); break;
    case NPVariantType_Null: duk_push_null(ctx); break;
    case NPVariantType_Bool: duk_push_boolean(ctx, v.value.boolValue); break;
    case NPVariantType_Int32: duk_push_int(ctx, v.value.intValue); break;
    case NPVariantType_Double: duk_push_number(ctx, v.value.doubleValue); break;
    case NPVariantType_String:
        // A null character pointer gives the empty string, whatever UTF8Length says.
        if (v.value.stringValue.UTF8Characters)
            duk_push_lstring(ctx, v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
        else
            duk_push_string(ctx, "");
        break;
    case NPVariantType_Object: {
        NPObject* o = v.value.objectValue;
        // A null pointer, or one the registry no longer knows as live, becomes null instead of
        // being dereferenced.
        if (!o || !isLiveObject(o)) {
            duk_push_null(ctx);
        } else if (o->_class == &g_jsClass) {
            if (asJs(o)->host != h || !stashPush(ctx, stashName("o", asJs(o)->key))) {
                duk_pop(ctx);
                duk_push_undefined(ctx);
            }
        } else {
            // Any other plug-in object becomes a new proxy holding its own reference.
            pushPluginObject(h, o);
        }
        break;
    }
    default: duk_push_undefined(ctx); break;
    }
}

// Hands the value at idx to the plug-in as a new g_jsClass object carrying one reference for the
// caller. The heap stash holds the value under "o<key>" until jsDeallocate deletes that entry, so
// the script value lives as long as the plug-in keeps references. Returns null when createObject
// fails; in that case nothing is stashed.
NPObject* wrapScriptValue(Host::Impl* h, duk_idx_t idx) {
    NPObject* o = createObject(nullptr, &g_jsClass);
    if (!o) return nullptr;
    JsObject* j = asJs(o);
    j->host = h;
    // Keys start at 1 and are never reused.
    j->key = h->nextStashKey++;
    stashPut(h->ctx, stashName("o", j->key), idx);
    return o;
}

// The plug-in object behind a proxy the script holds, or null.
NPObject* proxiedObject(duk_context* ctx, duk_idx_t idx) {
    // Non-objects give null. Objects that are not proxies of plug-in objects have no hidden key,
    // and duk_get_pointer on the missing value gives null.
    if (!duk_is_object(ctx, idx)) return nullptr;
    // Hidden keys bypass proxy traps, so this reads the target.
    duk_get_prop_string(ctx, idx, kNpObjKey);
    NPObject* o = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return o;
}

// Script value to NPVariant, owned by the receiver: strings in NPN_MemAlloc blocks, objects with
// one reference.
void toVariant(Host::Impl* h, duk_idx_t idx, NPVariant* out) {
    // Exactly one of the variant types is written. The caller owns the result and gives it back
    // with releaseVariant.
    duk_context* ctx = h->ctx;
    // Starts as void, so undefined, symbols, buffers and pointers stay void. So does a string
    // whose copy could not be allocated.
    VOID_TO_NPVARIANT(*out);
    switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL: NULL_TO_NPVARIANT(*out); break;
    case DUK_TYPE_BOOLEAN: BOOLEAN_TO_NPVARIANT(duk_get_boolean(ctx, idx), *out); break;
    case DUK_TYPE_NUMBER: {
        double d = duk_get_number(ctx, idx);
        // Whole numbers in int32 range become Int32: 3.0 gives Int32 3. 3.5, 2147483648, NaN and
        // Infinity stay doubles. Negative zero also stays a double so its sign survives the trip
        // to the plug-in.
        if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d)))
            INT32_TO_NPVARIANT(static_cast<int32_t>(d), *out);
        else
            DOUBLE_TO_NPVARIANT(d, *out);
        break;
    }
    case DUK_TYPE_STRING: {
        duk_size_t n = 0;
        const char* s = duk_get_lstring(ctx, idx, &n);
        // Copied into a browser-allocated block, so the plug-in can free it with
        // NPN_ReleaseVariantValue. The length comes from the engine, so embedded NUL bytes are
        // kept.
        char* copy = memStrdup(s, n);
        if (copy) STRINGN_TO_NPVARIANT(copy, n, *out);
        break;
    }
    case DUK_TYPE_OBJECT:
    // Lightweight functions are treated like function objects and get wrapped too.
    case DUK_TYPE_LIGHTFUNC: {
        NPObject* o = proxiedObject(ctx, idx);
        // A proxy of a live plug-in object goes back as that same plug-in object with one new
        // reference. Any other object, including a proxy whose plug-in object is gone, is wrapped
        // as a script value.
        if (o && isLiveObject(o)) {
            retainObject(o);
        } else {
            o = wrapScriptValue(h, idx);
        }
        if (o) OBJECT_TO_NPVARIANT(o, *out);
        break;
    }
    default: break;
    }
}

// Owns the argument variants built by toVariant and releases every one of them when the enclosing
// block ends. That happens before any duk_error further down unwinds past it.
struct Variants {
    std::vector<NPVariant> v;
    ~Variants() {
        for (auto& x : v) releaseVariant(&x);
    }
};

// --- plug-in objects seen from the script -------------------------------------------------

NPObject* targetObject(duk_context* ctx, duk_idx_t target) {
    // The same read as proxiedObject without the object check. target must be a proxy target made
    // by pushPluginObject.
    duk_get_prop_string(ctx, target, kNpObjKey);
    NPObject* o = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return o;
}

// The proxy target is a function so that the proxy can be called and used with new; the apply and
// construct traps only fire on a callable target. Its body never runs, because the traps take
// every call.
duk_ret_t proxyTargetFn(duk_context*) { return 0; }

// Runs when the target is collected and again, at the latest, when the heap is destroyed. The
// pointer is cleared before the release, so a second run finds null and releases nothing.
duk_ret_t finalizeTarget(duk_context* ctx) {
    NPObject* o = targetObject(ctx, 0);
    if (!o) return 0;
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kNpObjKey);
    releaseObject(o);
    return 0;
}

// Checks done before every use of a plug-in object from the script. Fills err on refusal.
bool objectUsable(NPObject* o, char* err, size_t n) {
    if (!o || !isLiveObject(o)) {
        std::snprintf(err, n, "the plug-in object is gone");
        return false;
    }
    if (isInvalidated(o)) {
        std::snprintf(err, n, "the plug-in instance of this object has been destroyed");
        return false;
    }
    return true;
}

// Names the script engine itself looks up on any object; they reach the plug-in only when it
// says it has such a property, so printing or converting a plug-in object works.
bool engineName(const std::string& k) {
    return k == "toString" || k == "valueOf" || k == "toJSON" || k == "constructor" || k == "then" ||
           k == "inspect" || k == "prototype" || k == "length" || k == "name";
}

duk_ret_t callMethod(duk_context* ctx);

// Returned for "toString" when the plug-in has no such property, so String(obj) and console output
// give fixed text instead of asking the plug-in.
duk_ret_t pluginToString(duk_context* ctx) {
    duk_push_string(ctx, "[plug-in object]");
    return 1;
}

// Calls a class slot of the plug-in and turns NPN_SetException or a false result into an error.
template <typename F>
bool callPlugin(Host::Impl* h, F&& f, const char* what, char* err, size_t n) {
    // Cleared first so that an exception set during an earlier call cannot be blamed on this one.
    h->exceptionPending = false;
    bool ok = f();
    // NPN_SetException wins over the return value: a slot that sets an exception and returns true
    // still fails, with the plug-in's message as the error text.
    if (h->exceptionPending) {
        h->exceptionPending = false;
        std::snprintf(err, n, "%s", h->exceptionMessage.c_str());
        return false;
    }
    if (!ok) {
        std::snprintf(err, n, "%s", what);
        return false;
    }
    return true;
}

// Proxy get trap. Stack: target at 0, key at 1, receiver at 2. On success it returns one pushed
// value; otherwise it throws with err after the inner block has destroyed its strings.
duk_ret_t trapGet(duk_context* ctx) {
    if (ending()) return unwind(ctx);
    Host::Impl* h = g_host;
    char err[768] = {0};
    // Symbol keys, such as the iterator symbol, read the target function directly and never reach
    // the plug-in.
    if (duk_is_symbol(ctx, 1)) {
        duk_dup(ctx, 1);
        duk_get_prop(ctx, 0);
        return 1;
    }
    {
        NPObject* o = targetObject(ctx, 0);
        std::string key = duk_to_string(ctx, 1);
        if (objectUsable(o, err, sizeof err)) {
            NPIdentifier id = keyIdentifier(key);
            NPClass* c = o->_class;
            // The property check comes first, so a name the plug-in reports as both a property and
            // a method is read as a property.
            bool hasProp = c->hasProperty && c->hasProperty(o, id);
            if (hasProp) {
                NPVariant v;
                VOID_TO_NPVARIANT(v);
                std::string what = "reading the plug-in property \"" + key + "\" failed";
                // A class without getProperty fails here with the "reading ... failed" text.
                if (callPlugin(h, [&] { return c->getProperty && c->getProperty(o, id, &v); }, what.c_str(), err,
                               sizeof err)) {
                    pushVariant(h, v);
                }
                releaseVariant(&v);
                // An empty err means the read succeeded. Otherwise it falls through to the throw
                // at the end of the function.
                if (!err[0]) return 1;
            } else if (key == "toString") {
                duk_push_c_function(ctx, pluginToString, 0);
                return 1;
            } else if (engineName(key)) {
                duk_dup(ctx, 1);
                duk_get_prop(ctx, 0);
                return 1;
            } else if (c->hasMethod && c->hasMethod(o, id)) {
                duk_push_c_function(ctx, callMethod, DUK_VARARGS);
                duk_dup(ctx, 0);
                duk_put_prop_string(ctx, -2, kTargetKey);
                duk_push_lstring(ctx, key.data(), key.size());
                duk_put_prop_string(ctx, -2, kNameKey);
                return 1;
            } else {
                // Names the plug-in knows neither as property nor as method read as undefined
                // rather than throwing.
                duk_push_undefined(ctx);
                return 1;
            }
        }
    }
    // Reached only after a refusal or a failed read, with err filled.
    return duk_error(ctx, DUK_ERR_ERROR, "%s", err);
}

// Proxy set trap. Stack: target at 0, key at 1, value at 2, receiver at 3.
duk_ret_t trapSet(duk_context* ctx) {
    if (ending()) return unwind(ctx);
    Host::Impl* h = g_host;
    char err[768] = {0};
    if (duk_is_symbol(ctx, 1)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "symbol properties cannot be set on a plug-in object");
    {
        NPObject* o = targetObject(ctx, 0);
        std::string key = duk_to_string(ctx, 1);
        if (objectUsable(o, err, sizeof err)) {
            NPIdentifier id = keyIdentifier(key);
            NPVariant v;
            // The plug-in gets its own copy of the value, which is released right after the call.
            // A plug-in that wants to keep an object must retain it during setProperty.
            toVariant(h, 2, &v);
            std::string what = "writing the plug-in property \"" + key + "\" failed";
            callPlugin(h, [&] { return o->_class->setProperty && o->_class->setProperty(o, id, &v); }, what.c_str(),
                       err, sizeof err);
            releaseVariant(&v);
        }
    }
    // Failures throw rather than return false. Returning false would only raise an error in
    // strict-mode code.
    if (err[0]) return duk_error(ctx, DUK_ERR_ERROR, "%s", err);
    duk_push_true(ctx);
    return 1;
}

// Proxy has trap, used by the in operator. It never throws: a gone or invalidated object answers
// false, and it runs even while the page is ending.
duk_ret_t trapHas(duk_context* ctx) {
    if (duk_is_symbol(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    bool has = false;
    {
        NPObject* o = targetObject(ctx, 0);
        std::string key = duk_to_string(ctx, 1);
        char err[256];
        if (objectUsable(o, err, sizeof err)) {
            NPIdentifier id = keyIdentifier(key);
            NPClass* c = o->_class;
            // A name counts if the plug-in reports it either as a property or as a method.
            has = (c->hasProperty && c->hasProperty(o, id)) || (c->hasMethod && c->hasMethod(o, id));
        }
    }
    duk_push_boolean(ctx, has);
    return 1;
}

// Answers true only when the plug-in's removeProperty exists and succeeds. Symbols and gone
// objects answer false without an error.
duk_ret_t trapDelete(duk_context* ctx) {
    if (duk_is_symbol(ctx, 1)) {
        duk_push_false(ctx);
        return 1;
    }
    bool done = false;
    {
        NPObject* o = targetObject(ctx, 0);
        std::string key = duk_to_string(ctx, 1);
        char err[256];
        if (objectUsable(o, err, sizeof err)) {
            NPIdentifier id = keyIdentifier(key);
            done = o->_class->removeProperty && o->_class->removeProperty(o, id);
        }
    }
    duk_push_boolean(ctx, done);
    return 1;
}

// Arguments from a script array (apply and construct traps) or from the call's own stack.
void collectArguments(Host::Impl* h, duk_idx_t first, duk_idx_t count, Variants* out) {
    // Converts the count values at stack positions first to first + count - 1; the caller's
    // Variants then owns them.
    out->v.resize(static_cast<size_t>(count));
    for (duk_idx_t i = 0; i < count; ++i) toVariant(h, first + i, &out->v[static_cast<size_t>(i)]);
}

// A non-object gives no arguments. Each element is read, converted and popped in turn, so the
// stack ends as it began.
void collectArray(Host::Impl* h, duk_idx_t array, Variants* out) {
    duk_context* ctx = h->ctx;
    duk_size_t n = duk_is_object(ctx, array) ? duk_get_length(ctx, array) : 0;
    out->v.resize(n);
    for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, array, static_cast<duk_uarridx_t>(i));
        toVariant(h, -1, &out->v[i]);
        duk_pop(ctx);
    }
}

// Shared body of the apply trap (target, thisArg, argument list, so the list is at index 2) and
// the construct trap (target, argument list, newTarget, so the list is at index 1). thisArg is
// never used, because invokeDefault has no this.
duk_ret_t trapApplyOrConstruct(duk_context* ctx, bool construct) {
    if (ending()) return unwind(ctx);
    Host::Impl* h = g_host;
    char err[768] = {0};
    {
        NPObject* o = targetObject(ctx, 0);
        if (objectUsable(o, err, sizeof err)) {
            Variants args;
            collectArray(h, construct ? 1 : 2, &args);
            NPVariant result;
            VOID_TO_NPVARIANT(result);
            uint32_t n = static_cast<uint32_t>(args.v.size());
            const NPVariant* a = args.v.data();
            NPClass* c = o->_class;
            bool ok;
            if (construct) {
                // Only classes whose structVersion is at least NP_CLASS_STRUCT_VERSION_CTOR have
                // the construct field. Older class structs end before it, so for them construct
                // fails as if the slot were empty.
                NPConstructFunctionPtr f = c->structVersion >= NP_CLASS_STRUCT_VERSION_CTOR ? c->construct : nullptr;
                ok = callPlugin(h, [&] { return f && f(o, a, n, &result); }, "constructing with the plug-in object failed",
                                err, sizeof err);
            } else {
                ok = callPlugin(h, [&] { return c->invokeDefault && c->invokeDefault(o, a, n, &result); },
                                "calling the plug-in object failed", err, sizeof err);
            }
            // Pushed before the result is released: strings are copied into the engine and objects
            // take references of their own, so the release below cannot invalidate what the script
            // got.
            if (ok) pushVariant(h, result);
            releaseVariant(&result);
            if (ok) return 1;
        }
    }
    return duk_error(ctx, DUK_ERR_ERROR, "%s", err);
}

duk_ret_t trapApply(duk_context* ctx) { return trapApplyOrConstruct(ctx, false); }
duk_ret_t trapConstruct(duk_context* ctx) { return trapApplyOrConstruct(ctx, true); }

// The native function made by trapGet for a method. Its this is ignored: it always calls the
// object it was read from, with every argument on its own stack.
duk_ret_t callMethod(duk_context* ctx) {
    if (ending()) return unwind(ctx);
    Host::Impl* h = g_host;
    char err[768] = {0};
    // Taken before anything is pushed, so argc counts only the script's arguments.
    duk_idx_t argc = duk_get_top(ctx);
    {
        duk_push_current_function(ctx);
        duk_get_prop_string(ctx, -1, kTargetKey);
        NPObject* o = targetObject(ctx, -1);
        duk_get_prop_string(ctx, -2, kNameKey);
        std::string name = duk_safe_to_string(ctx, -1);
        // Pops the current function, its target and the name.
        duk_pop_3(ctx);
        if (objectUsable(o, err, sizeof err)) {
            Variants args;
            collectArguments(h, 0, argc, &args);
            NPVariant result;
            VOID_TO_NPVARIANT(result);
            NPIdentifier id = keyIdentifier(name);
            std::string what = "the plug-in method \"" + name + "\" failed (it returned false)";
            uint32_t n = static_cast<uint32_t>(args.v.size());
            bool ok = callPlugin(
                h, [&] { return o->_class->invoke && o->_class->invoke(o, id, args.v.data(), n, &result); },
                what.c_str(), err, sizeof err);
            if (ok) pushVariant(h, result);
            releaseVariant(&result);
            if (ok) return 1;
        }
    }
    return duk_error(ctx, DUK_ERR_ERROR, "%s", err);
}

// Each call makes a new proxy with its own target and one reference of its own. The same plug-in
// object pushed twice gives two unequal proxies, and each gives its reference back when it is
// collected. Leaves only the proxy on the stack, because duk_push_proxy consumes the target and
// the handler.
void pushPluginObject(Host::Impl* h, NPObject* o) {
    duk_context* ctx = h->ctx;
    retainObject(o);  // the proxy's reference, given back by the target's finalizer
    duk_push_c_function(ctx, proxyTargetFn, DUK_VARARGS);
    duk_push_pointer(ctx, o);
    duk_put_prop_string(ctx, -2, kNpObjKey);
    duk_push_c_function(ctx, finalizeTarget, 2);
    // Two-argument finalizer: Duktape passes the object and a flag telling whether the heap is
    // being destroyed.
    duk_set_finalizer(ctx, -2);
    stashPush(ctx, "handler");
    // Every proxy shares the one stashed trap object that scriptStart built.
    duk_push_proxy(ctx, 0);
}

// --- console, timers ----------------------------------------------------------------------

std::string joinArguments(duk_context* ctx) {
    // Joins every argument of the current call with single spaces, each through the show helper in
    // a protected call. For example, ("n", 3, {a: 1}) gives n 3 {"a":1}. An argument whose
    // conversion throws, for instance from a throwing toJSON, prints as [unprintable] instead of
    // unwinding the caller.
    std::string line;
    duk_idx_t n = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < n; ++i) {
        if (i) line += ' ';
        pushHelper(ctx, "show");
        duk_dup(ctx, i);
        if (duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS)
            line += duk_safe_to_string(ctx, -1);
        else
            line += "[unprintable]";
        // Pops the shown text or the error value, leaving the arguments where they were.
        duk_pop(ctx);
    }
    return line;
}

// console.log, info, debug, print and host.log go to the page log (Options.pageLog). Once the page
// is ending they throw like every other host call.
duk_ret_t consoleLog(duk_context* ctx) {
    if (ending()) return unwind(ctx);
    {
        std::string line = joinArguments(ctx);
        g_host->pageLog(line);
    }
    return 0;
}

// console.warn and console.error go to diagnostics. They have no ending check, so a catch block
// can still report while the page unwinds.
duk_ret_t consoleError(duk_context* ctx) {
    {
        std::string line = joinArguments(ctx);
        g_host->diag("%s", line.c_str());
    }
    return 0;
}

void fireTimer(Host::Impl* h, int id) {
    // The run-loop callback captures h, so it first checks that h is still the process's host with
    // a live heap. It does nothing after host.exit() or a failure.
    if (g_host != h || !h->ctx || h->failed || h->exitRequested) return;
    duk_context* ctx = h->ctx;
    auto it = h->timers.find(id);
    if (it == h->timers.end()) return;
    bool repeats = it->second->repeats();
    std::string name = stashName("t", static_cast<uint64_t>(id));
    duk_idx_t top = duk_get_top(ctx);
    // A missing record means the timer was cleared; the pushed undefined is dropped.
    if (!stashPush(ctx, name)) {
        duk_set_top(ctx, top);
        return;
    }
    // A one-shot timer is removed before its callback runs. A clearTimeout of its own id inside
    // the callback then finds nothing, and the id is free of state afterwards.
    if (!repeats) {
        h->timers.erase(id);
        stashDel(ctx, name);
    }
    // The record is an array of the callback followed by its extra arguments. For example,
    // setTimeout(f, 10, "a", 2) stores [f, "a", 2], so n = 3 and f is called as f("a", 2) with an
    // undefined this.
    duk_idx_t arr = duk_get_top_index(ctx);
    duk_size_t n = duk_get_length(ctx, arr);
    duk_get_prop_index(ctx, arr, 0);
    duk_push_undefined(ctx);
    for (duk_size_t i = 1; i < n; ++i) duk_get_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
    // An error escaping a timer callback fails the page.
    if (duk_pcall_method(ctx, static_cast<duk_idx_t>(n - 1)) != DUK_EXEC_SUCCESS)
        pageFailed(h, "error in a timer", errorText(ctx, -1));
    // Drops the record array and the call's result or error.
    duk_set_top(ctx, top);
}

// Shared body of setTimeout and setInterval, with arguments (callback, delay in milliseconds,
// extra arguments...). The callback and the extras are kept in the stash until the timer fires or
// is cleared.
duk_ret_t setTimer(duk_context* ctx, bool repeats) {
    if (ending()) return unwind(ctx);
    Host::Impl* h = g_host;
    if (!duk_is_function(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s needs a function", repeats ? "setInterval" : "setTimeout");
    double ms = duk_get_number_default(ctx, 1, 0);
    // Written as !(ms >= 0) so that NaN, as well as negative delays, becomes 0.
    if (!(ms >= 0)) ms = 0;
    // Ids start at 1 and are never reused. 0 is never a timer, so clearTimeout() without an
    // argument does nothing.
    int id = h->nextTimer++;
    duk_idx_t n = duk_get_top(ctx);
    duk_push_array(ctx);
    duk_dup(ctx, 0);
    duk_put_prop_index(ctx, -2, 0);
    for (duk_idx_t i = 2; i < n; ++i) {
        duk_dup(ctx, i);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i - 1));
    }
    stashPut(ctx, stashName("t", static_cast<uint64_t>(id)), -1);
    duk_pop(ctx);
    // Milliseconds become seconds for the run loop: 250 becomes 0.25. The timer object is kept in
    // the map, where clearTimeout and scriptStop can reach it.
    h->timers[id] = kp::Timer::schedule(ms / 1000.0, repeats, [h, id] { fireTimer(h, id); });
    duk_push_int(ctx, id);
    return 1;
}

duk_ret_t jsSetTimeout(duk_context* ctx) { return setTimer(ctx, false); }
duk_ret_t jsSetInterval(duk_context* ctx) { return setTimer(ctx, true); }

// Serves both clearTimeout and clearInterval, so either one clears either kind. Unknown ids,
// including those of one-shot timers that already fired, are ignored.
duk_ret_t jsClearTimer(duk_context* ctx) {
    Host::Impl* h = g_host;
    int id = duk_get_int_default(ctx, 0, 0);
    auto it = h->timers.find(id);
    if (it != h->timers.end()) {
        it->second->invalidate();
        h->timers.erase(it);
        stashDel(ctx, stashName("t", static_cast<uint64_t>(id)));
    }
    return 0;
}

// --- host helpers -------------------------------------------------------------------------

int instanceArg(duk_context* ctx, duk_idx_t opts) {
    // The "instance" field of an options object, or 0. Arguments that are not objects, such as
    // undefined, pick instance 0.
    int index = 0;
    if (duk_is_object(ctx, opts)) {
        duk_get_prop_string(ctx, opts, "instance");
        index = duk_get_int_default(ctx, -1, 0);
        duk_pop(ctx);
    }
    return index;
}

// Only a real number replaces the default: a string "3" or a missing field leaves dflt.
double optNumber(duk_context* ctx, duk_idx_t opts, const char* key, double dflt) {
    double v = dflt;
    if (duk_is_object(ctx, opts)) {
        duk_get_prop_string(ctx, opts, key);
        if (duk_is_number(ctx, -1)) v = duk_get_number(ctx, -1);
        duk_pop(ctx);
    }
    return v;
}

// True when opts.screen is truthy; any non-object opts gives false.
bool screenOption(duk_context* ctx, duk_idx_t opts) {
    bool on = false;
    if (duk_is_object(ctx, opts)) {
        duk_get_prop_string(ctx, opts, "screen");
        on = duk_to_boolean(ctx, -1);
        duk_pop(ctx);
    }
    return on;
}

// Only the types the helpers send need mapping. Every other type, including NPCocoaEventMouseDown,
// becomes a press.
kp::Event::Type screenEventType(NPCocoaEventType type) {
    switch (type) {
        case NPCocoaEventMouseUp: return kp::Event::MouseUp;
        case NPCocoaEventMouseDragged: return kp::Event::MouseDragged;
        case NPCocoaEventScrollWheel: return kp::Event::ScrollWheel;
        default: return kp::Event::MouseDown;
    }
}

// Sends one event; throws when the instance cannot take it. With opts.screen the point is on the
// screen and the event goes to the topmost window under it, else to the page.
duk_ret_t mouse(duk_context* ctx, NPCocoaEventType type, double x, double y, duk_idx_t opts, int clickCount,
                double dy) {
    // opts is a stack index. With opts.screen, the instance, button, modifiers and deltaX options
    // are not used, and an answer of 0 (nothing under the point) is returned rather than thrown.
    Host::Impl* h = g_host;
    if (screenOption(ctx, opts)) return h->self->sendScreenMouse(screenEventType(type), x, y, clickCount, dy);
    int index = instanceArg(ctx, opts);
    int button = static_cast<int>(optNumber(ctx, opts, "button", 0));
    uint32_t mods = static_cast<uint32_t>(optNumber(ctx, opts, "modifiers", 0));
    double dx = optNumber(ctx, opts, "deltaX", 0);
    int r = h->self->sendMouse(index, type, x, y, clickCount, dx, dy, button, mods);
    // A negative answer from sendMouse means the event could not be delivered; that becomes a
    // script error naming the instance.
    if (r < 0) return duk_error(ctx, DUK_ERR_ERROR, "instance %d cannot take mouse events (no such instance, or it did not select the Cocoa event model)", index);
    return r;
}

// duk_error does not return, so the read below happens only for numbers. The message counts
// arguments from 1: index 0 is reported as argument 1.
double numberArg(duk_context* ctx, duk_idx_t i, const char* fn) {
    if (!duk_is_number(ctx, i)) {
        duk_error(ctx, DUK_ERR_TYPE_ERROR, "%s: argument %d must be a number", fn, static_cast<int>(i + 1));
    }
    return duk_get_number(ctx, i);
}

// Options are at index 2; clickCount defaults to 1. It returns the plug-in's answer as a number.
duk_ret_t hostMouseDown(duk_context* ctx) {
    double x = numberArg(ctx, 0, "host.mouseDown"), y = numberArg(ctx, 1, "host.mouseDown");
    int cc = static_cast<int>(optNumber(ctx, 2, "clickCount", 1));
    duk_push_int(ctx, mouse(ctx, NPCocoaEventMouseDown, x, y, 2, cc, 0));
    return 1;
}

duk_ret_t hostMouseUp(duk_context* ctx) {
    double x = numberArg(ctx, 0, "host.mouseUp"), y = numberArg(ctx, 1, "host.mouseUp");
    int cc = static_cast<int>(optNumber(ctx, 2, "clickCount", 1));
    duk_push_int(ctx, mouse(ctx, NPCocoaEventMouseUp, x, y, 2, cc, 0));
    return 1;
}

// host.click(x, y[, {instance, clickCount, button, modifiers}]): a press and a release. With a
// click count of 2 the whole double click is sent (presses with counts 1 and 2).
duk_ret_t hostClick(duk_context* ctx) {
    // A count of 3 sends press and release pairs with counts 1, 2 and 3, six events in all. Counts
    // below 1 send a single click.
    double x = numberArg(ctx, 0, "host.click"), y = numberArg(ctx, 1, "host.click");
    int cc = static_cast<int>(optNumber(ctx, 2, "clickCount", 1));
    if (cc < 1) cc = 1;
    // The answers are combined with a bitwise AND, so for answers of 0 or 1 the result is true
    // only when every event was handled.
    int handled = 1;
    for (int c = 1; c <= cc; ++c) {
        handled &= mouse(ctx, NPCocoaEventMouseDown, x, y, 2, c, 0);
        handled &= mouse(ctx, NPCocoaEventMouseUp, x, y, 2, c, 0);
    }
    duk_push_boolean(ctx, handled);
    return 1;
}

// Always counts 1 and 2. A clickCount option is not read, but the other options at index 2, such
// as instance, still apply.
duk_ret_t hostDoubleClick(duk_context* ctx) {
    double x = numberArg(ctx, 0, "host.doubleClick"), y = numberArg(ctx, 1, "host.doubleClick");
    int handled = 1;
    for (int c = 1; c <= 2; ++c) {
        handled &= mouse(ctx, NPCocoaEventMouseDown, x, y, 2, c, 0);
        handled &= mouse(ctx, NPCocoaEventMouseUp, x, y, 2, c, 0);
    }
    duk_push_boolean(ctx, handled);
    return 1;
}

// host.drag(x1, y1, x2, y2[, {instance, steps}]): press, drags along the line, release.
duk_ret_t hostDrag(duk_context* ctx) {
    // Options are at index 4. Steps are clamped to 1 to 1000, with a default of 4.
    double x1 = numberArg(ctx, 0, "host.drag"), y1 = numberArg(ctx, 1, "host.drag");
    double x2 = numberArg(ctx, 2, "host.drag"), y2 = numberArg(ctx, 3, "host.drag");
    int steps = static_cast<int>(optNumber(ctx, 4, "steps", 4));
    if (steps < 1) steps = 1;
    if (steps > 1000) steps = 1000;
    int handled = mouse(ctx, NPCocoaEventMouseDown, x1, y1, 4, 1, 0);
    for (int i = 1; i <= steps; ++i) {
        // For example, (0, 0) to (100, 40) in 4 steps drags through (25, 10), (50, 20), (75, 30)
        // and (100, 40). The last drag point is the release point.
        double t = static_cast<double>(i) / steps;
        handled &= mouse(ctx, NPCocoaEventMouseDragged, x1 + (x2 - x1) * t, y1 + (y2 - y1) * t, 4, 1, 0);
    }
    handled &= mouse(ctx, NPCocoaEventMouseUp, x2, y2, 4, 1, 0);
    duk_push_boolean(ctx, handled);
    return 1;
}

// host.scroll(x, y, deltaY[, {instance, deltaX}]).
duk_ret_t hostScroll(duk_context* ctx) {
    // Options are at index 3. Scroll events carry a click count of 0; the answer is turned into a
    // boolean.
    double x = numberArg(ctx, 0, "host.scroll"), y = numberArg(ctx, 1, "host.scroll");
    double dy = numberArg(ctx, 2, "host.scroll");
    duk_push_boolean(ctx, mouse(ctx, NPCocoaEventScrollWheel, x, y, 3, 0, dy));
    return 1;
}

// host.screenshot(path[, instance | "screen"]) writes a PNG and returns {width, height}. The path,
// the image and the error text live in the inner block or in plain buffers, so the throw after it
// leaves no C++ object behind.
duk_ret_t hostScreenshot(duk_context* ctx) {
    Host::Impl* h = g_host;
    char err[600] = {0};
    int w = 0, hgt = 0;
    {
        std::string path = duk_is_string(ctx, 0) ? duk_get_string(ctx, 0) : "";
        int index = duk_is_number(ctx, 1) ? duk_get_int(ctx, 1) : -1;
        // The string "screen" composites the whole screen, a number picks one instance, and
        // anything else gives the page (-1).
        bool screen = duk_is_string(ctx, 1) && std::strcmp(duk_get_string(ctx, 1), "screen") == 0;
        if (path.empty()) {
            std::snprintf(err, sizeof err, "host.screenshot needs a file path");
        } else {
            kp::Image img = screen ? h->self->screenScreenshot() : h->self->screenshot(index);
            w = img.width;
            hgt = img.height;
            // An empty image means nothing could be captured, typically because there is no
            // instance with that index.
            if (img.width <= 0 || img.height <= 0)
                std::snprintf(err, sizeof err, "host.screenshot: nothing to show (no such instance %d)", index);
            else if (!kp::writePng(img, path))
                std::snprintf(err, sizeof err, "host.screenshot: cannot write %s", path.c_str());
        }
    }
    if (err[0]) return duk_error(ctx, DUK_ERR_ERROR, "%s", err);
    duk_push_object(ctx);
    duk_push_int(ctx, w);
    duk_put_prop_string(ctx, -2, "width");
    duk_push_int(ctx, hgt);
    duk_put_prop_string(ctx, -2, "height");
    return 1;
}

// Pushes [r, g, b, a].
void pushPixel(duk_context* ctx, const kp::Image::Pixel& p) {
    // Pushes one four-element array holding the pixel's channels in r, g, b, a order.
    duk_push_array(ctx);
    const int v[4] = {p.r, p.g, p.b, p.a};
    for (int i = 0; i < 4; ++i) {
        duk_push_int(ctx, v[i]);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
}

// host.pixel(x, y[, instance]) -> [r, g, b, a] of the page (or one instance), from the upper left.
duk_ret_t hostPixel(duk_context* ctx) {
    Host::Impl* h = g_host;
    // The casts truncate toward zero: 3.9 reads column 3, and -0.5 becomes 0, which is inside the
    // picture.
    int x = static_cast<int>(numberArg(ctx, 0, "host.pixel")), y = static_cast<int>(numberArg(ctx, 1, "host.pixel"));
    int index = duk_is_number(ctx, 2) ? duk_get_int(ctx, 2) : -1;
    bool screen = duk_is_string(ctx, 2) && std::strcmp(duk_get_string(ctx, 2), "screen") == 0;
    kp::Image::Pixel p;
    bool inside;
    {
        // The image lives only in this block, so it is freed before the RangeError below can
        // unwind.
        kp::Image img = screen ? h->self->screenScreenshot() : h->self->screenshot(index);
        inside = x >= 0 && y >= 0 && x < img.width && y < img.height;
        if (inside) p = img.at(x, y);
    }
    if (!inside) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "host.pixel: (%d, %d) is outside the picture", x, y);
    pushPixel(ctx, p);
    return 1;
}

// host.pixels([[x, y], ...][, instance]) -> [[r, g, b, a], ...]: many pixels of one picture (one
// composite of the page or instance for them all). Points outside the picture give null.
duk_ret_t hostPixels(duk_context* ctx) {
    // One screenshot serves every point, so all the values come from the same frame. An entry that
    // is not an array becomes (-1, -1) and yields null.
    Host::Impl* h = g_host;
    if (!duk_is_array(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "host.pixels: a list of [x, y] points");
    int index = duk_is_number(ctx, 1) ? duk_get_int(ctx, 1) : -1;
    duk_size_t n = duk_get_length(ctx, 0);
    std::vector<std::pair<int, int>> points;
    points.reserve(n);
    for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(ctx, 0, static_cast<duk_uarridx_t>(i));
        int x = -1, y = -1;
        if (duk_is_array(ctx, -1)) {
            duk_get_prop_index(ctx, -1, 0);
            x = static_cast<int>(duk_to_number(ctx, -1));
            duk_get_prop_index(ctx, -2, 1);
            y = static_cast<int>(duk_to_number(ctx, -1));
            duk_pop_2(ctx);
        }
        duk_pop(ctx);
        points.emplace_back(x, y);
    }
    // Every value is collected before anything is pushed, so the image is freed before the script
    // array is built.
    std::vector<std::optional<kp::Image::Pixel>> values;  // none outside the picture
    {
        kp::Image img = h->self->screenshot(index);
        for (auto [x, y] : points) {
            bool inside = x >= 0 && y >= 0 && x < img.width && y < img.height;
            values.push_back(inside ? std::optional<kp::Image::Pixel>(img.at(x, y)) : std::nullopt);
        }
    }
    duk_push_array(ctx);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i])
            pushPixel(ctx, *values[i]);
        else
            duk_push_null(ctx);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    return 1;
}

// host.answerPanel("/path" | ["/a", "/b"] | null | false): the answer for the next open or save
// panel (null or false cancels). Answers are used in order; with none queued a panel is cancelled.
duk_ret_t hostAnswerPanel(duk_context* ctx) {
    // A string queues an OK answer with that one path; an array queues an OK answer with each
    // element converted to text. Any other argument queues a PanelAnswer left at its defaults.
    Host::Impl* h = g_host;
    kp::PanelAnswer a;
    if (duk_is_string(ctx, 0)) {
        a.response = kp::kModalResponseOK;
        a.paths.push_back(duk_get_string(ctx, 0));
    } else if (duk_is_array(ctx, 0)) {
        a.response = kp::kModalResponseOK;
        duk_size_t n = duk_get_length(ctx, 0);
        for (duk_size_t i = 0; i < n; ++i) {
            duk_get_prop_index(ctx, 0, static_cast<duk_uarridx_t>(i));
            a.paths.push_back(duk_safe_to_string(ctx, -1));
            duk_pop(ctx);
        }
    }
    // Locked because a panel can be asked for from another thread, which pops from this same
    // queue.
    std::lock_guard<std::mutex> g(h->panelLock);
    h->panelAnswers.push_back(std::move(a));
    return 0;
}

// Copies the requests under the lock, then builds the script objects without holding it, so a
// thread asking for a panel never waits on script work. Each entry is {kind, message, name,
// allowedFileTypes, allowsOtherFileTypes, extensionHidden, canCreateDirectories, asSheet}.
duk_ret_t hostPanelRequests(duk_context* ctx) {
    Host::Impl* h = g_host;
    std::vector<kp::PanelRequest> list;
    {
        std::lock_guard<std::mutex> g(h->panelLock);
        list = h->panelRequests;
    }
    duk_push_array(ctx);
    for (size_t i = 0; i < list.size(); ++i) {
        duk_push_object(ctx);
        duk_push_string(ctx, list[i].kind == kp::PanelRequest::Open ? "open" : "save");
        duk_put_prop_string(ctx, -2, "kind");
        duk_push_string(ctx, list[i].message.c_str());
        duk_put_prop_string(ctx, -2, "message");
        duk_push_string(ctx, list[i].nameFieldStringValue.c_str());
        duk_put_prop_string(ctx, -2, "name");
        duk_push_array(ctx);
        for (size_t k = 0; k < list[i].allowedFileTypes.size(); ++k) {
            duk_push_string(ctx, list[i].allowedFileTypes[k].c_str());
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
        }
        duk_put_prop_string(ctx, -2, "allowedFileTypes");
        const bool flags[] = {list[i].allowsOtherFileTypes, list[i].extensionHidden, list[i].canCreateDirectories,
                              list[i].asSheet};
        const char* flagNames[] = {"allowsOtherFileTypes", "extensionHidden", "canCreateDirectories", "asSheet"};
        for (int k = 0; k < 4; ++k) {
            duk_push_boolean(ctx, flags[k]);
            duk_put_prop_string(ctx, -2, flagNames[k]);
        }
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    return 1;
}

// Each URL or file the plug-in asked to open becomes {kind: "url" | "file", target}.
duk_ret_t hostOpenRequests(duk_context* ctx) {
    std::vector<kp::OpenRequest> list = kp::openRequests();
    duk_push_array(ctx);
    for (size_t i = 0; i < list.size(); ++i) {
        duk_push_object(ctx);
        duk_push_string(ctx, list[i].kind == kp::OpenRequest::Url ? "url" : "file");
        duk_put_prop_string(ctx, -2, "kind");
        duk_push_string(ctx, list[i].target.c_str());
        duk_put_prop_string(ctx, -2, "target");
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    return 1;
}

duk_ret_t hostExit(duk_context* ctx) {
    Host::Impl* h = g_host;
    h->exitRequested = true;
    // The code is masked to 0 to 255: host.exit(256) gives 0, and host.exit(-1) gives 255.
    h->exitCode = duk_get_int_default(ctx, 0, 0) & 0xff;
    // The throw unwinds the rest of the script. pageFailed ignores it because exitRequested is
    // already set, and unwind makes every later host call throw again.
    return duk_error(ctx, DUK_ERR_ERROR, "host.exit(%d)", h->exitCode);
}

duk_ret_t hostKeepAlive(duk_context* ctx) {
    // host.keepAlive() with no argument turns it on; otherwise the argument's truthiness decides.
    // While it is on, runPage keeps turning the loop with no timers or queued work.
    g_host->keepAlive = duk_get_top(ctx) == 0 || duk_to_boolean(ctx, 0);
    return 0;
}

// host.wait(ms): turns the run loop (timers, callbacks) for that long.
duk_ret_t hostWait(duk_context* ctx) {
    Host::Impl* h = g_host;
    double ms = numberArg(ctx, 0, "host.wait");
    if (!(ms > 0)) ms = 0;
    // A nested turn of the main run loop, so timers, plug-in callbacks and display passes run
    // inside this call. It ends early on host.exit() or a failure, and fractions of a millisecond
    // are dropped.
    kp::RunLoop::main().runUntil([h] { return h->exitRequested || h->failed; },
                                 std::chrono::milliseconds(static_cast<long long>(ms)));
    return 0;
}

// host.waitFor(fn, ms): turns the run loop until fn() is true or ms pass; returns fn()'s last answer.
duk_ret_t hostWaitFor(duk_context* ctx) {
    Host::Impl* h = g_host;
    if (!duk_is_function(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "host.waitFor needs a function");
    // The default limit is 5000 ms. A limit of 0, a negative limit or NaN checks fn once, as far
    // as runUntil's own timing allows.
    double ms = duk_get_number_default(ctx, 1, 5000);
    bool threw = false;
    auto pred = [&]() {
        if (threw || h->exitRequested || h->failed) return true;
        duk_dup(ctx, 0);
        // On a throw, the error value is left on the stack, where duk_throw below rethrows it to
        // the caller of host.waitFor.
        if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
            threw = true;
            return true;
        }
        bool r = duk_to_boolean(ctx, -1);
        // Pops fn's result after reading its truthiness, so repeated checks do not grow the stack.
        duk_pop(ctx);
        return r;
    };
    bool ok = kp::RunLoop::main().runUntil(pred, std::chrono::milliseconds(static_cast<long long>(ms > 0 ? ms : 0)));
    if (threw) return duk_throw(ctx);  // the error left on the stack by the predicate
    // False on a time-out, and also when the page exited or failed while waiting.
    duk_push_boolean(ctx, ok && !h->exitRequested && !h->failed);
    return 1;
}

duk_ret_t hostResize(duk_context* ctx) {
    // host.resize(width, height[, instance]): the instance defaults to 0, and fractional sizes are
    // truncated. It returns Host::resize's answer.
    int w = static_cast<int>(numberArg(ctx, 0, "host.resize")), hh = static_cast<int>(numberArg(ctx, 1, "host.resize"));
    int index = duk_is_number(ctx, 2) ? duk_get_int(ctx, 2) : 0;
    duk_push_boolean(ctx, g_host->self->resize(index, w, hh));
    return 1;
}

duk_ret_t hostInstanceInfo(duk_context* ctx) {
    Host::Impl* h = g_host;
    int index = duk_get_int_default(ctx, 0, 0);
    // Out-of-range indices throw a RangeError instead of returning defaults.
    if (index < 0 || index >= h->self->instanceCount()) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "no instance %d", index);
    InstanceInfo info = h->self->instanceInfo(index);
    duk_push_object(ctx);
    duk_push_string(ctx, info.name.c_str());
    duk_put_prop_string(ctx, -2, "name");
    duk_push_string(ctx, info.pluginName.c_str());
    duk_put_prop_string(ctx, -2, "pluginName");
    duk_push_string(ctx, info.pluginDescription.c_str());
    duk_put_prop_string(ctx, -2, "pluginDescription");
    // The six integer fields are copied through parallel pointer and name tables; the two tables
    // must stay in the same order.
    const int* nums[] = {&info.x, &info.y, &info.width, &info.height, &info.drawingModel, &info.eventModel};
    const char* names[] = {"x", "y", "width", "height", "drawingModel", "eventModel"};
    for (int i = 0; i < 6; ++i) {
        duk_push_int(ctx, *nums[i]);
        duk_put_prop_string(ctx, -2, names[i]);
    }
    duk_push_boolean(ctx, info.hasLayer);
    duk_put_prop_string(ctx, -2, "hasLayer");
    return 1;
}

duk_ret_t hostStats(duk_context* ctx) {
    // Counters are longs and become script numbers (doubles).
    Stats s = g_host->self->stats();
    duk_push_object(ctx);
    duk_push_number(ctx, static_cast<double>(s.liveObjects));
    duk_put_prop_string(ctx, -2, "liveObjects");
    duk_push_number(ctx, static_cast<double>(s.outstandingMemory));
    duk_put_prop_string(ctx, -2, "outstandingMemory");
    duk_push_number(ctx, static_cast<double>(s.threadViolations));
    duk_put_prop_string(ctx, -2, "threadViolations");
    duk_push_number(ctx, static_cast<double>(s.badReleases));
    duk_put_prop_string(ctx, -2, "badReleases");
    duk_push_number(ctx, static_cast<double>(s.badFrees));
    duk_put_prop_string(ctx, -2, "badFrees");
    return 1;
}

// Runs another script file in the page's global scope; a relative path is read beside the page.
duk_ret_t hostInclude(duk_context* ctx) {
    Host::Impl* h = g_host;
    // duk_require_string throws a TypeError for a non-string argument.
    std::string path = duk_require_string(ctx, 0);
    // A relative path is joined to the page's folder: with pageDir "pages", "lib/x.js" becomes
    // "pages/lib/x.js". Absolute paths, and every path when pageDir is empty, are used as given.
    if (!path.empty() && path[0] != '/' && !h->pageDir.empty()) path = h->pageDir + "/" + path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return duk_error(ctx, DUK_ERR_ERROR, "host.include: cannot read %s", path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    duk_push_lstring(ctx, source.data(), source.size());
    duk_push_string(ctx, path.c_str());
    // Compiled as program code named by its path, then called unprotected. The included file runs
    // in the global scope, and its errors reach the caller of host.include like any other script
    // error.
    duk_compile(ctx, 0);
    duk_call(ctx, 0);
    return 0;
}

duk_ret_t hostDestroy(duk_context* ctx) {
    int index = static_cast<int>(numberArg(ctx, 0, "host.destroy"));
    // Returns Host::destroyInstance's answer: false when there is no such live instance.
    duk_push_boolean(ctx, g_host->self->destroyInstance(index));
    return 1;
}

duk_ret_t hostGc(duk_context* ctx) {
    // A second pass collects the objects whose finalizers ran in the first, such as proxy targets
    // that gave back plug-in references.
    duk_gc(ctx, 0);
    duk_gc(ctx, 0);
    return 0;
}

// --- the plug-in's windows and menus -------------------------------------------------------

// host.rightClick(x, y[, opts]): a right press and release (opts.screen: on the screen).
duk_ret_t hostRightClick(duk_context* ctx) {
    Host::Impl* h = g_host;
    double x = numberArg(ctx, 0, "host.rightClick"), y = numberArg(ctx, 1, "host.rightClick");
    if (screenOption(ctx, 2)) {
        // On the screen it uses the right-button event types at screen coordinates and returns
        // true only when both answers are nonzero.
        int a = h->self->sendScreenMouse(kp::Event::RightMouseDown, x, y);
        int b = h->self->sendScreenMouse(kp::Event::RightMouseUp, x, y);
        duk_push_boolean(ctx, a && b);
        return 1;
    }
    int index = instanceArg(ctx, 2);
    // On the page it sends a press and a release with button 1, click count 1 and no modifiers, to
    // the instance from the options (default 0).
    int a = h->self->sendMouse(index, NPCocoaEventMouseDown, x, y, 1, 0, 0, 1);
    int b = h->self->sendMouse(index, NPCocoaEventMouseUp, x, y, 1, 0, 0, 1);
    if (a < 0 || b < 0) return duk_error(ctx, DUK_ERR_ERROR, "instance %d cannot take mouse events", index);
    duk_push_boolean(ctx, a && b);
    return 1;
}

// host.windows() -> [{title, x, y, width, height, level, visible, key}], frames on the screen with
// the origin at its upper left (as the mouse helpers take them).
duk_ret_t hostWindows(duk_context* ctx) {
    std::vector<WindowInfo> list = g_host->self->windows();
    kp::Rect screen = kp::Screen::mainFrame();
    duk_push_array(ctx);
    for (size_t i = 0; i < list.size(); ++i) {
        const WindowInfo& w = list[i];
        duk_push_object(ctx);
        duk_push_string(ctx, w.title.c_str());
        duk_put_prop_string(ctx, -2, "title");
        // Converts platform frames (origin at the lower left of the main screen) to the upper-left
        // system that the mouse helpers use. For example, with a main screen at origin (0, 0) and
        // 900 high, a window at y 700 and 100 high has its top at 800, so its y is 100.
        double values[] = {w.frame.origin.x - screen.origin.x,
                           screen.origin.y + screen.height() - (w.frame.origin.y + w.frame.height()), w.frame.width(),
                           w.frame.height(), static_cast<double>(w.level)};
        const char* names[] = {"x", "y", "width", "height", "level"};
        for (int k = 0; k < 5; ++k) {
            duk_push_number(ctx, values[k]);
            duk_put_prop_string(ctx, -2, names[k]);
        }
        duk_push_boolean(ctx, w.visible);
        duk_put_prop_string(ctx, -2, "visible");
        duk_push_boolean(ctx, w.key);
        duk_put_prop_string(ctx, -2, "key");
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    return 1;
}

// host.answerMenu(index | null): the choice for the next context menu (null dismisses it).
duk_ret_t hostAnswerMenu(duk_context* ctx) {
    // Anything other than a number, null included, queues -1, which dismisses the menu.
    g_host->self->answerMenu(duk_is_number(ctx, 0) ? duk_get_int(ctx, 0) : -1);
    return 0;
}

// host.menus() -> [{title, items: [title, ...]}]: the context menus shown so far.
duk_ret_t hostMenus(duk_context* ctx) {
    // Each menu becomes {title, items}, with the item titles in menu order.
    std::vector<std::shared_ptr<kp::Menu>> list = kp::shownMenus();
    duk_push_array(ctx);
    for (size_t i = 0; i < list.size(); ++i) {
        duk_push_object(ctx);
        duk_push_string(ctx, list[i]->title().c_str());
        duk_put_prop_string(ctx, -2, "title");
        duk_push_array(ctx);
        const auto& items = list[i]->items();
        for (size_t k = 0; k < items.size(); ++k) {
            duk_push_string(ctx, items[k]->title().c_str());
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(k));
        }
        duk_put_prop_string(ctx, -2, "items");
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    return 1;
}

// Stores the new function on the object that was on top before the call.
void putFunction(duk_context* ctx, const char* name, duk_c_function fn, duk_idx_t nargs) {
    duk_push_c_function(ctx, fn, nargs);
    duk_put_prop_string(ctx, -2, name);
}

// Duktape calls this for an error outside any protected call, after which the heap cannot go on;
// the process stops.
void fatalHandler(void*, const char* msg) {
    std::fprintf(stderr, "kestrova-host: script engine failure: %s\n", msg ? msg : "?");
    std::abort();
}

// --- the class of script values handed to the plug-in -------------------------------------

NPObject* jsAllocate(NPP, NPClass*) { return reinterpret_cast<NPObject*>(std::calloc(1, sizeof(JsObject))); }

// The stash entry is deleted only while this host's heap is alive and not being destroyed.
// Otherwise the entry has gone, or is going, with the heap, and only the memory is freed.
void jsDeallocate(NPObject* o) {
    JsObject* j = asJs(o);
    Host::Impl* h = j->host;
    if (h && h == g_host && h->ctx && !h->heapDying) stashDel(h->ctx, stashName("o", j->key));
    std::free(j);
}

// The class slots forward to the exported js* functions, which the browser functions also call for
// objects of this class.
bool slotHasMethod(NPObject* o, NPIdentifier id) { return jsHasMethod(o, id); }
bool slotInvoke(NPObject* o, NPIdentifier id, const NPVariant* a, uint32_t n, NPVariant* r) {
    return jsInvoke(o, id, a, n, r);
}
bool slotInvokeDefault(NPObject* o, const NPVariant* a, uint32_t n, NPVariant* r) {
    return jsInvokeDefault(o, a, n, r);
}
bool slotHasProperty(NPObject* o, NPIdentifier id) { return jsHasProperty(o, id); }
bool slotGetProperty(NPObject* o, NPIdentifier id, NPVariant* r) { return jsGetProperty(o, id, r); }
bool slotSetProperty(NPObject* o, NPIdentifier id, const NPVariant* v) { return jsSetProperty(o, id, v); }
bool slotRemoveProperty(NPObject* o, NPIdentifier id) { return jsRemoveProperty(o, id); }
bool slotEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* n) { return jsEnumerate(o, ids, n); }
bool slotConstruct(NPObject* o, const NPVariant* a, uint32_t n, NPVariant* r) { return jsConstruct(o, a, n, r); }

// Pushes the wrapped value; null host when the script engine is gone or the page is ending
// (after host.exit() or a failure no page code runs any more).
Host::Impl* enter(NPObject* o, duk_idx_t* top) {
    // On success the wrapped value is on the stack at *top, and every caller resets the stack to
    // *top when done. On refusal the stack is unchanged.
    JsObject* j = asJs(o);
    Host::Impl* h = j->host;
    if (!h || h != g_host || !h->ctx || h->heapDying || h->exitRequested || h->failed) return nullptr;
    *top = duk_get_top(h->ctx);
    if (!stashPush(h->ctx, stashName("o", j->key))) {
        duk_set_top(h->ctx, *top);
        return nullptr;
    }
    return h;
}

// Runs helper(value, extra...) protected; the value is at `top`. Leaves the result on the stack.
bool runHelper(Host::Impl* h, const char* helper, duk_idx_t top, int extra, const char* where, bool failPage) {
    // The helper goes below the value, giving helper, value, extras, and the protected call
    // consumes all of them and leaves one result or error. For example, get turns [value, key]
    // into value[key]. failPage decides whether an error fails the page or is only logged.
    duk_context* ctx = h->ctx;
    pushHelper(ctx, helper);
    duk_insert(ctx, top);  // helper, value, extras...
    if (duk_pcall(ctx, 1 + extra) == DUK_EXEC_SUCCESS) return true;
    std::string msg = errorText(ctx, -1);
    if (failPage)
        pageFailed(h, where, msg);
    else
        h->diag("kestrova-host: %s: %s", where, msg.c_str());
    return false;
}

}  // namespace

// Slots in NPClass order: allocate, deallocate, invalidate (none), hasMethod, invoke,
// invokeDefault, hasProperty, getProperty, setProperty, removeProperty, enumerate, construct. The
// construct slot is read because the struct version covers it.
NPClass g_jsClass = {NP_CLASS_STRUCT_VERSION, jsAllocate,       jsDeallocate,     nullptr,
                     slotHasMethod,           slotInvoke,       slotInvokeDefault, slotHasProperty,
                     slotGetProperty,         slotSetProperty,  slotRemoveProperty, slotEnumerate,
                     slotConstruct};

// result is filled only on success. A getter that throws fails the page, and the plug-in gets
// false.
bool jsGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    pushIdentifier(h->ctx, id);
    bool ok = runHelper(h, "get", top, 1, "reading a page property", true);
    if (ok) toVariant(h, -1, result);
    duk_set_top(h->ctx, top);
    return ok;
}

// The plug-in's variant is only read; pushVariant copies it, so the variant stays the plug-in's.
bool jsSetProperty(NPObject* o, NPIdentifier id, const NPVariant* value) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    pushIdentifier(h->ctx, id);
    pushVariant(h, *value);
    bool ok = runHelper(h, "set", top, 2, "writing a page property", true);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsRemoveProperty(NPObject* o, NPIdentifier id) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    pushIdentifier(h->ctx, id);
    // True only when the delete helper's result is truthy; a thrown error is logged without
    // failing the page.
    bool ok = runHelper(h, "del", top, 1, "removing a page property", false) && duk_to_boolean(h->ctx, -1);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsHasProperty(NPObject* o, NPIdentifier id) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    pushIdentifier(h->ctx, id);
    // The helper answers false for primitives, so asking about a property of a wrapped number
    // gives false rather than the TypeError that in would throw.
    bool ok = runHelper(h, "has", top, 1, "looking up a page property", false) && duk_to_boolean(h->ctx, -1);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsHasMethod(NPObject* o, NPIdentifier id) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    pushIdentifier(h->ctx, id);
    // The isFunction helper reads the property, so a getter on it runs here.
    bool ok = runHelper(h, "isFunction", top, 1, "looking up a page method", false) && duk_to_boolean(h->ctx, -1);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsInvoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* result) {
    // The method check is a separate protected read. A name that is missing or not a function
    // gives false without failing the page.
    if (!jsHasMethod(o, id)) return false;
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    // A call may carry more values than a native frame has room for by default.
    if (!duk_check_stack(h->ctx, static_cast<duk_idx_t>(n) + 8)) {
        duk_set_top(h->ctx, top);
        return false;
    }
    pushIdentifier(h->ctx, id);
    for (uint32_t i = 0; i < n; ++i) pushVariant(h, args[i]);
    std::string where = "error in the page function " + identifierName(id);
    // The invoke helper receives the value, the name and then the n arguments, so there are 1 + n
    // extras. It calls the method with the wrapped value as this.
    bool ok = runHelper(h, "invoke", top, 1 + static_cast<int>(n), where.c_str(), true);
    if (ok) toVariant(h, -1, result);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsInvokeDefault(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    duk_context* ctx = h->ctx;
    // A value that cannot be called gives false without failing the page.
    if (!duk_is_callable(ctx, top) || !duk_check_stack(ctx, static_cast<duk_idx_t>(n) + 8)) {
        duk_set_top(ctx, top);
        return false;
    }
    std::string where = "error in a page function";
    // A function's non-empty name goes into the failure message; for example, a function named
    // onReady fails as "error in the page function onReady".
    duk_get_prop_string(ctx, top, "name");
    if (duk_is_string(ctx, -1) && duk_get_length(ctx, -1)) where = std::string("error in the page function ") + duk_get_string(ctx, -1);
    duk_pop(ctx);
    // The call uses undefined as this.
    duk_push_undefined(ctx);
    for (uint32_t i = 0; i < n; ++i) pushVariant(h, args[i]);
    bool ok = duk_pcall_method(ctx, static_cast<duk_idx_t>(n)) == DUK_EXEC_SUCCESS;
    if (ok)
        toVariant(h, -1, result);
    else
        pageFailed(h, where, errorText(ctx, -1));
    duk_set_top(ctx, top);
    return ok;
}

bool jsConstruct(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    if (!duk_check_stack(h->ctx, static_cast<duk_idx_t>(n) + 8)) {
        duk_set_top(h->ctx, top);
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) pushVariant(h, args[i]);
    // Runs through Reflect.construct, so a value that is not a constructor throws; that error is
    // only logged.
    bool ok = runHelper(h, "construct", top, static_cast<int>(n), "constructing a page object", false);
    if (ok) toVariant(h, -1, result);
    duk_set_top(h->ctx, top);
    return ok;
}

bool jsEnumerate(NPObject* o, NPIdentifier** ids, uint32_t* count) {
    duk_idx_t top;
    Host::Impl* h = enter(o, &top);
    if (!h) return false;
    duk_context* ctx = h->ctx;
    // Object.keys lists only own enumerable string keys, in the engine's order.
    bool ok = runHelper(h, "keys", top, 0, "listing page properties", false);
    if (ok) {
        duk_size_t n = duk_get_length(ctx, -1);
        // At least one slot is allocated, so memAlloc never gets a size of 0. An empty object
        // yields a valid list with a count of 0, which the plug-in frees with NPN_MemFree.
        NPIdentifier* list = static_cast<NPIdentifier*>(memAlloc(static_cast<uint32_t>((n ? n : 1) * sizeof(NPIdentifier))));
        if (!list) {
            ok = false;
        } else {
            for (duk_size_t i = 0; i < n; ++i) {
                duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(i));
                // Index-like keys become integer identifiers, as in the traps.
                list[i] = keyIdentifier(duk_safe_to_string(ctx, -1));
                duk_pop(ctx);
            }
            *ids = list;
            *count = static_cast<uint32_t>(n);
        }
    }
    duk_set_top(ctx, top);
    return ok;
}

bool jsEvaluate(const NPString* script, NPVariant* result) {
    Host::Impl* h = g_host;
    // Refused once the page is ending or the heap is gone. Script errors are only logged and never
    // fail the page.
    if (!h || !h->ctx || h->heapDying || h->exitRequested || h->failed) return false;
    duk_context* ctx = h->ctx;
    duk_idx_t top = duk_get_top(ctx);
    // The script's length comes from UTF8Length; a null character pointer is read as the empty
    // string.
    bool ok = duk_peval_lstring(ctx, script->UTF8Characters ? script->UTF8Characters : "", script->UTF8Length) == 0;
    if (ok)
        toVariant(h, -1, result);
    else
        h->diag("kestrova-host: NPN_Evaluate: %s", errorText(ctx, -1).c_str());
    duk_set_top(ctx, top);
    return ok;
}

bool scriptStart(Host::Impl* h) {
    // The heap uses the default allocators, with fatalHandler for errors outside protected calls.
    h->ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
    if (!h->ctx) return false;
    duk_context* ctx = h->ctx;

    // The helpers are evaluated once and kept in the stash, where page code cannot replace them.
    if (duk_peval_string(ctx, kHelpers) != 0) return false;
    stashPut(ctx, "helpers", -1);
    duk_pop(ctx);

    // The proxy handler. Each trap's declared argument count matches what the engine passes to
    // that trap.
    duk_push_object(ctx);
    putFunction(ctx, "get", trapGet, 3);
    putFunction(ctx, "set", trapSet, 4);
    putFunction(ctx, "has", trapHas, 2);
    putFunction(ctx, "deleteProperty", trapDelete, 2);
    putFunction(ctx, "apply", trapApply, 3);
    putFunction(ctx, "construct", trapConstruct, 3);
    stashPut(ctx, "handler", -1);
    duk_pop(ctx);

    // The global object stays on the stack until the end. Its "window" property is the global
    // itself, so window.x and x are the same variable.
    duk_push_global_object(ctx);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -2, "window");

    duk_push_object(ctx);
    putFunction(ctx, "log", consoleLog, DUK_VARARGS);
    putFunction(ctx, "info", consoleLog, DUK_VARARGS);
    putFunction(ctx, "debug", consoleLog, DUK_VARARGS);
    putFunction(ctx, "warn", consoleError, DUK_VARARGS);
    putFunction(ctx, "error", consoleError, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "console");
    putFunction(ctx, "print", consoleLog, DUK_VARARGS);
    putFunction(ctx, "setTimeout", jsSetTimeout, DUK_VARARGS);
    putFunction(ctx, "setInterval", jsSetInterval, DUK_VARARGS);
    putFunction(ctx, "clearTimeout", jsClearTimer, 1);
    putFunction(ctx, "clearInterval", jsClearTimer, 1);

    duk_push_object(ctx);
    putFunction(ctx, "log", consoleLog, DUK_VARARGS);
    putFunction(ctx, "screenshot", hostScreenshot, 2);
    putFunction(ctx, "pixel", hostPixel, 3);
    putFunction(ctx, "pixels", hostPixels, 2);
    putFunction(ctx, "click", hostClick, 3);
    putFunction(ctx, "doubleClick", hostDoubleClick, 3);
    putFunction(ctx, "mouseDown", hostMouseDown, 3);
    putFunction(ctx, "mouseUp", hostMouseUp, 3);
    putFunction(ctx, "drag", hostDrag, 5);
    putFunction(ctx, "scroll", hostScroll, 4);
    putFunction(ctx, "answerPanel", hostAnswerPanel, 1);
    putFunction(ctx, "panelRequests", hostPanelRequests, 0);
    putFunction(ctx, "openRequests", hostOpenRequests, 0);
    putFunction(ctx, "exit", hostExit, 1);
    putFunction(ctx, "keepAlive", hostKeepAlive, DUK_VARARGS);
    putFunction(ctx, "wait", hostWait, 1);
    putFunction(ctx, "waitFor", hostWaitFor, 2);
    putFunction(ctx, "resize", hostResize, 3);
    putFunction(ctx, "instanceInfo", hostInstanceInfo, 1);
    putFunction(ctx, "stats", hostStats, 0);
    putFunction(ctx, "gc", hostGc, 0);
    putFunction(ctx, "destroy", hostDestroy, 1);
    putFunction(ctx, "include", hostInclude, 1);
    // host.args has one string property per page argument. A repeated name keeps the last value.
    duk_push_object(ctx);
    for (const auto& kv : h->opt.pageArgs) {
        duk_push_lstring(ctx, kv.second.data(), kv.second.size());
        duk_put_prop_lstring(ctx, -2, kv.first.data(), kv.first.size());
    }
    duk_put_prop_string(ctx, -2, "args");
    putFunction(ctx, "rightClick", hostRightClick, 3);
    putFunction(ctx, "windows", hostWindows, 0);
    putFunction(ctx, "answerMenu", hostAnswerMenu, 1);
    putFunction(ctx, "menus", hostMenus, 0);
    duk_put_prop_string(ctx, -2, "host");

    // The plugins array is filled by scriptAddInstance, one entry per instance index.
    duk_push_array(ctx);
    duk_put_prop_string(ctx, -2, "plugins");

    // Wraps the global object while it is still on the stack. The wrapper's single reference is
    // the host's own (windowObject) and is given back in scriptStop.
    h->windowObject = wrapScriptValue(h, -1);
    duk_pop(ctx);
    return h->windowObject != nullptr;
}

void scriptAddInstance(Host::Impl* h, Instance* inst) {
    // Instances without a scriptable object add nothing, which leaves a hole at their index in
    // plugins.
    if (!h->ctx || !inst->scriptable) return;
    duk_context* ctx = h->ctx;
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "plugins");
    pushPluginObject(h, inst->scriptable);
    // Stored at the instance's index, so plugins[i] matches Host's instance i even when earlier
    // entries are missing.
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(inst->index));
    // Instance 0 is also the global "plugin"; it is read back from the array so that both names
    // hold the same proxy.
    if (inst->index == 0) {
        duk_get_prop_index(ctx, -1, 0);
        duk_put_prop_string(ctx, -3, "plugin");
    }
    duk_pop_2(ctx);
}

void scriptStop(Host::Impl* h) {
    // Timers are stopped first, even without a heap, so no callback can fire into a heap that is
    // being destroyed.
    for (auto& [id, t] : h->timers) t->invalidate();
    h->timers.clear();
    if (!h->ctx) return;
    if (h->windowObject) {
        releaseObject(h->windowObject);
        h->windowObject = nullptr;
    }
    // Script-held plug-in objects are released by their finalizers as the heap goes; script
    // values the plug-in still holds become dead wrappers that fail every call.
    h->heapDying = true;
    // Destroying the heap runs the remaining finalizers, so every proxy gives back its plug-in
    // reference here.
    duk_destroy_heap(h->ctx);
    h->ctx = nullptr;
}

bool scriptRun(Host::Impl* h, const std::string& source, const std::string& fileName) {
    duk_context* ctx = h->ctx;
    if (!ctx) return false;
    const size_t slash = fileName.rfind('/');
    // The page folder is taken from fileName: "tests/a.js" gives "tests", and "a.js" gives ".".
    h->pageDir = slash == std::string::npos ? "." : fileName.substr(0, slash);
    duk_idx_t top = duk_get_top(ctx);
    duk_push_lstring(ctx, source.data(), source.size());
    duk_push_string(ctx, fileName.c_str());
    bool ok = duk_pcompile(ctx, 0) == 0;
    if (ok) ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
    // A script ended by host.exit() also lands here, but pageFailed ignores it, so the run still
    // reports success.
    if (!ok) pageFailed(h, fileName, errorText(ctx, -1));
    duk_set_top(ctx, top);
    // Returns !failed rather than ok, so a page that already failed, for example in a timer, makes
    // every later run report false.
    return !h->failed;
}

bool scriptEval(Host::Impl* h, const std::string& source, std::string* result) {
    duk_context* ctx = h->ctx;
    if (!ctx) return false;
    duk_idx_t top = duk_get_top(ctx);
    bool ok = duk_peval_lstring(ctx, source.data(), source.size()) == 0;
    if (ok) {
        pushHelper(ctx, "show");
        duk_insert(ctx, -2);
        // The value passes through the show helper, so objects come back as JSON and strings
        // without quotes.
        ok = duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS;
    }
    if (result) *result = ok ? duk_safe_to_string(ctx, -1) : errorText(ctx, -1);
    // A failed eval records its error text but does not fail the page, unlike scriptRun. Nothing
    // is recorded when host.exit() caused the failure.
    if (!ok && !h->exitRequested) h->error = errorText(ctx, -1);
    duk_set_top(ctx, top);
    return ok;
}

}  // namespace host
}  // namespace kestrova
