// The scriptable object the page drives an instance through: a browser object class whose
// methods and properties come from tables (name, argument rule, handler).
#pragma once

#include <kestrova/npapi.h>

#include <cstdint>
#include <string>

namespace kestrova {
namespace plugin {

class Plugins;

// The object: the browser's header followed by the instance it belongs to. The instance is
// forgotten when the browser invalidates the object or the instance is destroyed; from then on
// every call fails.
struct ScriptablePluginObject {
    NPObject header;
    NPP npp;
};

NPClass* scriptableClass();
// Main thread: makes every later call on the object fail (the instance is going).
void forgetInstance(NPObject* object);

namespace script {

// How many arguments a method takes.
enum class Arity { Exactly, Any, EightOrNine };

// A handler runs only with an accepted count. Its result is the call's result.
using MethodHandler = bool (*)(Plugins& ctrl, const NPVariant* args, uint32_t count);
struct Method {
    const char* name;
    Arity arity;
    uint32_t count;  // for Arity::Exactly
    MethodHandler handler;
    bool resultOnWrongCount;  // true for all but "Record"
};

// A getter writes a string into *out and returns true, or returns false (the read fails).
using PropertyGetter = bool (*)(Plugins& ctrl, std::string* out);
using PropertySetter = void (*)(Plugins& ctrl, const NPVariant& value);
struct Property {
    const char* name;
    PropertyGetter get;
    PropertySetter set;
};

// The tables (in methods.cpp and properties.cpp).
const Method* methods(size_t* count);
const Property* properties(size_t* count);

}  // namespace script
}  // namespace plugin
}  // namespace kestrova
