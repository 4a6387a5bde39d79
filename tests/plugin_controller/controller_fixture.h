// The plug-in's core hosted in-process, its instances logged in to a virtual camera on loopback,
// and the page's reports collected by a page script.
#pragma once

#include "Camera.h"
#include "control/Plugins.h"
#include "entry.h"
#include "media/playCtrl.h"
#include "support/tempdir.h"

#include <kestrova/host.h>
#include <kestrova/vllog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kctest {

// A few seconds of real H.264 access units (320x180, 25 fps, a key frame a second), made once.
inline const std::vector<std::string>& LiveUnits() {
    static const std::vector<std::string> units = [] {
        static TempDir dir;
        const std::string file = dir.file("live.h264");
        RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 2 "
                   "-c:v libx264 -preset ultrafast -threads 1 -g 25 -bf 0 -x264-params repeat-headers=1 "
                   "-pix_fmt yuv420p -f h264 " + file + " 2>&1");
        std::string bytes = dir.read("live.h264");
        return camsim::SplitAccessUnits(bytes);
    }();
    return units;
}

// The page script every test runs first: the reports, as JSON texts, in arrival order.
constexpr const char* kReportPage = R"JS(
var reports = [], cgi = [];
function PluginCallBack() { reports.push(JSON.stringify(Array.prototype.slice.call(arguments))); }
function PluginCallBackCGI(text, n) { cgi.push(JSON.stringify([text, n])); }
function count(code) { var n = 0; for (var i = 0; i < reports.length; i++) if (JSON.parse(reports[i])[0] == code) n++; return n; }
function last(code) { for (var i = reports.length - 1; i >= 0; i--) if (JSON.parse(reports[i])[0] == code) return reports[i]; return ""; }
)JS";

class ControllerTest : public ::testing::Test {
protected:
    TempDir bundle;
    std::unique_ptr<camsim::VirtualCamera> cam;
    std::unique_ptr<kestrova::host::Host> host;

    virtual camsim::CameraOptions cameraOptions() {
        camsim::CameraOptions o;
        o.binary = true;
        o.media.liveFrames = LiveUnits();
        o.media.keepSent = false;
        return o;
    }

    // The plug-in's diagnostic lines (one per microphone block, among others) stay out of the
    // test's output.
    static void dropLine(const char*, void*) {}

    void SetUp() override {
        vl_set_log_sink(dropLine, nullptr);
        setenv("KESTROVA_BUNDLE_DIR", bundle.path().c_str(), 1);
        setenv("KESTROVA_AUDIO", "null", 1);
        cam = std::make_unique<camsim::VirtualCamera>(cameraOptions());
        ASSERT_TRUE(cam->Start());
    }

    void TearDown() override {
        if (host) host->shutdown();
        host.reset();
        if (cam) cam->Stop();
        cam.reset();
        unsetenv("KESTROVA_BUNDLE_DIR");
        vl_set_log_sink(nullptr, nullptr);
    }

    // A host with `count` instances named "0", "1", ... and the report page.
    void start(int count = 1, int width = 320, int height = 240) {
        kestrova::host::Options o;
        o.pageLog = [](const std::string&) {};
        o.diagnostic = [](const std::string&) {};
        host = std::make_unique<kestrova::host::Host>(std::move(o));
        ASSERT_TRUE(host->loadLinked(NP_GetEntryPoints, NP_Initialize, NP_Shutdown)) << host->lastError();
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(host->createInstance({{"name", std::to_string(i)}}, width, height), i) << host->lastError();
        ASSERT_TRUE(host->runScript(kReportPage, "reports.js")) << host->lastError();
    }

    kestrova::plugin::Plugins* controller(int index) {
        NPP npp = host->npp(index);
        return npp ? static_cast<kestrova::plugin::Plugins*>(npp->pdata) : nullptr;
    }

    std::string js(const std::string& src) {
        std::string r;
        EXPECT_TRUE(host->eval(src, &r)) << src << " -> " << r;
        return r;
    }

    bool waitJs(const std::string& expr, int ms = 10000) {
        return js("host.waitFor(function () { return " + expr + "; }, " + std::to_string(ms) + ")") == "true";
    }

    void pause(int ms) { js("host.wait(" + std::to_string(ms) + ")"); }

    // "Login" on instance i with the camera's ports (TCP unless accessMode says otherwise).
    void login(int i = 0, int accessMode = 0, int port = -1) {
        const int binary = port >= 0 ? port : cam->device().port();
        js("plugins[" + std::to_string(i) + "].Login('127.0.0.1', " + std::to_string(binary) + ", " +
           std::to_string(cam->web().httpPort()) + ", 'admin', '', " + std::to_string(accessMode) + ", 7)");
    }

    // Logs instance 0 in and waits for its state report.
    void loggedIn(int instances = 1) {
        start(instances);
        login(0);
        ASSERT_TRUE(waitJs("count(100) >= 1")) << js("reports.join('\\n')");
    }

    int reportCount() { return std::atoi(js("reports.length").c_str()); }

    // Runs one instance through login and live view and destroys it; returns the thread count
    // after (threads.cpp).
    int warmUp();
};

}  // namespace kctest
