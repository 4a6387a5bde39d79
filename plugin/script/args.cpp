/*
 * Converts the browser's NPVariant arguments into plain values without ever failing on a wrong
 * type: each converter falls back to 0, false or empty text. Doubles are cut toward zero and
 * clamped before any cast, so an out-of-range value never reaches an undefined conversion.
 */
#include "script/args.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kestrova {
namespace plugin {
namespace args {

bool isNumber(const NPVariant& v) { return NPVARIANT_IS_INT32(v) || NPVARIANT_IS_DOUBLE(v); }

int32_t toInt(const NPVariant& v) {
    if (NPVARIANT_IS_INT32(v)) return NPVARIANT_TO_INT32(v);
    if (!NPVARIANT_IS_DOUBLE(v)) return 0;
    double d = NPVARIANT_TO_DOUBLE(v);
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // Clamping before the cast matters, since casting a double outside the int32 range is
    // undefined. Example: 3e9 gives 2147483647 and -2.7 gives -2.
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

double toDouble(const NPVariant& v) {
    if (NPVARIANT_IS_INT32(v)) return NPVARIANT_TO_INT32(v);
    if (NPVARIANT_IS_DOUBLE(v)) return NPVARIANT_TO_DOUBLE(v);
    return 0;
}

uint64_t toUInt64(const NPVariant& v) {
    // Going through int64 sign-extends, so an int32 of -1 becomes 2^64 - 1, while a double -1
    // gives 0 below.
    if (NPVARIANT_IS_INT32(v)) return static_cast<uint64_t>(static_cast<int64_t>(NPVARIANT_TO_INT32(v)));
    if (!NPVARIANT_IS_DOUBLE(v)) return 0;
    double d = NPVARIANT_TO_DOUBLE(v);
    if (std::isnan(d) || d <= 0) return 0;
    d = std::trunc(d);
    // 2^64 itself does not fit in uint64_t, so every value from there up saturates.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

bool toBool(const NPVariant& v) {
    if (NPVARIANT_IS_BOOLEAN(v)) return NPVARIANT_TO_BOOLEAN(v);
    if (NPVARIANT_IS_INT32(v)) return NPVARIANT_TO_INT32(v) != 0;
    // NaN compares unequal to 0, so it is excluded explicitly to read as false.
    if (NPVARIANT_IS_DOUBLE(v)) return NPVARIANT_TO_DOUBLE(v) != 0 && !std::isnan(NPVARIANT_TO_DOUBLE(v));
    return false;
}

bool toText(const NPVariant& v, size_t maxLength, std::string* out) {
    if (!NPVARIANT_IS_STRING(v)) {
        out->clear();
        return true;
    }
    const NPString& s = NPVARIANT_TO_STRING(v);
    if (!s.UTF8Characters) {
        out->clear();
        return true;
    }
    // memchr over the given length finds an embedded zero byte. Example: "ab", a zero, then "cd",
    // given length 5, yields n = 2.
    const void* zero = std::memchr(s.UTF8Characters, 0, s.UTF8Length);
    size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - s.UTF8Characters) : s.UTF8Length;
    if (n > maxLength) return false;
    out->assign(s.UTF8Characters, n);
    return true;
}

}  // namespace args
}  // namespace plugin
}  // namespace kestrova
