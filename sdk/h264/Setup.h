// What every new connection to an H.264 camera goes through before it may log in or ask for a
// stream: the preamble when the binary port is the web port, a fresh key pair, the "getSWFlag"
// probe of the web server and, when the camera asks for it, the client key message.
#pragma once

#include "Security.h"
#include "transport/DataBase.h"

#include <unistd.h>

#include <atomic>
#include <thread>

enum VlSetupResult {
    SETUP_PLAIN = 0,         // log in at once, unencrypted
    SETUP_NEITHER = 1,       // stay connected; log in only if a key reply arrives later
    SETUP_ENCRYPT = 2,       // the client key was sent; wait for the device's key reply
    SETUP_PROBE_FAILED = -1, // the HTTPS probe could not be sent (no TLS connection)
    SETUP_SEND_FAILED = -2,  // the preamble or the key message could not be sent
};

// The probe itself: one GET of "getSWFlag" over HTTP or HTTPS to the camera's web port. The
// decision is stored in *decision. False only when the HTTPS request could not be sent. When
// `watch` is given, its quit flag cuts the probe short (the decision is then "neither").
bool VlProbeCamera(const tagCtrlThreadParam& param, bool useHttps, VlProbeDecision* decision,
                   const CDataBase* watch = nullptr);

// Runs the whole set-up on a connected channel; the channel's quit flag cuts the probe short. `sendRetries` is the budget for the preamble
// and key message sends.
VlSetupResult VlConnectionSetup(CDataBase& channel, CEncrypt& enc, const tagCtrlThreadParam& param, bool useHttps,
                                int sendRetries);

// The probe's path: "/cgi-bin/CGIProxy.fcgi?cmd=getSWFlag".
extern const char kProbePath[];

// A request to the web server may wait seconds for a silent server; a session being stopped must
// not wait with it. While it lives, this passes the channel's quit flag on to the HTTP client.
template <class Parser>
class VlQuitWatch {
public:
    VlQuitWatch(const CDataBase* channel, Parser& parser) {
        if (!channel) return;
        thread_ = std::thread([this, channel, &parser] {
            while (!done_.load()) {
                // Set again on every pass: a connect step clears the flag when it starts.
                if (channel->isQuit()) {
                    parser.setUserQuit(true);
                    fired_ = true;
                }
                usleep(10 * 1000);
            }
        });
    }
    ~VlQuitWatch() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};
