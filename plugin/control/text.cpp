/*
 * Bounds texts from cameras and pages before they reach a report or a field. Fixed fields are read
 * up to their first zero, GB 18030 names are decoded to UTF-8, and tag values are taken out of
 * XML-like text. gbName and tagValue both end in utf8Prefix, so none of their results ends in a
 * partial character. percentEncode escapes everything but unreserved characters.
 */
#include "control/text.h"

#include <kp/text.h>

#include <cstring>

namespace kestrova {
namespace plugin {

// For example, "aé" (61 C3 A9) with max 2: text[2] is A9, a continuation byte, so n steps back to
// 1 and "a" is returned.
std::string utf8Prefix(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string fieldText(const char* field, size_t fieldSize) {
    if (!field) return std::string();
    // With no zero inside fieldSize bytes, the whole field is taken.
    const void* zero = std::memchr(field, 0, fieldSize);
    return std::string(field, zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : fieldSize);
}

std::string gbName(const char* field, size_t fieldSize, size_t max) {
    std::string raw = fieldText(field, fieldSize);
    std::optional<std::string> utf8 = kp::gb18030ToUtf8(raw.data(), raw.size());
    return utf8 ? utf8Prefix(*utf8, max) : std::string();
}

bool tagValue(const std::string& text, const std::string& tag, size_t max, std::string* out) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t start = text.find(open);
    if (start == std::string::npos) return false;
    start += open.size();
    size_t end = text.find(close, start);
    // The value begins after the first opening tag, so a later pair of tags is never seen.
    std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    *out = utf8Prefix(value, max);
    return true;
}

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace plugin
}  // namespace kestrova
