/* vl_live: logs in to a camera through the Kestrova SDK, prints every control event by name,
 * opens live view and saves the raw H.264 frames of a few seconds to a file.
 *
 *   vl_live ADDRESS PORT WEBPORT USER PASSWORD tcp|udt SECONDS OUT.h264
 *
 * Uses nothing but <kestrova/vlnet.h>; build it with
 *   cc vl_live.c $(pkg-config --cflags --libs kestrova) -o vl_live */
#define _DEFAULT_SOURCE
#include <kestrova/vlnet.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Turns a control event id into its constant's name for the log line; any id not listed prints as
   "camera message". */
static const char* eventName(int id) {
    switch (id) {
        case NET_MSG_OSD_CONFIG: return "NET_MSG_OSD_CONFIG";
        case NET_MSG_INIT_INFO: return "NET_MSG_INIT_INFO";
        case NET_MSG_RECORD_STATE: return "NET_MSG_RECORD_STATE";
        case NET_MSG_VOLUME: return "NET_MSG_VOLUME";
        case NET_MSG_WIFI_STATE: return "NET_MSG_WIFI_STATE";
        case NET_MSG_LED_STATE: return "NET_MSG_LED_STATE";
        case NET_MSG_PRESET_POINT: return "NET_MSG_PRESET_POINT";
        case NET_MSG_CRUISE_MAP: return "NET_MSG_CRUISE_MAP";
        case NET_MSG_MIRROR_FLIP: return "NET_MSG_MIRROR_FLIP";
        case NET_MSG_STREAM_PARAM: return "NET_MSG_STREAM_PARAM";
        case NET_MSG_IMAGE_SETTING: return "NET_MSG_IMAGE_SETTING";
        case NET_MSG_ALARM_STATE: return "NET_MSG_ALARM_STATE";
        case NET_MSG_PWR_FREQ: return "NET_MSG_PWR_FREQ";
        case NET_MSG_STREAM_TYPE: return "NET_MSG_STREAM_TYPE";
        case NET_MSG_CGI_RESULT: return "NET_MSG_CGI_RESULT";
        case NET_MSG_SNAPSHOT: return "NET_MSG_SNAPSHOT";
        case NET_MSG_SUB_STREAM_TYPE: return "NET_MSG_SUB_STREAM_TYPE";
        case NET_MSG_SUB_STREAM_PARAM: return "NET_MSG_SUB_STREAM_PARAM";
        case NET_MSG_MUSIC_STATE: return "NET_MSG_MUSIC_STATE";
        case NET_MSG_MUSIC_FORMAT_ERR: return "NET_MSG_MUSIC_FORMAT_ERR";
        case NET_MSG_MUSIC_PLAY_MODE: return "NET_MSG_MUSIC_PLAY_MODE";
        case NET_MSG_MUSIC_DORMANT_TIME: return "NET_MSG_MUSIC_DORMANT_TIME";
        case NET_MSG_MUSIC_PATH: return "NET_MSG_MUSIC_PATH";
        case NET_MSG_MUSIC_LISTS: return "NET_MSG_MUSIC_LISTS";
        case NET_MSG_MUSIC_AUDIO_VOLUME: return "NET_MSG_MUSIC_AUDIO_VOLUME";
        case NET_MSG_BABY_TEMPERATURE: return "NET_MSG_BABY_TEMPERATURE";
        case NET_MSG_BABY_RECORD_FTP_STATE: return "NET_MSG_BABY_RECORD_FTP_STATE";
        case NET_MSG_CLOUD: return "NET_MSG_CLOUD";
        case NET_MSG_SD_CARD_STORAGE: return "NET_MSG_SD_CARD_STORAGE";
        case NET_MSG_PRODUCT_ALL_INFO: return "NET_MSG_PRODUCT_ALL_INFO";
        case NET_MSG_AUDIO_ALARM_STATE: return "NET_MSG_AUDIO_ALARM_STATE";
        case NET_MSG_PTZ_GUARD_POSITION: return "NET_MSG_PTZ_GUARD_POSITION";
        case NET_MSG_NOTIFY_602: return "NET_MSG_NOTIFY_602";
        case NET_MSG_NOTIFY_604: return "NET_MSG_NOTIFY_604";
        case NET_MSG_NOTIFY_605: return "NET_MSG_NOTIFY_605";
        case NET_MSG_CONNECT_FAILED: return "NET_MSG_CONNECT_FAILED";
        case NET_MSG_PRODUCT_NAME: return "NET_MSG_PRODUCT_NAME";
        case NET_MSG_HTTPS_PORT: return "NET_MSG_HTTPS_PORT";
        case NET_MSG_DEV_ALL_INFO: return "NET_MSG_DEV_ALL_INFO";
        case NET_MSG_MOTION_ROWS: return "NET_MSG_MOTION_ROWS";
        case NET_MSG_MOTION_COLS: return "NET_MSG_MOTION_COLS";
        case NET_MSG_ENCRYPT_READY: return "NET_MSG_ENCRYPT_READY";
        case NET_MSG_CGI_DEV_INFO: return "NET_MSG_CGI_DEV_INFO";
        case NET_MSG_CGI_PRODUCT_ALL_INFO: return "NET_MSG_CGI_PRODUCT_ALL_INFO";
        case NET_MSG_CGI_PORT_INFO: return "NET_MSG_CGI_PORT_INFO";
        case NET_MSG_DEVICE_RESTART: return "NET_MSG_DEVICE_RESTART";
        default: return "camera message";
    }
}

