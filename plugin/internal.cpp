#include "internal.h"

namespace kestrova {
namespace plugin {

// Made once and never destroyed: threads of an instance being shut down may still take them while
// the library is told to shut down.
std::mutex& gMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::mutex& gMutex2() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::atomic<int> gDisplayCount{0};

}  // namespace plugin
}  // namespace kestrova
