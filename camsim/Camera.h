// The virtual camera: the device side of the protocols, one part per folder (web/ now; the
// control and media channels, the legacy family and the search responder go beside it). Tests
// start it in-process on loopback; kestrova-camsim runs it for people.
#pragma once

#include "web/WebServer.h"

namespace camsim {

struct CameraOptions {
    unsigned short httpPort = 0;   // 0: the kernel chooses
    bool https = false;
    unsigned short httpsPort = 0;
    TlsSettings tls;
    WebConfig web;
};

class VirtualCamera {
public:
    explicit VirtualCamera(const CameraOptions& options) : options_(options), web_(options.web) {}
    ~VirtualCamera() { Stop(); }

    bool Start() { return web_.Start(options_.httpPort, options_.https, options_.httpsPort, options_.tls); }
    void Stop() { web_.Stop(); }

    // The web server; its binary handler is where the binary protocol on a shared port starts.
    WebServer& web() { return web_; }

private:
    CameraOptions options_;
    WebServer web_;
};

}  // namespace camsim
