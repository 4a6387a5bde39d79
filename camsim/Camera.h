// The virtual camera: the device side of every protocol, one part per folder (web/, device/,
// control/, media/, search/). Tests start it in-process on loopback; kestrova-camsim runs it for
// people.
#pragma once

#include "control/ControlRole.h"
#include "device/DeviceServer.h"
#include "media/MediaRole.h"
#include "search/SearchResponder.h"
#include "web/WebServer.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace camsim {

struct CameraOptions {
    unsigned short httpPort = 0;   // 0: the kernel chooses
    bool https = false;
    unsigned short httpsPort = 0;
    TlsSettings tls;
    WebConfig web;
    // The binary protocol (control and media roles) over TCP and UDT; 0: the kernel chooses.
    bool binary = false;
    unsigned short binaryPort = 0;
    bool udt = true;
    MediaConfig media;
    // The discovery service, on searchIp:searchPort.
    bool search = false;
    std::string searchIp = "127.0.0.1";
    unsigned short searchPort = 0;
};

class VirtualCamera {
public:
    explicit VirtualCamera(const CameraOptions& options)
        : options_(options), web_(options.web), media_(std::make_shared<MediaState>(options.media)) {}
    ~VirtualCamera() { Stop(); }
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    bool Start() {
        if (options_.binary) {
            control_.setCredentials(options_.web.user, options_.web.password);
            device_.setRoleFactory([this](int first) -> std::unique_ptr<DeviceRole> {
                if (auto role = control_.makeRole(first)) return role;
                return MakeMediaRole(media_, first);
            });
            if (!device_.start(options_.binaryPort, options_.udt)) return false;
            WebConfig web = web_.config();
            web.binaryPort = device_.port();  // for the camera's pages
            web_.setConfig(web);
            // A client whose binary port is the web port arrives at the web server first.
            web_.setBinaryHandler([this](int fd) {
                int mine = dup(fd);
                if (mine >= 0) device_.adoptTcp(mine, std::string());
            });
        }
        if (!web_.Start(options_.httpPort, options_.https, options_.httpsPort, options_.tls)) return false;
        if (options_.search && !search_.start(options_.searchIp.c_str(), options_.searchPort)) return false;
        return true;
    }
    void Stop() {
        search_.stop();
        web_.Stop();
        device_.stop();
    }

    WebServer& web() { return web_; }
    DeviceServer& device() { return device_; }
    ControlCamera& control() { return control_; }
    MediaState& media() { return *media_; }
    SearchResponder& search() { return search_; }

private:
    CameraOptions options_;
    WebServer web_;
    DeviceServer device_;
    ControlCamera control_{device_};
    std::shared_ptr<MediaState> media_;
    SearchResponder search_;
};

}  // namespace camsim
