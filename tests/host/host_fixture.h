// A host with the test plug-in loaded, its output captured.
#pragma once

#include <kestrova/host.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace khtest {

// Counters kept by the test plug-in.
struct PluginState {
    // Counters the test plug-in keeps; the fixture only reads them through the pointer the plug-in
    // exports.
    int initializeCount;
    int shutdownCount;
    int liveObjects;
    int invalidated;
    int asyncOffMain;
    int asyncAfterDestroy;
};

inline const PluginState* pluginState() {
    // RTLD_NOLOAD finds the plug-in only if the host has already loaded it, and never loads it
    // here. Closing right after dlsym gives back the extra reference, and the returned pointer
    // stays usable while the host keeps the library open.
    void* h = dlopen(KH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<const void* (*)()>(dlsym(h, "kestrova_test_plugin_state"));
    dlclose(h);
    return fn ? static_cast<const PluginState*>(fn()) : nullptr;
}

// Stops the test plug-in's noise worker (see StartNoise) and waits for it.
inline void stopPluginNoise() {
    // Same lookup as above: if the plug-in isn't loaded, or doesn't export the stop function,
    // nothing happens.
    void* h = dlopen(KH_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return;
    auto fn = reinterpret_cast<void (*)()>(dlsym(h, "kestrova_test_plugin_stop_noise"));
    dlclose(h);
    if (fn) fn();
}

// Base for host tests: it builds a Host whose page log and diagnostics land in the vectors below,
// guarded by lock, and shuts it down after each test.
class HostTest : public ::testing::Test {
protected:
    std::mutex lock;
    std::vector<std::string> logs, diags;
    std::unique_ptr<kestrova::host::Host> host;

    void make(kestrova::host::Options o = kestrova::host::Options()) {
        // Both callbacks capture this, so the host must be gone before the fixture is; TearDown
        // makes sure of that.
        o.pageLog = [this](const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            logs.push_back(s);
        };
        o.diagnostic = [this](const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            diags.push_back(s);
        };
        host = std::make_unique<kestrova::host::Host>(std::move(o));
    }

    // A host with the test plug-in and one instance named "0".
    void start(kestrova::host::Options o = kestrova::host::Options()) {
        make(std::move(o));
        // A failed ASSERT here returns only from this helper, so a test calling start still runs
        // on unless it checks for a fatal failure itself.
        ASSERT_TRUE(host->load(KH_TEST_PLUGIN)) << host->lastError();
        ASSERT_EQ(host->createInstance({{"name", "0"}}, 200, 100), 0) << host->lastError();
    }

    // Runs script in the host and returns its result text, which also serves as the message when
    // evaluation fails.
    std::string js(const std::string& src) {
        std::string r;
        EXPECT_TRUE(host->eval(src, &r)) << src << " -> " << r;
        return r;
    }

    bool diagContains(const std::string& needle) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& d : diags)
            if (d.find(needle) != std::string::npos) return true;
        return false;
    }

    // Shut the host down first, then destroy it, so the plug-in is wound down before the callbacks
    // into this fixture go away.
    void TearDown() override {
        if (host) host->shutdown();
        host.reset();
    }
};

}  // namespace khtest
