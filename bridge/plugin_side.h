// The plug-in's side of the bridge: the plug-in library loaded through the stand-in browser's host
// code, one instance per plug-in element of a page, the page's calls made on the instance's
// scriptable object, the instance's reports and pictures sent to the page's WebSocket, and the
// page's mouse given to the instance.
//
// Threads: everything here runs on the main thread (the one turning kp::RunLoop::main()); only
// PageLink is reached from other threads. The network side hands each request over with
// kp::RunLoop::main().perform(..., false) and gets its answer back without the main thread
// waiting for it.
#pragma once

#include "json.h"
#include "link.h"

#include <kestrova/host.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrova {
namespace bridge {

struct PluginSettings {
    std::string pluginPath;
    double displayInterval = 0.005;  // seconds between looks for new pictures
    // Where the plug-in's save panels write (files offered to the page as downloads).
    std::string downloadDir;
    // Pictures sent to a page and not yet drawn there (it says so) above which newer pictures
    // wait: the newest is sent when the page has caught up, the ones between are skipped.
    int picturesInFlight = 2;
    // The same for compressed video frames (a few, to ride out a moment's delay in the browser).
    int videoInFlight = 10;
    size_t maxInstances = 32;
    // H.264 video goes to the page compressed, for the browser to decode, when the program's video
    // tap is in place (tap.h); otherwise, and for other streams, the plug-in's pictures go.
    bool video = true;
};

class PluginSide {
public:
    explicit PluginSide(PluginSettings settings);
    ~PluginSide();
    PluginSide(const PluginSide&) = delete;
    PluginSide& operator=(const PluginSide&) = delete;

    bool load(std::string* error);

    // A new instance for a plug-in element: {"attrs": [[name, value], ...], "width": W, "height": H}.
    // Answers {"ok": true, "id": N} or {"ok": false, "error": text}.
    Json create(const Json& request);
    // {"id": N, "op": "invoke" | "get" | "set", "name": S, "args": [...]}: a method call, property
    // read or property write on the instance's scriptable object. Answers {"ok": true, "value": v}
    // or {"ok": false, "error": text}; the page raises an error for the latter as a browser does.
    Json call(const Json& request);
    // The page's WebSocket for instance id opened (reports made meanwhile are sent first) or closed
    // (the instance is destroyed: its page has gone).
    bool attach(int id, std::shared_ptr<PageLink> link);
    void detach(int id, const PageLink* link);
    // A message of the page on the WebSocket: {"t": "mouse", ...} or {"t": "size", ...}.
    void message(int id, const Json& msg);
    // Any thread: samples of a page's microphone (16-bit, 8 kHz, mono) for the plug-in's talk path.
    void microphone(const std::string& pcm);
    // A file written through a save panel, by its download name; empty when unknown.
    std::string downloadPath(const std::string& name) const;

    void shutdown();
    host::Host* host();

    struct Instance;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
}  // namespace kestrova
