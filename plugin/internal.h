// What the plug-in's files share: the process-wide locks, the diagnostic line, the main-thread
// helpers and the order in which locks nest.
//
// Threads. The browser's main thread runs every entry point, script method and property, layer-
// tree edit, window, panel and timer, and is the only thread that calls browser functions. The
// other threads (the controller's supervision thread, the control session's worker, each media
// session's network and pacing threads, search threads, audio queue threads, the alarm-sound
// thread) hand main-thread work over with runOnMain(), never waiting for it: the main thread may
// itself be waiting for them (closing a road, a search or a player stops and joins their threads).
//
// Lock order, outer first. A thread holding a lock may take only locks further down the list:
//   1. a device session's receive lock (inside the SDK: the session's callbacks run under it)
//   2. a controller's state lock (Plugins::stateLock_), or its alarm-sound lock
//   3. the player's record lock (m_RecordMutex), then its talk lock (m_talkMutex)
//   4. gMutex2, the process-wide decode lock
//   5. the view's picture lock (PlayView::mutex), then a renderer's OpenGL context lock
//   6. the audio output's buffer lock
//   7. gMutex, the lock of the script reports' queues; the controller's mailbox lock (posting to
//      its supervision thread)
//   8. the SDK's thread-queue locks and its parameter lock (vl_lock_params), the platform's own
//      locks (layer tree, run loop, timers)
// No lock of 2 to 7 is held while a session, road, search, thread or audio queue is closed or
// stopped (those wait for threads that may be taking these locks), nor while page code runs.
#pragma once

#include <kestrova/vllog.h>
#include <kp/run_loop.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace kestrova {
namespace plugin {

// gMutex: the script reports' queues. gMutex2: every picture decode of every player. Both exist
// for the life of the process (they are never destroyed under a thread still using them).
std::mutex& gMutex();
std::mutex& gMutex2();
// Renderers holding a texture.
extern std::atomic<int> gDisplayCount;

// Hands fn to the main thread without waiting; on the main thread it is still queued, so it never
// runs inside the caller.
inline void runOnMain(std::function<void()> fn) { kp::RunLoop::main().perform(std::move(fn), false); }

// Thread messages of the controller's supervision thread, as the player and the recorder post
// them. A poster that has no thread to post to drops the message.
using PostToSupervisor = std::function<void(uint32_t msg, int64_t param1, int64_t param2)>;

// Messages of the supervision thread (param1, param2 as listed by each poster).
enum MainMsg : uint32_t {
    MAIN_MSG_DEL_OLDEST_RECORD = 7,   // delete the oldest recordings (the recorder, on its thread)
    MAIN_MSG_MEDIA_FAILED = 200,      // 0, page the media session was opened on
    MAIN_MSG_PLAY_STOPPED = 203,      // 0, channel
    MAIN_MSG_MEDIA_CLOSED = 204,      // 0, channel
    MAIN_MSG_PLAY_PROGRESS = 205,     // 0, position in ten-thousandths
    MAIN_MSG_PLAY_OPENED = 206,       // result 0 to 3, channel
    MAIN_MSG_DEVICE_FOUND = 208,      // copied search answer, 0
    MAIN_MSG_LOGIN = 210,             // road type, media kind
    MAIN_MSG_HTTPS_PORT = 306,        // port, instance number
    MAIN_MSG_SELECT_CHANNEL = 307,    // 0, 0
    MAIN_MSG_TALK_OPENED = 401,       // camera's result, channel
    MAIN_MSG_TALK_CLOSED = 402,       // camera's result, channel
    MAIN_MSG_RECORD_STARTED = 500,
    MAIN_MSG_RECORD_CLOSED = 501,
    MAIN_MSG_DISK_LOW = 502,
    MAIN_MSG_RECORD_PATH_BAD = 503,
    MAIN_MSG_QUIT = 1001,
    MAIN_MSG_SEARCH_RESULT = 1901,    // copied search answer, 0
};

// The pages (the player's page and the view's draw type).
enum Page : int {
    PAGE_NONE = -100,
    PAGE_LIVE = 1,
    PAGE_PLAYBACK = 2,
    PAGE_MOTION_SET = 3,
    PAGE_AREA_SET = 4,
};

}  // namespace plugin
}  // namespace kestrova

// The plug-in's diagnostic lines (the texts are the system's own).
#define PLUGIN_LOG(...) vl_log(__VA_ARGS__)
