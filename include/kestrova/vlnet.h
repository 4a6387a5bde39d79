/* Kestrova device SDK: the flat, C-callable interface over the device sessions.
 *
 * Every function takes the SDK's objects as opaque handles; a null handle is refused
 * (the call does nothing and returns 0). Callbacks run on the SDK's own threads. */
#ifndef KESTROVA_VLNET_H
#define KESTROVA_VLNET_H

#include <stdint.h>

#include "vlrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One queued thread message: a number and two arguments. 1001 means quit for every thread. */
typedef struct MSG {
    uint32_t id;
    int64_t param1;
    int64_t param2;
} MSG;

/* The connection parameters of one camera. Filled by the caller, shared by pointer with every
 * session and read again at each connection attempt, so it must outlive them. Never sent whole. */
typedef struct tagCtrlThreadParam {
    uint64_t userId;       /* low 32 bits go into the login and the keep-alive */
    char ip[128];          /* dotted IPv4 text, NUL-terminated */
    int32_t port;          /* binary protocol port */
    char userName[64];     /* NUL-terminated */
    char password[64];     /* NUL-terminated */
    int16_t accessMode;    /* 0 or 1 for an H.264 camera, 2 for a legacy MJPEG camera */
    uint16_t webPort;      /* the camera's web server */
    int32_t ownerIndex;    /* index of the owning instance; only printed */
} tagCtrlThreadParam;

/* Thread messages understood by the SDK's own threads. */
enum {
    VL_MSG_QUIT = 1001,      /* close the socket, free, end the thread */
    VL_MSG_RECONNECT = 1002, /* drop the connection and connect again at once */
    VL_MSG_STARTED = 5555    /* posted to a control session right after it is created; no effect */
};

/* Message threads. A thread object is created running fn(arg) on a detached thread that owns a
 * polled queue. Stopping is cooperative: post 1001, wait, then vl_QuitThread. */
typedef void* VL_THREAD;
typedef void* (*VL_THREAD_FN)(void* arg);

VL_THREAD vl_createThread(VL_THREAD_FN fn, void* arg);
int vl_postThreadMessage(VL_THREAD thread, uint32_t id, int64_t param1, int64_t param2);
/* Non-blocking: 1 when the oldest message was taken into *out, 0 when the queue was empty. */
int vl_peekMessage(VL_THREAD thread, MSG* out);
/* Returns 0 once the thread has ended (called vl_ReleseThread, or could not be started); it does
 * not return before that, whatever the time-out. */
int vl_waitForSingleObject(VL_THREAD thread, int timeoutMs);
/* Called by the thread function itself as its last act. */
int vl_ReleseThread(VL_THREAD thread);
/* Frees the object; neither posts nor waits (post 1001 and wait first). */
int vl_QuitThread(VL_THREAD thread, int code);

/* Wall-clock milliseconds; periods are differences of two readings. */
int64_t vl_GetTickCount(void);
/* Ignores SIGPIPE, so a write to a socket whose peer has gone does not end the process. */
void vl_sigPipe(void);

#ifdef __cplusplus
}
#endif

#endif
