// The one lock over every layer's state (internal).
#pragma once

#include <mutex>

namespace kp {
namespace detail {
std::mutex& treeLock();
}
}  // namespace kp
