/*
 * Runs one detached pthread per CVLThread together with a message queue. Any thread appends MSG
 * records under queueLock_, and the worker polls them oldest first with peekMessage. The worker
 * marks its own end with ReleseThread, which is what waitForSingleObject polls for. An owner
 * therefore posts a quit message and waits before freeing anything the worker uses.
 * DrainWorkerQueue and PauseWorker are the sessions' checks between passes. The extern "C"
 * functions expose the same object through an opaque handle, beside a process-wide params mutex
 * and the SIGPIPE setting.
 */
#include "thread.h"

#include <kestrova/vllog.h>

#include <unistd.h>

#include <csignal>
#include <mutex>

CVLThread::CVLThread() { queue_.reserve(100); }

CVLThread::~CVLThread() {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.clear();
}

void CVLThread::createThread(void* (*fn)(void*), void* arg, void* /*reserved*/) {
    // This is reset on each start, so a reused object waits again for its new worker.
    ended_ = false;
    // Ready before the worker exists: it may post to itself or end before pthread_create returns.
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.clear();
    }
    // Any non-zero value here, together with a handle, marks a worker as possibly running.
    threadState_ = 100;
    pthread_attr_t attr;
    bool haveAttr = pthread_attr_init(&attr) == 0;
    if (!haveAttr) vl_log("pthread_attr_init()\n");
    if (haveAttr && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        vl_log("pthread_attr_setdetachstate()\n");
    pthread_t tid{};
    int rc = pthread_create(&tid, haveAttr ? &attr : nullptr, fn, arg);
    // On failure the thread counts as ended, so a later waitForSingleObject returns at once
    // instead of polling forever.
    if (rc != 0) {
        threadState_ = 0;
        ended_ = true;
    } else {
        handle_ = tid;
        // Without attributes the thread was created joinable; nothing ever joins it.
        if (!haveAttr) pthread_detach(tid);
    }
    if (haveAttr) pthread_attr_destroy(&attr);
}

void CVLThread::postThreadMessage(uint32_t id, int64_t param1, int64_t param2) {
    std::lock_guard<std::mutex> lock(queueLock_);
    // After a quit, later posts are dropped, so the quit stays the last message and nothing is
    // queued behind it.
    if (quitPosted_) return;
    queue_.push_back(MSG{id, param1, param2});
}

void CVLThread::postQuitMsg(uint32_t id, int64_t param1, int64_t param2) {
    std::lock_guard<std::mutex> lock(queueLock_);
    quitPosted_ = true;
    // Anything queued earlier is discarded, so the quit is the very next message the worker takes.
    queue_.clear();
    queue_.push_back(MSG{id, param1, param2});
}

bool CVLThread::peekMessage(MSG* out) {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (queue_.empty() || !out) return false;
    *out = queue_.front();
    // Erasing the front shifts the rest, which stays cheap for queues of about the reserved 100
    // entries.
    queue_.erase(queue_.begin());
    return true;
}

int CVLThread::messageSize() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return static_cast<int>(queue_.size());
}

int CVLThread::waitForSingleObject(int /*timeoutMs*/) {
    while (!ended_.load()) usleep(50000);
    return 0;
}

// The worker calls this as its last step, as the search's threadMain does; the owner may free the
// object only after this has run.
void CVLThread::ReleseThread() {
    threadState_ = 0;
    ended_ = true;
}

bool CVLThread::closeHandle() {
    handle_ = 0;
    threadState_ = 0;
    return false;
}

bool CVLThread::terminateThread(int /*code*/) { return false; }

int CVLThread::getCurrentThreadId() { return 0; }

void SetThreadName(pthread_t /*handle*/, const char* /*name*/) {}

WorkerDrain DrainWorkerQueue(CVLThread& thread, const std::atomic<bool>& quit) {
    WorkerDrain result = WorkerDrain::None;
    MSG msg;
    while (thread.peekMessage(&msg)) {
        // Quit returns at once and leaves any later messages queued.
        if (msg.id == VL_MSG_QUIT) return WorkerDrain::Quit;
        // Reconnect is only remembered, so the rest of the queue is still drained and a quit
        // behind it still wins.
        if (msg.id == VL_MSG_RECONNECT) result = WorkerDrain::Reconnect;
    }
    // The quit flag is checked only after the queue is empty.
    if (quit.load()) return WorkerDrain::Quit;
    return result;
}

WorkerDrain PauseWorker(CVLThread& thread, const std::atomic<bool>& quit, int ms, int stepMs) {
    // For example, ms 25 and stepMs 10 sleep three times, about 30 ms, and a last drain follows
    // the loop.
    for (int waited = 0; waited < ms; waited += stepMs) {
        WorkerDrain d = DrainWorkerQueue(thread, quit);
        if (d != WorkerDrain::None) return d;
        SleepMs(stepMs);
    }
    return DrainWorkerQueue(thread, quit);
}

namespace {
void ignorePipe(int) {}
}  // namespace

extern "C" {

VL_THREAD vl_createThread(VL_THREAD_FN fn, void* arg) {
    if (!fn) return nullptr;
    auto* t = new CVLThread();
    t->createThread(fn, arg, nullptr);
    return t;
}

// This returns 1 even when the post was dropped after a quit.
int vl_postThreadMessage(VL_THREAD thread, uint32_t id, int64_t param1, int64_t param2) {
    if (!thread) return 0;
    static_cast<CVLThread*>(thread)->postThreadMessage(id, param1, param2);
    return 1;
}

int vl_peekMessage(VL_THREAD thread, MSG* out) {
    if (!thread || !out) return 0;
    return static_cast<CVLThread*>(thread)->peekMessage(out) ? 1 : 0;
}

int vl_waitForSingleObject(VL_THREAD thread, int timeoutMs) {
    if (!thread) return 0;
    return static_cast<CVLThread*>(thread)->waitForSingleObject(timeoutMs);
}

int vl_ReleseThread(VL_THREAD thread) {
    if (!thread) return 0;
    static_cast<CVLThread*>(thread)->ReleseThread();
    return 1;
}

// The object is deleted, so its worker must already have ended, after a wait on it.
int vl_QuitThread(VL_THREAD thread, int code) {
    if (!thread) return 0;
    auto* t = static_cast<CVLThread*>(thread);
    t->closeHandle();
    t->terminateThread(code);
    delete t;
    return 1;
}

int64_t vl_GetTickCount(void) { return GetTickCount(); }

namespace {
std::mutex& paramsLock() {
    // The mutex is never destroyed, so locking it stays valid during static destruction.
    static std::mutex* m = new std::mutex;
    return *m;
}
}  // namespace

void vl_lock_params(void) { paramsLock().lock(); }
void vl_unlock_params(void) { paramsLock().unlock(); }

void vl_sigPipe(void) {
    struct sigaction sa {};
    // With a handler that does nothing, a write to a closed socket fails with EPIPE instead of
    // ending the process.
    sa.sa_handler = ignorePipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // extern "C"
