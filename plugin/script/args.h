// Reading the page's arguments. Everything the page passes is bounded and terminated here before
// any other part of the plug-in sees it.
#pragma once

#include <kestrova/npapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrova {
namespace plugin {
namespace args {

bool isNumber(const NPVariant& v);
// An int32 as it stands; a double cut toward zero and saturated to the int32 range, NaN as 0; any
// other type 0.
int32_t toInt(const NPVariant& v);
// An int32 widened; a double as it stands; any other type 0.
double toDouble(const NPVariant& v);
// A double cut toward zero and saturated to 0 .. 2^64 - 1 (NaN and negatives 0); an int32 sign-
// extended; any other type 0.
uint64_t toUInt64(const NPVariant& v);
bool toBool(const NPVariant& v);

// The text of a string argument: its given length, cut at an embedded zero byte (what a C string
// of it would hold). Any other type gives "". False, with *out untouched, when the text is longer
// than maxLength bytes: a value that does not fit is refused, never cut.
bool toText(const NPVariant& v, size_t maxLength, std::string* out);

// The same into a fixed field: on success the field holds the text and zeros up to its end (no
// tail of an earlier value survives); on refusal the field is unchanged.
template <size_t N>
bool toField(const NPVariant& v, char (&field)[N]) {
    std::string s;
    if (!toText(v, N - 1, &s)) return false;
    for (size_t i = 0; i < N; ++i) field[i] = i < s.size() ? s[i] : '\0';
    return true;
}

}  // namespace args
}  // namespace plugin
}  // namespace kestrova
