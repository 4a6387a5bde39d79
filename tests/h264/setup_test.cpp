// The connection set-up against the virtual camera's web server: the probe's decision reaches
// the session, and stopping the session cuts a probe of a silent web server short.
#include "h264/Setup.h"

#include "support/loopback.h"
#include "support/vlra_test_channel.h"
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

tagCtrlThreadParam paramFor(unsigned short webPort) {
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    p.port = 1;  // never the web port: no preamble
    p.webPort = webPort;
    return p;
}

TEST(Setup, ProbeDecisionsFromTheCamerasWebServer) {
    struct Case {
        camsim::SwFlagRow row;
        VlSetupResult expected;
    };
    const Case cases[] = {{camsim::SwFlagRow::FlagSet, SETUP_ENCRYPT},
                          {camsim::SwFlagRow::FlagNotSet, SETUP_PLAIN},
                          {camsim::SwFlagRow::FlagMissing, SETUP_NEITHER}};
    for (const Case& c : cases) {
        camsim::WebConfig cfg;
        cfg.swFlag = c.row;
        camsim::WebServer web(cfg);
        ASSERT_TRUE(web.Start());
        tagCtrlThreadParam p = paramFor(web.httpPort());
        // The key message needs somewhere to go: a socket pair stands for the binary connection.
        TcpListener listener;
        VlraTestChannel ch;
        ASSERT_TRUE(ch.connectLoopback(listener.port()));
        int peer = listener.accept();
        CEncrypt enc;
        EXPECT_EQ(VlConnectionSetup(ch, enc, p, false, 100), c.expected) << camsim::SwFlagRowName(c.row);
        close(peer);
        web.Stop();
    }
}

TEST(Setup, StoppingTheSessionCutsAProbeOfASilentWebServerShort) {
    camsim::WebServer web;
    web.setFault(camsim::WebFault::NeverAnswer);
    ASSERT_TRUE(web.Start());
    tagCtrlThreadParam p = paramFor(web.httpPort());
    VlraTestChannel ch;
    CEncrypt enc;
    std::thread stopper([&] {
        usleep(300 * 1000);
        ch.setQuit();
    });
    auto t0 = std::chrono::steady_clock::now();
    VlSetupResult r = VlConnectionSetup(ch, enc, p, false, 100);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_EQ(r, SETUP_NEITHER);
    // Without the cut the probe would wait out its 300 idle waits (several seconds).
    EXPECT_LT(took, 2.0);
    web.Stop();
}

}  // namespace
