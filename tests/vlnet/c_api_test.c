/* Plain C against <kestrova/vlnet.h>: null handles are refused, a message thread runs and
 * stops, a search aimed at a quiet loopback port ends with its final progress call. */
#define _DEFAULT_SOURCE
#include <kestrova/vlnet.h>

#include "c_check.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static VL_THREAD self; /* handed to the worker with atomic loads and stores */
static int sum;        /* the worker's; read after it has ended */

static void* worker(void* arg) {
    (void)arg;
    while (!__atomic_load_n(&self, __ATOMIC_ACQUIRE)) usleep(1000);
    for (;;) {
        MSG m;
        if (vl_peekMessage(self, &m)) {
            if (m.id == VL_MSG_QUIT) break;
            sum += (int)m.param1;
        }
        usleep(1000);
    }
    vl_ReleseThread(self);
    return NULL;
}

/* Written on the search's thread, read on the main one. */
static int lastProgress = -1, answers = 0;
static int onSearch(int id, void* data, int length, void* user) {
    (void)data;
    (void)user;
    if (id == 100) __atomic_store_n(&lastProgress, length, __ATOMIC_RELEASE);
    if (id == 1) __atomic_add_fetch(&answers, 1, __ATOMIC_ACQ_REL);
    return 0;
}

int main(void) {
    MSG m = {7, 8, 9};
    CHECK(vl_peekMessage(NULL, &m) == 0 && m.id == 7);
    CHECK(vl_postThreadMessage(NULL, 1, 2, 3) == 0);
    CHECK(vl_waitForSingleObject(NULL, 10) == 0);
    CHECK(vl_QuitThread(NULL, 0) == 0);
    CHECK(vl_httpConnect(NULL, "127.0.0.1", 80) == 0);
    CHECK(vl_GetContentData(NULL) == NULL);
    CHECK(vl_httpIsConnected(NULL) == 0);
    vl_close_HttpParser(NULL);
    vl_close_search(NULL);
    vl_sigPipe();

    __atomic_store_n(&self, vl_createThread(worker, NULL), __ATOMIC_RELEASE);
    CHECK(self != NULL);
    vl_postThreadMessage(self, 1, 20, 0);
    vl_postThreadMessage(self, 1, 22, 0);
    vl_postThreadMessage(self, VL_MSG_QUIT, 0, 0);
    CHECK(vl_waitForSingleObject(self, 5000) == 0);
    CHECK(sum == 42);
    CHECK(vl_QuitThread(self, 0) == 1);

    {
        VL_HTTP p = vl_create_HttpParser();
        CHECK(p != NULL);
        vl_mallocSendData(p, 500);
        CHECK(vl_set_httpRequest(p, "/cgi-bin/CGIProxy.fcgi?cmd=getDevInfo", "GET", "127.0.0.1:80", NULL, NULL) != NULL);
        CHECK(strstr(vl_GetSendData(p), "Host: 127.0.0.1:80\r\n") != NULL);
        CHECK(vl_set_httpRequest(p, "/x", "PUT", NULL, NULL, NULL) == NULL);
        CHECK(vl_GetLastError(p) == 7);
        vl_close_HttpParser(p);
    }
    {
        int64_t t0 = vl_GetTickCount();
        VL_SEARCH s = vl_search_devices_to("127.0.0.1", 9, onSearch, NULL, 300, 0);
        while (__atomic_load_n(&lastProgress, __ATOMIC_ACQUIRE) != 0 && vl_GetTickCount() - t0 < 10000) usleep(5000);
        CHECK(__atomic_load_n(&lastProgress, __ATOMIC_ACQUIRE) == 0);
        CHECK(__atomic_load_n(&answers, __ATOMIC_ACQUIRE) == 0);
        vl_close_search(s);
        /* A mistyped address is refused rather than broadcast. */
        CHECK(vl_search_devices_to("camera.local", 9, onSearch, NULL, 300, 0) == NULL);
    }
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
