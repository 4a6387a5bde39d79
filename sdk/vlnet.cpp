// The flat C interface over the SDK's objects. Every function refuses a null handle quietly.
#include <kestrova/vlnet.h>

#include "h264/Client.h"
#include "h264/Ctrl.h"
#include "http/HttpParser.h"
#include "mjpeg/MJClient.h"
#include "mjpeg/MJCtrl.h"
#include <kestrova/vllog.h>
#include "search/Search.h"

#include <cstdlib>

namespace {

CHttpParser* http(VL_HTTP p) { return static_cast<CHttpParser*>(p); }

// What a device or road handle holds: the type it was opened with and its session, if any.
struct VlHandle {
    // One of the VL_DEVICE_* or VL_ROAD_* values passed at open. Each accessor below compares it
    // before casting object, so a handle of one kind never reaches another kind's class.
    int type;
    // Null for VL_DEVICE_NONE, or when no param was given. Otherwise it is the session the open
    // call created, which the matching close call stops and deletes.
    void* object;
};

VlHandle* handle(void* h) { return static_cast<VlHandle*>(h); }

// Returns the session only for the two H.264 device types with a session attached. An MJPEG or
// road handle passed here yields null instead of a wrong cast.
CClient* h264Client(void* h) {
    VlHandle* v = handle(h);
    if (!v || !v->object || (v->type != VL_DEVICE_H264_UDT && v->type != VL_DEVICE_H264_TCP)) return nullptr;
    return static_cast<CClient*>(v->object);
}

// The same guard for road handles: only the two H.264 road types pass.
CCtrl* h264Ctrl(void* h) {
    VlHandle* v = handle(h);
    if (!v || !v->object || (v->type != VL_ROAD_H264_UDT && v->type != VL_ROAD_H264_TCP)) return nullptr;
    return static_cast<CCtrl*>(v->object);
}

CMJClient* mjClient(void* h) {
    VlHandle* v = handle(h);
    return v && v->object && v->type == VL_DEVICE_MJPEG ? static_cast<CMJClient*>(v->object) : nullptr;
}

CMJCtrl* mjCtrl(void* h) {
    VlHandle* v = handle(h);
    return v && v->object && v->type == VL_ROAD_MJPEG ? static_cast<CMJCtrl*>(v->object) : nullptr;
}

VlHandle* newHandle(int type, void* object) {
    // calloc pairs with the std::free in both close functions. Null comes back if the allocation
    // fails.
    auto* v = static_cast<VlHandle*>(std::calloc(1, sizeof(VlHandle)));
    if (!v) return nullptr;
    v->type = type;
    v->object = object;
    return v;
}

}  // namespace

