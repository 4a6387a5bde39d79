/*
 * Reads and writes the Json tree declared in json.h. parseJson runs a recursive-descent Parser
 * over the text, one call of value() per value, going one depth level deeper inside each array or
 * object, and keeps the reason for the first failure with its byte offset. toJson walks a tree
 * depth first through write, which relies on jsonString to quote every string and key, so invalid
 * UTF-8 in stored text comes out as U+FFFD escapes. Objects are std::map, so keys are written in
 * sorted order, and a key repeated in parsed input keeps its last value.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrova {
namespace bridge {

Json Json::makeBool(bool b) {
    Json j;
    j.type = Bool;
    j.boolean = b;
    return j;
}
Json Json::makeNumber(double d) {
    Json j;
    j.type = Number;
    j.number = d;
    return j;
}
Json Json::makeString(std::string s) {
    Json j;
    j.type = String;
    j.text = std::move(s);
    return j;
}
Json Json::makeArray() {
    Json j;
    j.type = Array;
    return j;
}
Json Json::makeObject() {
    Json j;
    j.type = Object;
    return j;
}

// Returns a reference to a function-local static null, so a chain of lookups such as j["a"]["b"]
// over missing keys builds no temporary.
const Json& Json::operator[](const std::string& key) const {
    static const Json none;
    if (type != Object) return none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
}

// Turns any value into an object first; fields already present stay, and an existing key gets the
// new value.
Json& Json::set(const std::string& key, Json value) {
    type = Object;
    fields[key] = std::move(value);
    return *this;
}

// Turns the value into an array in the same way and appends, so push on a default (null) Json
// starts a new array.
Json& Json::push(Json value) {
    type = Array;
    items.push_back(std::move(value));
    return *this;
}

namespace {

// State for one parse: s is borrowed by reference and must outlive the Parser, pos is the next
// byte to read, and error holds the first reason passed to fail.
struct Parser {
    const std::string& s;
    size_t pos = 0;
    size_t maxDepth;
    std::string error;

    void space() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }
    // Keeps only the first reason, with pos as it stood then, and returns false so that callers
    // can write return fail(...).
    bool fail(const char* why) {
        if (error.empty()) error = std::string(why) + " at byte " + std::to_string(pos);
        return false;
    }
    // Steps over c when it comes next.
    bool eat(char c) {
        if (pos >= s.size() || s[pos] != c) return false;
        ++pos;
        return true;
    }
    // s.compare clamps at the end of the text, so a word cut short at the end, such as "tru",
    // fails without reading past it.
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(pos, n, word) != 0) return fail("unexpected text");
        pos += n;
        return true;
    }
    // Picks 1 to 4 bytes by range; for example U+00E9 takes the two-byte branch: 0xC0 | 0x03 =
    // 0xC3, then 0x80 | 0x29 = 0xA9.
    static void putUtf8(std::string* out, unsigned cp) {
        if (cp < 0x80) {
            *out += char(cp);
        } else if (cp < 0x800) {
            *out += char(0xC0 | (cp >> 6));
            *out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += char(0xE0 | (cp >> 12));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
        } else {
            *out += char(0xF0 | (cp >> 18));
            *out += char(0x80 | ((cp >> 12) & 0x3F));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9;
    // the length check comes first, so the loop never reads past the end.
    bool hex4(unsigned* v) {
        if (pos + 4 > s.size()) return fail("short escape");
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[pos++];
            *v <<= 4;
            if (c >= '0' && c <= '9') *v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') *v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *v |= unsigned(c - 'A' + 10);
            else return fail("bad escape");
        }
        return true;
    }
    // Called with pos on the opening quote; appends the decoded text to out and leaves pos just
    // past the closing quote. Bytes at or above 0x80 are copied as they are.
    bool string(std::string* out) {
        ++pos;  // the opening quote
        while (pos < s.size()) {
            char c = s[pos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            // A backslash as the last byte leaves the loop and ends in the unterminated-string
            // failure.
            if (pos >= s.size()) break;
            char e = s[pos++];
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && pos + 6 <= s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
                    pos += 2;
                    unsigned lo = 0;
                    if (!hex4(&lo)) return false;
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        // A lone high half: replaced, and the escape after it is a character of its own.
                        putUtf8(out, 0xFFFD);
                        // The second escape stays a character of its own unless it is itself a
                        // surrogate half, which also becomes U+FFFD.
                        cp = lo >= 0xD800 && lo < 0xE000 ? 0xFFFD : lo;
                    }
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                putUtf8(out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    // Takes the longest run of digits, dots, signs and exponent letters and lets strtod judge it:
    // the whole run must convert, so "1.2.3" or "1-" fails, and a value that overflows to infinity
    // is refused.
    bool number(double* out) {
        size_t start = pos;
        while (pos < s.size() && ((s[pos] >= '0' && s[pos] <= '9') || s[pos] == '.' || s[pos] == 'e' || s[pos] == 'E' ||
                                  s[pos] == '+' || s[pos] == '-'))
            ++pos;
        std::string t = s.substr(start, pos - start);
        char* end = nullptr;
        *out = std::strtod(t.c_str(), &end);
        if (t.empty() || !end || *end || !std::isfinite(*out)) return fail("bad number");
        return true;
    }
    // depth counts the arrays and objects around this value; it is checked before anything else,
    // so with maxDepth 8 any value inside nine enclosing containers is refused before the
    // recursion goes deeper.
    bool value(Json* out, size_t depth) {
        if (depth > maxDepth) return fail("nested too deeply");
        space();
        if (pos >= s.size()) return fail("unexpected end");
        char c = s[pos];
        // Leaves out as it came; parseJson passes a default Json, which is already Null.
        if (c == 'n') return literal("null");
        if (c == 't') {
            *out = Json::makeBool(true);
            return literal("true");
        }
        if (c == 'f') {
            *out = Json::makeBool(false);
            return literal("false");
        }
        if (c == '"') {
            out->type = Json::String;
            return string(&out->text);
        }
        // Each item is parsed into a fresh Json and moved in; after a failure midway, parseJson
        // discards the partial array.
        if (c == '[') {
            ++pos;
            out->type = Json::Array;
            space();
            if (eat(']')) return true;
            for (;;) {
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->items.push_back(std::move(item));
                space();
                if (eat(']')) return true;
                if (!eat(',')) return fail("expected , or ]");
            }
        }
        if (c == '{') {
            ++pos;
            out->type = Json::Object;
            space();
            if (eat('}')) return true;
            for (;;) {
                space();
                // Keys must be strings; the quote is checked here because string() assumes pos is
                // on one.
                if (pos >= s.size() || s[pos] != '"') return fail("expected a key");
                std::string key;
                if (!string(&key)) return false;
                space();
                if (!eat(':')) return fail("expected :");
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->fields[key] = std::move(item);
                space();
                if (eat('}')) return true;
                if (!eat(',')) return fail("expected , or }");
            }
        }
        // Anything else, including a leading '+' or '.', falls through to the unexpected-character
        // failure.
        if (c == '-' || (c >= '0' && c <= '9')) {
            out->type = Json::Number;
            return number(&out->number);
        }
        return fail("unexpected character");
    }
};

// Appends compact text with no spaces. Non-finite numbers, which JSON cannot express, become null;
// whole numbers below 1e15 in magnitude go through long long, so 3.0 prints as 3; others use
// %.17g, enough digits to read back the same double.
void write(const Json& v, std::string* out) {
    switch (v.type) {
    case Json::Null: *out += "null"; break;
    case Json::Bool: *out += v.boolean ? "true" : "false"; break;
    case Json::Number: {
        if (!std::isfinite(v.number)) {
            *out += "null";
        } else if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15) {
            *out += std::to_string(static_cast<long long>(v.number));
        } else {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", v.number);
            *out += buf;
        }
        break;
    }
    case Json::String: *out += jsonString(v.text); break;
    case Json::Array: {
        *out += '[';
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i) *out += ',';
            write(v.items[i], out);
        }
        *out += ']';
        break;
    }
    case Json::Object: {
        *out += '{';
        bool first = true;
        for (auto& [k, item] : v.fields) {
            if (!first) *out += ',';
            first = false;
            *out += jsonString(k);
            *out += ':';
            write(item, out);
        }
        *out += '}';
        break;
    }
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) return 1;
    // The lead byte gives the length and its payload bits (0xC3 gives n = 2 and cp = 3); each
    // continuation byte then adds six bits.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms such as C0 80 for U+0000, surrogate halves and anything above
    // U+10FFFF, so only shortest standard encodings pass.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp < 0xE000))
        return 0;
    return n;
}

}  // namespace

// out is reset first and again on failure, so a failed parse always leaves Null. The size limit is
// checked before parsing, and only whitespace may follow the value, so "1 2" fails with text after
// the value.
bool parseJson(const std::string& text, Json* out, std::string* error, size_t maxDepth, size_t maxBytes) {
    *out = Json();
    if (text.size() > maxBytes) {
        if (error) *error = "message too long";
        return false;
    }
    Parser p{text, 0, maxDepth, {}};
    bool ok = p.value(out, 0);
    if (ok) {
        p.space();
        if (p.pos != text.size()) ok = p.fail("text after the value");
    }
    if (!ok) {
        *out = Json();
        if (error) *error = p.error;
    }
    return ok;
}

std::string toJson(const Json& value) {
    std::string out;
    write(value, &out);
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80) {
            size_t n = utf8Length(s, i);
            if (!n) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            out.append(s, i, n);
            i += n;
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace bridge
}  // namespace kestrova
