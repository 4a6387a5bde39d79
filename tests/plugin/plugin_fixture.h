// The plug-in's core hosted in-process by the stand-in browser, with its bundle in a temporary
// folder and the page's output and the plug-in's diagnostic lines captured.
#pragma once

#include "control/Plugins.h"
#include "entry.h"
#include "support/tempdir.h"

#include <kestrova/host.h>
#include <kestrova/vllog.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kptest {

// Each test gets a fresh bundle folder, fresh capture vectors and a host made by make() or
// start(). TearDown shuts the host down before unhooking the log sink.
class PluginHostTest : public ::testing::Test {
protected:
    TempDir bundle;
    // Guards logs and lines, which the sink and the page-log callback fill while countLines reads
    // them.
    std::mutex lock;
    std::vector<std::string> logs, lines;
    std::unique_ptr<kestrova::host::Host> host;

    // The log sink's user pointer is the fixture itself, registered in SetUp and cleared in
    // TearDown.
    static void captureLine(const char* line, void* user) {
        auto* self = static_cast<PluginHostTest*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.push_back(line);
    }

    void SetUp() override {
        setenv("KESTROVA_BUNDLE_DIR", bundle.path().c_str(), 1);
        vl_set_log_sink(captureLine, this);
    }

    void TearDown() override {
        // The host is shut down while the sink still points at this fixture, so lines written
        // during shutdown are still captured rather than sent to a cleared sink.
        if (host) host->shutdown();
        host.reset();
        vl_set_log_sink(nullptr, nullptr);
        unsetenv("KESTROVA_BUNDLE_DIR");
    }

    void make(kestrova::host::Options o = kestrova::host::Options()) {
        // Any page-log and diagnostic handlers in the given options are replaced: page output is
        // captured, and diagnostics are discarded.
        o.pageLog = [this](const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            logs.push_back(s);
        };
        o.diagnostic = [](const std::string&) {};
        host = std::make_unique<kestrova::host::Host>(std::move(o));
        ASSERT_TRUE(host->loadLinked(NP_GetEntryPoints, NP_Initialize, NP_Shutdown)) << host->lastError();
    }

    // A host with `count` instances named "0", "1", ...
    void start(int count = 1, kestrova::host::Options o = kestrova::host::Options()) {
        make(std::move(o));
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(host->createInstance({{"name", std::to_string(i)}}, 320, 240), i) << host->lastError();
    }

    kestrova::plugin::Plugins* controller(int index) {
        NPP npp = host->npp(index);
        // The plug-in keeps its controller in pdata; an index with no instance gives nullptr.
        return npp ? static_cast<kestrova::plugin::Plugins*>(npp->pdata) : nullptr;
    }

    std::string js(const std::string& src) {
        std::string r;
        EXPECT_TRUE(host->eval(src, &r)) << src << " -> " << r;
        return r;
    }

    // Turns the main loop until the page expression is true.
    bool waitJs(const std::string& expr, int ms = 5000) {
        // The expression is wrapped in a function that the page's host.waitFor polls until it is
        // true or ms ms pass; only the string "true" counts as success.
        return js("host.waitFor(function () { return " + expr + "; }, " + std::to_string(ms) + ")") == "true";
    }

    int countLines(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        // Counts exact whole-line matches, so the expected text must include its newline.
        for (auto& l : lines) n += l == text;
        return n;
    }
};

}  // namespace kptest
