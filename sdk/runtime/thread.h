// Threads that own a polled message queue (and, from clock.h, the millisecond clock).
#pragma once

#include "clock.h"

#include <kestrova/vlnet.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// One detached worker thread with its message queue. Any thread may post; only the worker peeks.
// The owner destroys the object after the worker has ended; destruction neither stops nor joins.
class CVLThread {
public:
    CVLThread();
    ~CVLThread();
    CVLThread(const CVLThread&) = delete;
    CVLThread& operator=(const CVLThread&) = delete;

    void createThread(void* (*fn)(void*), void* arg, void* reserved);
    void postThreadMessage(uint32_t id, int64_t param1, int64_t param2);
    // Discards everything queued, queues this message and drops every later post.
    void postQuitMsg(uint32_t id, int64_t param1, int64_t param2);
    bool peekMessage(MSG* out);
    int messageSize();
    // Returns 0 once the worker has ended, polling every 50 ms; the time-out is not honoured,
    // since freeing what a running worker uses would be worse than waiting.
    int waitForSingleObject(int timeoutMs);
    void ReleseThread();
    bool closeHandle();
    bool terminateThread(int code);
    int getCurrentThreadId();

    // Both non-zero means a worker may be running and a stop is needed.
    pthread_t handle() const { return handle_.load(); }
    int64_t threadState() const { return threadState_.load(); }
    bool ended() const { return ended_.load(); }

private:
    std::atomic<pthread_t> handle_{0};
    std::atomic<int64_t> threadState_{0};
    std::mutex queueLock_;
    std::vector<MSG> queue_;  // oldest first; guarded by queueLock_
    bool quitPosted_ = false;  // guarded by queueLock_
    std::atomic<bool> ended_{false};
};

void SetThreadName(pthread_t handle, const char* name);

// What a session's worker finds in its queue between passes.
enum class WorkerDrain { None, Quit, Reconnect };
// Takes every queued message: 1001 or the session's quit flag wins, 1002 asks for a new connection.
WorkerDrain DrainWorkerQueue(CVLThread& thread, const std::atomic<bool>& quit);
// Sleeps about ms in steps of stepMs, draining between them; Quit or Reconnect end it early.
WorkerDrain PauseWorker(CVLThread& thread, const std::atomic<bool>& quit, int ms, int stepMs);