extern "C" {

// Allocated with new and released only by vl_close_HttpParser. The other vl_http* calls take this
// pointer directly and answer 0 or null when it is null.
VL_HTTP vl_create_HttpParser(void) { return new CHttpParser(); }
void vl_close_HttpParser(VL_HTTP p) { delete http(p); }
int vl_create_HttpSocket(VL_HTTP p) { return p ? http(p)->createHttpSocket() : 0; }
int vl_closeHttpSocket(VL_HTTP p) { return p ? http(p)->closeHttpSocket() : 0; }
char* vl_set_httpRequest(VL_HTTP p, const char* path, const char* method, const char* host, const char* file,
                         const char* extra) {
    return p ? http(p)->setRequest(path, method, host, file, extra) : nullptr;
}
int vl_httpConnect(VL_HTTP p, const char* ip, short port) { return p ? http(p)->httpConnect(ip, port) : 0; }
// Normalises the result to 1 or 0, and a null handle reads as not connected.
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

// A missing param yields a handle with no session, which every later call treats as empty; an
// unknown type returns null. In each branch the socket is created before the thread starts.
VL_DEVICE vl_open_device(int type, const char* url, tagCtrlThreadParam* param, int queueConfig, int channelConfig,
                          int /*reserved*/, VL_MEDIA_MSG_CALLBACK msgCallback, VL_MEDIA_FRAME_CALLBACK frameCallback,
                          void* user, int https) {
    switch (type) {
        case VL_DEVICE_NONE:
            return newHandle(type, nullptr);
        case VL_DEVICE_MJPEG: {
            if (!param) return newHandle(type, nullptr);
            auto* c = new CMJClient(url, param, queueConfig, msgCallback, frameCallback, user, channelConfig);
            c->setFrameUser(user);
            c->CreateSock(0);
            c->StartThread();
            return newHandle(type, c);
        }
        case VL_DEVICE_H264_UDT:
        case VL_DEVICE_H264_TCP: {
            if (!param) return newHandle(type, nullptr);
            auto* c = new CClient(url, param, queueConfig, msgCallback, frameCallback, user, channelConfig);
            c->SetHttpsFlg(https != 0);
            // CreateSock takes 1 for UDT and 0 for TCP. The HTTPS flag is set before it for both
            // transports.
            c->CreateSock(type == VL_DEVICE_H264_UDT ? 1 : 0);
            c->StartThread();
            return newHandle(type, c);
        }
        default:
            return nullptr;
    }
}

// Each accessor matches only its own types, so at most one branch runs. The thread is closed
// before the object is deleted, and free(nullptr) makes a null handle harmless.
void vl_close_device(VL_DEVICE device) {
    if (CClient* c = h264Client(device)) {
        c->CloseThread();
        delete c;
    }
    if (CMJClient* c = mjClient(device)) {
        c->CloseThread();
        delete c;
    }
    std::free(device);
}

// Kind 2 opens audio and kind 3 talk on either H.264 transport. Kinds 9 to 12 reach
// OpenAudioAtType only over TCP. Any other kind, or an MJPEG device, returns 0.
int vl_start_media(VL_DEVICE device, int kind) {
    CClient* c = h264Client(device);
    if (!c) return 0;
    bool tcp = handle(device)->type == VL_DEVICE_H264_TCP;
    if (kind == 2) return c->OpenAudio();
    if (kind == 3) return c->OpenTalk();
    if (tcp && kind >= 9 && kind <= 12) return c->OpenAudioAtType(kind);
    return 0;
}

void vl_stop_media(VL_DEVICE device, int kind) {
    CClient* c = h264Client(device);
    if (!c) return;
    if (kind == 2) c->CloseAudio();
    if (kind == 3) c->CloseTalk();
}

// The client methods take data before length, the reverse of this function's order.
int vl_send_talk_data(VL_DEVICE device, uint32_t a, uint32_t b, uint32_t c, int length, const unsigned char* data) {
    if (!device) {
        vl_log("dev info is null\n");
        return 0;
    }
    if (CClient* client = h264Client(device)) return client->SendTalkData(a, b, c, data, length);
    if (CMJClient* client = mjClient(device)) return client->SendTalkData(a, b, c, data, length);
    return 0;
}

int vl_post_media_msg(VL_DEVICE device, int msg, int64_t param1, int64_t param2) {
    if (!device) return 0;
    if (CClient* c = h264Client(device)) return c->PostMsg(msg, param1, param2);
    if (CMJClient* c = mjClient(device)) return c->PostMsg(msg, param1, param2);
    // With no session, or a type that has none, the handle's stored type is returned instead of a
    // send result.
    return handle(device)->type;
}

void vl_pause_media(VL_DEVICE device) {
    if (CClient* c = h264Client(device)) c->PausePlay();
}

void vl_resume_media(VL_DEVICE device) {
    if (CClient* c = h264Client(device)) c->ResumePlay();
}

void vl_seek_record(VL_DEVICE device, double position) {
    if (CClient* c = h264Client(device)) c->Seek(position);
}

void vl_get_image(void) {}

// As with devices, a missing param gives a handle without a session, and an unknown type gives
// null.
VL_ROAD vl_open_ctrl_road(int type, tagCtrlThreadParam* param, VL_CTRL_MSG_CALLBACK callback, void* user, int https) {
    switch (type) {
        case VL_ROAD_MJPEG: {
            if (!param) return newHandle(type, nullptr);
            auto* c = new CMJCtrl(param, callback, user);
            c->CreateSock(0);
            c->StartThread();
            return newHandle(type, c);
        }
        case VL_ROAD_H264_UDT:
        case VL_ROAD_H264_TCP: {
            if (!param) return newHandle(type, nullptr);
            auto* c = new CCtrl(param, callback, user);
            // Over UDT the probe never uses HTTPS.
            if (type == VL_ROAD_H264_TCP) c->SetHttpsFlg(https != 0);
            c->CreateSock(type == VL_ROAD_H264_UDT ? 1 : 0);
            c->StartThread();
            return newHandle(type, c);
        }
        default:
            return nullptr;
    }
}

void vl_close_ctrl_road(VL_ROAD road) {
    delete h264Ctrl(road);  // its destructor stops the worker first
    if (CMJCtrl* c = mjCtrl(road)) {
        c->CloseThread();
        delete c;
    }
    std::free(road);
}

// An H.264 road forwards every code unchanged. For an MJPEG road, b picks the action: 0 starts
// video, audio or talk, and any other value ends it. The decoder code passes b, narrowed to int,
// as its argument.
void vl_post_ctrl_road_msg(VL_ROAD road, unsigned int code, int64_t a, int64_t b) {
    if (CCtrl* c = h264Ctrl(road)) c->SendSockMsg(code, a, b);
    CMJCtrl* mj = mjCtrl(road);
    if (!mj) return;
    switch (code) {
        case VL_ROAD_MSG_MJ_VIDEO: b == 0 ? mj->VideoStartReq() : mj->VideoEnd(); break;
        case VL_ROAD_MSG_MJ_AUDIO: b == 0 ? mj->AudioStartReq() : mj->AudioEnd(); break;
        case VL_ROAD_MSG_MJ_TALK: b == 0 ? mj->TalkStartReq() : mj->TalkEnd(); break;
        case VL_ROAD_MSG_MJ_DECODER: mj->DecoderControlReq(static_cast<int>(b)); break;
        default: mj->SendSockMsg(code, a, b); break;
    }
}

// The caller owns the returned search, which ends only through vl_close_search. repeat is passed
// on as a bool.
VL_SEARCH vl_search_devices(VL_SEARCH_CALLBACK callback, void* user, int durationMs, int repeat) {
    auto* s = new CDevSearch();
    s->StartSearch(callback, user, durationMs, repeat != 0);
    return s;
}

VL_SEARCH vl_search_devices_to(const char* ip, unsigned short port, VL_SEARCH_CALLBACK callback, void* user,
                               int durationMs, int repeat) {
    auto* s = new CDevSearch();
    // If setTarget refuses the address, the search is deleted and null is returned, so the caller
    // has no handle to close.
    if (!s->setTarget(ip, port)) {
        delete s;
        return nullptr;
    }
    s->StartSearch(callback, user, durationMs, repeat != 0);
    return s;
}

void vl_close_search(VL_SEARCH search) {
    auto* s = static_cast<CDevSearch*>(search);
    if (!s) return;
    // Searching is stopped before the object is deleted.
    s->StopSearch();
    delete s;
}

}  // extern "C"
