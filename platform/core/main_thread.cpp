/*
 * Tracks which kernel thread counts as main and aborts with a message when a guarded call runs on
 * another. Until setMainThread records a thread id, the main thread is the initial one, whose id
 * equals the process id. Each thread caches its own id.
 */
#include <kp/main_thread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kp {
namespace {

std::atomic<long> g_mainTid{0};  // 0: the process's initial thread
const long g_pid = static_cast<long>(getpid());

long currentTid() {
    static thread_local long tid = static_cast<long>(syscall(SYS_gettid));
    return tid;
}

}  // namespace

bool isMainThread() {
    long main = g_mainTid.load(std::memory_order_relaxed);
    return currentTid() == (main ? main : g_pid);
}

void setMainThread() { g_mainTid.store(currentTid(), std::memory_order_relaxed); }

namespace detail {
void mainThreadViolation(const char* what) {
    std::fprintf(stderr, "kestrova platform: %s called off the main thread\n", what);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

}  // namespace kp
