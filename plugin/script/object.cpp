/*
 * Implements the browser object class through which page script drives a plugin instance. The
 * allocator gives each object a zeroed block holding the browser header and the instance handle.
 * Every callback first resolves that handle to the live controller and fails when the instance is
 * gone or shut. Names are matched to method and property table entries through a cache of browser
 * identifiers, rebuilt whenever the browser function table changes. Invoke checks the argument
 * count before the handler runs, property reads copy the getter's text into browser memory, and
 * forgetInstance clears the handle so later calls fail.
 */
#include "script/object.h"

#include "control/Plugins.h"
#include "script/browser.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kestrova {
namespace plugin {

namespace {

using script::Method;
using script::Property;

// The cast relies on header being the first member, so the NPObject pointer the browser passes
// back is the address of the whole object.
ScriptablePluginObject* asObject(NPObject* o) { return reinterpret_cast<ScriptablePluginObject*>(o); }

// The controller, held for the length of the call: page code the call lets run (a panel turning
// the main loop) may destroy the instance meanwhile.
std::shared_ptr<Plugins> controllerOf(NPObject* o) {
    if (!o) return nullptr;
    NPP npp = asObject(o)->npp;
    if (!npp || !npp->pdata) return nullptr;
    auto* ctrl = static_cast<Plugins*>(npp->pdata);
    // A shut controller counts as gone, so every callback fails for it as it does for a cleared
    // handle.
    return ctrl->isShut() ? nullptr : ctrl->shared_from_this();
}

// Identifiers are the browser's: the same name always gives the same identifier, so the names of
// the tables are looked up once per browser function table.
struct IdentifierCache {
    NPNetscapeFuncs* funcs = nullptr;
    std::map<NPIdentifier, const Method*> methods;
    std::map<NPIdentifier, const Property*> properties;
};

IdentifierCache& cache() {
    static IdentifierCache c;
    NPNetscapeFuncs* f = browser::funcs();
    // The maps are filled on the first call that sees a function table, and again whenever that
    // table changes; names the browser gives no identifier for are left out of the maps.
    if (c.funcs != f) {
        // Starting from empty maps drops identifiers that came from the earlier function table.
        c = IdentifierCache();
        c.funcs = f;
        size_t n = 0;
        const Method* m = script::methods(&n);
        for (size_t i = 0; i < n; ++i) {
            if (NPIdentifier id = browser::stringIdentifier(m[i].name)) c.methods[id] = &m[i];
        }
        const Property* p = script::properties(&n);
        for (size_t i = 0; i < n; ++i) {
            if (NPIdentifier id = browser::stringIdentifier(p[i].name)) c.properties[id] = &p[i];
        }
    }
    return c;
}

const Method* findMethod(NPIdentifier id) {
    auto& m = cache().methods;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}

const Property* findProperty(NPIdentifier id) {
    auto& p = cache().properties;
    auto it = p.find(id);
    return it == p.end() ? nullptr : it->second;
}

// calloc zeroes the whole block, header included, and the browser gets the header's address, which
// is the block's start; on allocation failure the browser gets null.
NPObject* ALLocateScriptablePluginObject(NPP npp, NPClass*) {
    auto* o = static_cast<ScriptablePluginObject*>(std::calloc(1, sizeof(ScriptablePluginObject)));
    if (o) o->npp = npp;
    return o ? &o->header : nullptr;
}

// The header is the block's start, so freeing it releases the calloc block from the allocator.
void Deallocate(NPObject* o) { std::free(o); }

void Invalidate(NPObject* o) {
    if (o) asObject(o)->npp = nullptr;
}

// Any name answers true while the instance is live, even one not in the table; Invoke then returns
// false for the unknown name.
bool _HasMethod(NPObject* o, NPIdentifier) { return controllerOf(o) != nullptr; }

bool _Invoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant*) {
    std::shared_ptr<Plugins> ctrl = controllerOf(o);
    if (!ctrl) return false;
    const Method* m = findMethod(name);
    if (!m) return false;
    bool accepted = false;
    switch (m->arity) {
    case script::Arity::Exactly: accepted = count == m->count; break;
    case script::Arity::Any: accepted = true; break;
    case script::Arity::EightOrNine: accepted = count == 8 || count == 9; break;
    }
    // For example, an Exactly method with count 2 called with 3 arguments returns its
    // resultOnWrongCount without running the handler, and the result variant is never written.
    if (!accepted) return m->resultOnWrongCount;
    if (count > 0 && !args) return false;
    return m->handler(*ctrl, args, count);
}

// Unlike _HasMethod, this answers true only for names found in the property table.
bool _HasProperty(NPObject* o, NPIdentifier name) { return controllerOf(o) && findProperty(name); }

bool _GetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
    std::shared_ptr<Plugins> ctrl = controllerOf(o);
    if (!ctrl || !result) return false;
    const Property* p = findProperty(name);
    std::string text;
    if (!p || !p->get || !p->get(*ctrl, &text)) return false;
    // One extra byte holds the terminator, which the variant's length leaves out: "abc" takes 4
    // bytes and length 3.
    auto* bytes = static_cast<char*>(browser::memAlloc(static_cast<uint32_t>(text.size() + 1)));
    if (!bytes) return false;
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    STRINGN_TO_NPVARIANT(bytes, text.size(), *result);
    return true;
}

bool _SetProperty(NPObject* o, NPIdentifier name, const NPVariant* value) {
    std::shared_ptr<Plugins> ctrl = controllerOf(o);
    if (!ctrl || !value) return false;
    const Property* p = findProperty(name);
    if (!p) return false;
    // A property without a setter still reports the write as done.
    if (p->set) p->set(*ctrl, *value);
    return true;
}

// The null entries leave default invoke, property removal, enumeration and construction
// unsupported.
NPClass gClass = {
    NP_CLASS_STRUCT_VERSION,
    ALLocateScriptablePluginObject,
    Deallocate,
    Invalidate,
    _HasMethod,
    _Invoke,
    nullptr,  // invokeDefault
    _HasProperty,
    _GetProperty,
    _SetProperty,
    nullptr,  // removeProperty
    nullptr,  // enumerate
    nullptr,  // construct
};

}  // namespace

NPClass* scriptableClass() { return &gClass; }

void forgetInstance(NPObject* object) { Invalidate(object); }

}  // namespace plugin
}  // namespace kestrova
