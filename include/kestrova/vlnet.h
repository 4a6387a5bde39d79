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

/* Symbols of the SDK's shared library. */
#ifndef VL_API
#define VL_API __attribute__((visibility("default")))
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

/* Results of the transport under every device session (sockets and the framed channel). */
enum {
    VL_TRANSPORT_OK = 1,        /* connected; or bytes were moved */
    VL_TRANSPORT_IDLE = 0,      /* nothing happened within the wait */
    VL_TRANSPORT_ERROR = -1,    /* error; for a connect: no such host, or no connection in time */
    VL_TRANSPORT_GAVE_UP = -2,  /* send retries used up; a UDT connect failed */
    VL_TRANSPORT_CLOSED = -3,   /* closed by the peer */
    VL_TRANSPORT_STOPPED = -4   /* stopped on request (a connect cut short) */
};

/* The parameter records (tagCtrlThreadParam) are shared with the sessions' threads, which read
 * them at every connection attempt. A program changes a record that sessions use between
 * vl_lock_params and vl_unlock_params; the sessions copy it out under the same lock. Hold it
 * briefly and call nothing of the SDK meanwhile. */
VL_API void vl_lock_params(void);
VL_API void vl_unlock_params(void);

/* Message threads. A thread object is created running fn(arg) on a detached thread that owns a
 * polled queue. Stopping is cooperative: post 1001, wait, then vl_QuitThread. */
typedef void* VL_THREAD;
typedef void* (*VL_THREAD_FN)(void* arg);

VL_API VL_THREAD vl_createThread(VL_THREAD_FN fn, void* arg);
VL_API int vl_postThreadMessage(VL_THREAD thread, uint32_t id, int64_t param1, int64_t param2);
/* Non-blocking: 1 when the oldest message was taken into *out, 0 when the queue was empty. */
VL_API int vl_peekMessage(VL_THREAD thread, MSG* out);
/* Returns 0 once the thread has ended (called vl_ReleseThread, or could not be started); it does
 * not return before that, whatever the time-out. */
VL_API int vl_waitForSingleObject(VL_THREAD thread, int timeoutMs);
/* Called by the thread function itself as its last act. */
VL_API int vl_ReleseThread(VL_THREAD thread);
/* Frees the object; neither posts nor waits (post 1001 and wait first). */
VL_API int vl_QuitThread(VL_THREAD thread, int code);

/* Wall-clock milliseconds; periods are differences of two readings. */
VL_API int64_t vl_GetTickCount(void);
/* Ignores SIGPIPE, so a write to a socket whose peer has gone does not end the process. */
VL_API void vl_sigPipe(void);


/* HTTP client for a camera's CGI: one request per parser. Results: 6 POST without a readable
 * file, 7 unknown method, 10 time-out, 11 closed by the peer (the normal end of a response read to
 * the end), 12 error, 13 abandoned through vl_httpUserQuit, 15 success. */
typedef void* VL_HTTP;
VL_API VL_HTTP vl_create_HttpParser(void);
VL_API void vl_close_HttpParser(VL_HTTP parser);
VL_API int vl_create_HttpSocket(VL_HTTP parser);
VL_API int vl_closeHttpSocket(VL_HTTP parser);
VL_API char* vl_set_httpRequest(VL_HTTP parser, const char* path, const char* method, const char* host,
                                const char* file, const char* extra);
VL_API int vl_httpConnect(VL_HTTP parser, const char* ip, short port);
VL_API int vl_httpIsConnected(VL_HTTP parser);
VL_API int vl_httpRequest(VL_HTTP parser);
VL_API void vl_httpUserQuit(VL_HTTP parser);
VL_API int vl_httpResponse(VL_HTTP parser, int idleWaits);
/* The body, NUL-terminated, owned by the parser; null when there was none. */
VL_API char* vl_GetContentData(VL_HTTP parser);
VL_API int vl_GetContentLength(VL_HTTP parser);
VL_API void vl_freeContentData(VL_HTTP parser);
VL_API char* vl_mallocSendData(VL_HTTP parser, int size);
VL_API char* vl_GetSendData(VL_HTTP parser);
VL_API int vl_GetSendDataLength(VL_HTTP parser);
VL_API void vl_freeSendData(VL_HTTP parser);
VL_API int vl_GetLastError(VL_HTTP parser);

/* LAN search. The callback runs on the search's thread: id 1 an answer (data: its body of 106,
 * 98 or 65 bytes, followed by a zero byte; returning -4 ends the search), id 100 progress (data
 * null, length the remaining milliseconds; a last call with 0 marks the end). */
