// Text conversions the plug-in needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kp {

// GB 18030 bytes to UTF-8 (iconv). Exactly `length` bytes are converted, zero bytes included;
// bytes that are not valid GB 18030 give no string. Any thread.
std::optional<std::string> gb18030ToUtf8(const char* bytes, size_t length);
// The same up to the first zero byte.
std::optional<std::string> gb18030ToUtf8(const char* cstring);

// A UTF-8 text as an ASCII C string; no string when any character is not ASCII.
std::optional<std::string> utf8ToAscii(const std::string& utf8);

}  // namespace kp
