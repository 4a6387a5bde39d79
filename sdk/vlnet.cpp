// The flat C interface over the SDK's objects. Every function refuses a null handle quietly.
#include <kestrova/vlnet.h>

#include "http/HttpParser.h"
#include "search/Search.h"

namespace {
CHttpParser* http(VL_HTTP p) { return static_cast<CHttpParser*>(p); }
}  // namespace

extern "C" {

VL_HTTP vl_create_HttpParser(void) { return new CHttpParser(); }
void vl_close_HttpParser(VL_HTTP p) { delete http(p); }
int vl_create_HttpSocket(VL_HTTP p) { return p ? http(p)->createHttpSocket() : 0; }
int vl_closeHttpSocket(VL_HTTP p) { return p ? http(p)->closeHttpSocket() : 0; }
char* vl_set_httpRequest(VL_HTTP p, const char* path, const char* method, const char* host, const char* file,
                         const char* extra) {
    return p ? http(p)->setRequest(path, method, host, file, extra) : nullptr;
}
int vl_httpConnect(VL_HTTP p, const char* ip, short port) { return p ? http(p)->httpConnect(ip, port) : 0; }
int vl_httpIsConnected(VL_HTTP p) { return p && http(p)->IsConnected() ? 1 : 0; }
int vl_httpRequest(VL_HTTP p) { return p ? http(p)->httpRequest() : 0; }
void vl_httpUserQuit(VL_HTTP p) {
    if (p) http(p)->setUserQuit(true);
}
int vl_httpResponse(VL_HTTP p, int idleWaits) { return p ? http(p)->httpResponse(idleWaits) : 0; }
char* vl_GetContentData(VL_HTTP p) { return p ? http(p)->GetContentData() : nullptr; }
int vl_GetContentLength(VL_HTTP p) { return p ? http(p)->GetContentLength() : 0; }
void vl_freeContentData(VL_HTTP p) {
    if (p) http(p)->freeContentData();
}
char* vl_mallocSendData(VL_HTTP p, int size) { return p ? http(p)->mallocSendData(size) : nullptr; }
char* vl_GetSendData(VL_HTTP p) { return p ? http(p)->GetSendData() : nullptr; }
int vl_GetSendDataLength(VL_HTTP p) { return p ? http(p)->GetSendDataLength() : 0; }
void vl_freeSendData(VL_HTTP p) {
    if (p) http(p)->freeSendData();
}
int vl_GetLastError(VL_HTTP p) { return p ? http(p)->GetLastError() : 0; }

VL_SEARCH vl_search_devices(VL_SEARCH_CALLBACK callback, void* user, int durationMs, int repeat) {
    auto* s = new CDevSearch();
    s->StartSearch(callback, user, durationMs, repeat != 0);
    return s;
}

VL_SEARCH vl_search_devices_to(const char* ip, unsigned short port, VL_SEARCH_CALLBACK callback, void* user,
                               int durationMs, int repeat) {
    auto* s = new CDevSearch();
    s->setTarget(ip, port);
    s->StartSearch(callback, user, durationMs, repeat != 0);
    return s;
}

void vl_close_search(VL_SEARCH search) {
    auto* s = static_cast<CDevSearch*>(search);
    if (!s) return;
    s->StopSearch();
    delete s;
}

}  // extern "C"