typedef void* VL_SEARCH;
typedef int (*VL_SEARCH_CALLBACK)(int id, void* data, int length, void* user);
/* Broadcasts to 255.255.255.255, UDP port 10000: once at the start, or with repeat non-zero every
   5 s, the first request about 5 s after the start. */
VL_API VL_SEARCH vl_search_devices(VL_SEARCH_CALLBACK callback, void* user, int durationMs, int repeat);
/* The same search aimed at one address and port (a test, or a program on a routed network).
   NULL when ip is not a dotted IPv4 address. */
VL_API VL_SEARCH vl_search_devices_to(const char* ip, unsigned short port, VL_SEARCH_CALLBACK callback, void* user,
                                      int durationMs, int repeat);
/* Stops the search (waiting for its thread) and frees it. Not from the callback. */
VL_API void vl_close_search(VL_SEARCH search);

/* ---- Media sessions: events, play states, frame types and the frame record ---- */

/* Event ids of a media device's message callback. `data` points to an int32, the status. */
enum {
    NET_MSG_MEDIA_CONNECT = 0,   /* a connection attempt failed: 1 connect error, 2 UDT connect failed,
                                    3 any failure while reconnecting, 12 the HTTPS probe could not be sent */
    NET_MSG_MEDIA_RECONNECT = 1, /* 0: a lost connection is being re-established */
    NET_MSG_MEDIA_READY = 2,     /* 4: connected, set up, stream requested */
    NET_MSG_LIVE = 4,            /* the camera's answer to the live request + 10 (10: granted) */
    NET_MSG_PLAY_STATE = 5,      /* one of PLAY_STATE_*; the callback's last argument as listed there */
    NET_MSG_TALK_OPEN = 9,       /* the camera's result, 0: granted */
    NET_MSG_TALK_CLOSE = 10      /* the camera's result */
};

/* Status values of NET_MSG_PLAY_STATE. The last callback argument is the channel unless noted. */
enum {
    PLAY_STATE_END = 24,       /* the recording ended or cannot be played */
    PLAY_STATE_ERROR = 25,     /* connection error without reconnection; no playback information */
    PLAY_STATE_BUFFERING = 26, /* argument: fill level of the pre-buffer in percent */
    PLAY_STATE_OPENED = 27,    /* + the camera's result (27, 28, 29) */
    PLAY_STATE_BAD_INFO = 30,  /* playback information of the wrong size */
    PLAY_STATE_PROGRESS = 31,  /* argument: position in ten-thousandths of the recording */
    PLAY_STATE_PAUSED = 32,    /* argument: 0 */
    PLAY_STATE_CLOSED = 33     /* the camera closed the connection, no reconnection */
};

enum {
    FRAME_TYPE_VIDEO = 261, /* one H.264 access unit */
    FRAME_TYPE_MJPEG = 262, /* one JPEG picture */
    FRAME_TYPE_AUDIO = 265  /* encoded sound */
};

/* One received frame. The record and the bytes at `frame` live only for the duration of the
 * frame callback; a consumer that needs them later copies them. */
typedef struct FRAME_HEAD {
    int32_t type;           /* FRAME_TYPE_* */
    uint64_t stamp;         /* the camera's stamp, unchanged (8 bytes as sent, little-endian) */
    uint32_t frameRate;     /* frames per second of the stream */
    uint32_t length;        /* bytes at frame */
    uint32_t keyFrame;      /* non-zero: key (intra) frame */
    uint32_t bitRate;       /* bits per second of the stream */
    uint64_t keyFlag;       /* keyFrame, widened */
    unsigned char* frame;
} FRAME_HEAD;

/* Callbacks of a media device. Both run on the session's threads: the network thread, and for
 * playback the pacing thread. Neither may close the session it is called by. */
typedef void (*VL_MEDIA_MSG_CALLBACK)(int id, void* data, void* user, int arg);
typedef void (*VL_MEDIA_FRAME_CALLBACK)(int type, FRAME_HEAD* frame, void* user, int channel);

/* ---- end of media sessions ---- */

/* ---- Media devices and control roads ---- */

/* Opaque handles. A handle's object may be missing (type 2, or a session that could not be made);
 * every function then does nothing. A handle must not be used after its close. */
typedef void* VL_DEVICE;
typedef void* VL_ROAD;

