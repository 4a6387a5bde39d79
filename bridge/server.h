// The bridge's web server, on 127.0.0.1 only: the camera's pages passed on with our page script
// added, the page script's calls, one WebSocket per plug-in instance, and the checks a local
// server that any web page can reach needs:
//   - a one-time token in the printed URL becomes an HttpOnly, SameSite=Strict session cookie;
//     every other request needs that cookie;
//   - the Host header must name the bridge itself (127.0.0.1:PORT or localhost:PORT), so a page
//     of another site whose name was rebound to 127.0.0.1 gets nothing;
//   - calls and WebSockets must come with the bridge's own Origin, any request with a foreign one
//     is refused;
//   - only the plug-in's own method and property names are passed on (PluginSide checks them);
//   - request bodies, call messages and WebSocket messages are bounded in size, calls and
//     WebSocket messages in rate;
//   - requests go only to the one camera the bridge was started for, only in origin form (a path),
//     never as a proxy to anywhere else.
//
// Threads: one network thread runs every socket. A call is handed to the main thread with
// kp::RunLoop::main().perform(..., false) and its answer comes back to the network thread by a
// post, so neither thread ever waits for the other.
#pragma once

#include <memory>
#include <string>

namespace kestrova {
namespace bridge {

class PluginSide;

struct ServerConfig {
    unsigned short port = 0;  // 0: the kernel chooses
    std::string cameraHost;   // the one camera: host name or address, and port
    unsigned short cameraPort = 80;
    std::string token;        // one-time entry token (made at random when empty)
    std::string script;       // the page script added to every HTML page
    size_t maxCallBytes = 64 * 1024;
    size_t maxSocketMessage = 64 * 1024;
    size_t maxRequestBody = 8u << 20;
    size_t maxCameraAnswer = 64u << 20;
    double callsPerSecond = 400;     // page calls and WebSocket messages, with a burst of twice that
    int cameraTimeoutSeconds = 20;
};

class Server {
public:
    Server(ServerConfig config, PluginSide* side);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and starts the network thread. False with a reason.
    bool start(std::string* error);
    // Stops the network thread; every socket is closed. Call before the plug-in side goes.
    void stop();
    unsigned short port() const;
    // The URL to open: the entry with the one-time token.
    std::string entryUrl() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
}  // namespace kestrova
