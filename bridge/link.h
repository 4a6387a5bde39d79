// The way from the plug-in's side of the bridge to one page's WebSocket. Implemented by the
// network side; every function may be called from any thread and never waits for the network.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kestrova {
namespace bridge {

class PageLink {
public:
    virtual ~PageLink() = default;
    // Queues a message; messages leave in the order they were queued.
    virtual void sendText(std::string json) = 0;
    virtual void sendBinary(std::string bytes) = 0;
    // Bytes queued and not yet written to the socket (pictures are skipped while it is high).
    virtual size_t backlog() const = 0;
    virtual void close() = 0;
};

}  // namespace bridge
}  // namespace kestrova