/* Device types of vl_open_device. */
enum {
    VL_DEVICE_MJPEG = 1,     /* legacy MJPEG media session over TCP */
    VL_DEVICE_NONE = 2,      /* a handle without a session */
    VL_DEVICE_H264_UDT = 3,  /* media session over UDT */
    VL_DEVICE_H264_TCP = 4   /* media session over TCP */
};
/* Road types of vl_open_ctrl_road. */
enum {
    VL_ROAD_MJPEG = 257,     /* legacy MJPEG control session over TCP */
    VL_ROAD_H264_UDT = 259,  /* control session over UDT (never HTTPS) */
    VL_ROAD_H264_TCP = 260   /* control session over TCP */
};

/* The control road's callback: (id, data, user, length); ids NET_MSG_* of vlrecords.h and the
 * camera's own message numbers. Runs on the road's worker; data lives only during the call. */
typedef void (*VL_CTRL_MSG_CALLBACK)(int id, void* data, void* user, int length);

/* Live view: url null. Playback: the recording's locator. queueConfig: low 16 bits frames to
 * reserve in the pacing queue (0: frames delivered directly), high 16 bits the pre-buffer
 * threshold; channelConfig: low 16 bits the channel number, above 65535 automatic reconnection.
 * `reserved` is not used. `https` chooses the probe's transport for types 3 and 4. Null for an
 * unknown type. `param` must outlive the device. */
VL_API VL_DEVICE vl_open_device(int type, const char* url, tagCtrlThreadParam* param, int queueConfig,
                                int channelConfig, int reserved, VL_MEDIA_MSG_CALLBACK msgCallback,
                                VL_MEDIA_FRAME_CALLBACK frameCallback, void* user, int https);
/* Stops the session (waiting for its threads) and frees the handle. Not from its callbacks. */
VL_API void vl_close_device(VL_DEVICE device);
/* kind 2 sound, 3 talk; 9 to 12 sound of a given format (TCP devices only). */
VL_API int vl_start_media(VL_DEVICE device, int kind);
VL_API void vl_stop_media(VL_DEVICE device, int kind);
/* At most 960 bytes of encoded talk sound. */
VL_API int vl_send_talk_data(VL_DEVICE device, uint32_t a, uint32_t b, uint32_t c, int length,
                             const unsigned char* data);
/* 1002 asks the session to reconnect; MJ_MSG_MEDIA_ID (vlrecords.h) gives a legacy device its
   media id. Returns the session's result, or the handle's type. */
VL_API int vl_post_media_msg(VL_DEVICE device, int msg, int64_t param1, int64_t param2);
VL_API void vl_pause_media(VL_DEVICE device);
VL_API void vl_resume_media(VL_DEVICE device);
/* position: 0 to 100 percent of the recording. */
VL_API void vl_seek_record(VL_DEVICE device, double position);
VL_API void vl_get_image(void);

/* Codes of vl_post_ctrl_road_msg. */
enum {
    /* Road types 259 and 260. */
    VL_ROAD_MSG_LOGIN = 12,        /* log in again: the camera answers with its init info */
    VL_ROAD_MSG_HEAD_ONLY = 14,    /* a header-only message */
    VL_ROAD_MSG_CGI = 19,          /* a CGI request text: a = its length, b = the text */
    VL_ROAD_MSG_UPLOAD_PATH = 23,  /* a = the upload file's path (kept by the session); null clears */
    /* Road type 257 (legacy cameras): b = 0 starts, b = 1 stops. */
    VL_ROAD_MSG_MJ_VIDEO = 1,
    VL_ROAD_MSG_MJ_AUDIO = 2,
    VL_ROAD_MSG_MJ_TALK = 3,
    VL_ROAD_MSG_MJ_DECODER = 4,    /* decoder control with command b */
    /* Every type. */
    VL_ROAD_MSG_RECONNECT = VL_MSG_RECONNECT, /* drop the connection and connect again */
    VL_ROAD_MSG_NONE = 1003        /* no session acts on it */
};

/* `https` is used by type 260 only. Null for an unknown type. `param` must outlive the road. */
VL_API VL_ROAD vl_open_ctrl_road(int type, tagCtrlThreadParam* param, VL_CTRL_MSG_CALLBACK callback, void* user,
                                 int https);
/* Stops the road's worker (waiting for it) and frees the handle. Not from its callback. */
VL_API void vl_close_ctrl_road(VL_ROAD road);
/* Types 259, 260: 12 log in again, 14 header-only message, 19 CGI text (a = length, b = text),
 * 23 upload file path (a = path, null clears), 1002 reconnect. Type 257: 1 video, 2 audio,
 * 3 talk (b = 0 start, else stop), 4 decoder control with command b. */
VL_API void vl_post_ctrl_road_msg(VL_ROAD road, unsigned int code, int64_t a, int64_t b);

/* ---- end of media devices and control roads ---- */

#ifdef __cplusplus
}
#endif

#endif
