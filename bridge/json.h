// A small JSON reader and writer for the page's calls: null, booleans, numbers, strings, arrays
// and objects, with limits on depth and size so that a hostile message gets a clear refusal.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {
namespace bridge {

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object };
    Type type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    Json() = default;
    static Json makeBool(bool b);
    static Json makeNumber(double d);
    static Json makeString(std::string s);
    static Json makeArray();
    static Json makeObject();

    bool isNull() const { return type == Null; }
    bool isNumber() const { return type == Number; }
    bool isString() const { return type == String; }
    bool isArray() const { return type == Array; }
    bool isObject() const { return type == Object; }
    // A field of an object; a shared null when absent or not an object.
    const Json& operator[](const std::string& key) const;
    Json& set(const std::string& key, Json value);
    Json& push(Json value);
};

// Parses text; false with a reason on bad JSON, nesting deeper than maxDepth or text longer
// than maxBytes.
bool parseJson(const std::string& text, Json* out, std::string* error, size_t maxDepth = 8,
               size_t maxBytes = 1 << 20);
std::string toJson(const Json& value);
// A JSON string literal (with quotes) of UTF-8 bytes; bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(const std::string& s);

}  // namespace bridge
}  // namespace kestrova
