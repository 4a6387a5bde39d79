#include "UdtStartup.h"

#include <udt/udt.h>

#include <cstdlib>
#include <mutex>

void UdtStartupOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        UDT::startup();
        // Stop libudt's own threads before its globals are destroyed at exit.
        std::atexit([] { UDT::cleanup(); });
    });
}
