// Texts from cameras and pages, bounded before they reach a report or a field.
#pragma once

#include <cstddef>
#include <string>

namespace kestrova {
namespace plugin {

// At most `max` bytes of a UTF-8 text, cut before a character that would not fit whole.
std::string utf8Prefix(const std::string& text, size_t max);
// A camera's name field (up to its first zero within `field` bytes) decoded from GB 18030 and cut
// to `max` bytes on a character boundary; "" when it cannot be decoded.
std::string gbName(const char* field, size_t fieldSize, size_t max);
// The bytes of a fixed field up to its first zero.
std::string fieldText(const char* field, size_t fieldSize);
// The text between `<tag>` and `</tag>` in `text`, at most `max` bytes (cut on a character
// boundary); nothing when the opening tag is missing. Without a closing tag, the rest of the text.
bool tagValue(const std::string& text, const std::string& tag, size_t max, std::string* out);
// Percent-encodes a query value (unreserved characters kept).
std::string percentEncode(const std::string& text);

}  // namespace plugin
}  // namespace kestrova