/* Written by the SDK's threads, read by main: every access goes through the __atomic built-ins. */
static int loggedIn = 0, loginRefused = 0, streamReady = 0;
static long frames = 0, keyFrames = 0, bytes = 0;
static FILE* out;

/* The acquire load pairs with the release store in setFlag, so whatever an SDK thread wrote before
   raising a flag is visible to main once it sees the flag set. */
static int flagSet(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
static void setFlag(int* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }
/* Relaxed ordering is enough for the counters because main only prints them and orders nothing
   else by them. */
static long counter(const long* c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }
static void count(long* c, long n) { __atomic_add_fetch(c, n, __ATOMIC_RELAXED); }

/* Control-road callback: the login outcome comes from NET_MSG_INIT_INFO, whose first 4 bytes are
   read as a native int32 result, where 0 means accepted and anything else refused. */
static void onControl(int id, void* data, void* user, int length) {
    (void)user;
    printf("control event %d %s (%d bytes)\n", id, eventName(id), length);
    if (id == NET_MSG_INIT_INFO && data && length >= 4) {
        int32_t result;
        /* memcpy reads the result without assuming the SDK buffer is aligned for int32. */
        memcpy(&result, data, 4);
        if (result == 0)
            setFlag(&loggedIn);
        else
            setFlag(&loginRefused);
    }
    /* Flushing keeps output in step with events even when stdout is a pipe or file. */
    fflush(stdout);
}

/* Live-view status callback: status stays 0 when data is null, and only NET_MSG_LIVE with status
   10 raises streamReady, which the exit code depends on. */
static void onMedia(int id, void* data, void* user, int arg) {
    int32_t status = 0;
    (void)user;
    if (data) memcpy(&status, data, 4);
    printf("media event %d status %d (channel %d)\n", id, (int)status, arg);
    if (id == NET_MSG_LIVE && status == 10) setFlag(&streamReady);
    fflush(stdout);
}

/* Frame callback: only video frames with a payload are written and counted, so audio and empty
   frames leave the file and counters unchanged. */
static void onFrame(int type, FRAME_HEAD* frame, void* user, int channel) {
    (void)user;
    (void)channel;
    if (type != FRAME_TYPE_VIDEO || !frame || !frame->frame) return;
    fwrite(frame->frame, 1, frame->length, out);
    count(&frames, 1);
    count(&bytes, (long)frame->length);
    /* keyFrames is a subset of frames: a key frame bumps both counters. */
    if (frame->keyFrame) count(&keyFrames, 1);
}

int main(int argc, char** argv) {
    tagCtrlThreadParam param;
    int udt, seconds, i;
    VL_ROAD road;
    VL_DEVICE live;
    int64_t t0;

    /* Arguments are checked before anything is opened; a bad count or a sixth argument other than
       tcp or udt exits with 2, while runtime failures exit with 1. */
    if (argc != 9 || (strcmp(argv[6], "tcp") != 0 && strcmp(argv[6], "udt") != 0)) {
        fprintf(stderr, "usage: %s ADDRESS PORT WEBPORT USER PASSWORD tcp|udt SECONDS OUT.h264\n", argv[0]);
        return 2;
    }
    /* Zeroing first leaves unset fields 0, and snprintf cuts over-long arguments to the field size
       while keeping them terminated. */
    memset(&param, 0, sizeof param);
    snprintf(param.ip, sizeof param.ip, "%s", argv[1]);
    /* atoi yields 0 for non-numeric text; nothing here rejects it. */
    param.port = atoi(argv[2]);
    param.webPort = (uint16_t)atoi(argv[3]);
    snprintf(param.userName, sizeof param.userName, "%s", argv[4]);
    snprintf(param.password, sizeof param.password, "%s", argv[5]);
    param.userId = 1001;
    udt = strcmp(argv[6], "udt") == 0;
    /* The same udt flag picks accessMode here and the road and device kinds below, so all three
       always agree. */
    param.accessMode = (int16_t)(udt ? 1 : 0);
    seconds = atoi(argv[7]);
    out = fopen(argv[8], "wb");
    if (!out) {
        perror(argv[8]);
        return 1;
    }
    vl_sigPipe();

    road = vl_open_ctrl_road(udt ? VL_ROAD_H264_UDT : VL_ROAD_H264_TCP, &param, onControl, NULL, 0);
    /* Polls every 20 ms until either login flag is set or 15000 ticks pass, which the message
       below reports as 15 s. */
    t0 = vl_GetTickCount();
    while (!flagSet(&loggedIn) && !flagSet(&loginRefused) && vl_GetTickCount() - t0 < 15000) usleep(20000);
    /* Refusal and timeout take the same exit: close the road and the file, return 1. */
    if (!flagSet(&loggedIn)) {
        fprintf(stderr, "%s\n", flagSet(&loginRefused) ? "the camera refused the login" : "no login within 15 s");
        vl_close_ctrl_road(road);
        fclose(out);
        return 1;
    }
    printf("logged in to %s:%d over %s\n", param.ip, param.port, udt ? "UDT" : "TCP");

    /* The live device reuses the logged-in param; its frames reach onFrame and its status reaches
       onMedia. */
    live = vl_open_device(udt ? VL_DEVICE_H264_UDT : VL_DEVICE_H264_TCP, NULL, &param, 0, 65536 + 1, 258, onMedia,
                          onFrame, NULL, 0);
    /* Prints running totals once a second; a SECONDS of 0 or less skips the loop and closes at
       once. */
    for (i = 1; i <= seconds; ++i) {
        sleep(1);
        printf("%d s: %ld frames, %ld key frames, %ld bytes\n", i, counter(&frames), counter(&keyFrames),
               counter(&bytes));
        fflush(stdout);
    }
    /* The device is closed before the control road, and both before the file that onFrame writes
       to. */
    vl_close_device(live);
    vl_close_ctrl_road(road);
    fclose(out);
    printf("saved %ld frames (%ld bytes) to %s\n", counter(&frames), counter(&bytes), argv[8]);
    /* Success needs both a saved frame and the ready status; frames without status 10, for
       example, still exit 1. */
    return counter(&frames) > 0 && flagSet(&streamReady) ? 0 : 1;
}
