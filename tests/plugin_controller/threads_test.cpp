// Threads: page code calling back in while events arrive, an instance destroyed with everything in
// flight, many instances at once, and no thread left behind. Each scenario runs under a watchdog.
#include "controller_fixture.h"

#include <dirent.h>

#include <fstream>

#include <atomic>
#include <csignal>

namespace {

using kctest::ControllerTest;

std::string threadName(const char* task) {
    std::ifstream comm("/proc/self/task/" + std::string(task) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Threads of this process, Mesa's own workers aside (its renderer and shader cache make theirs on
// first use and keep them).
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string name = threadName(e->d_name);
            n += name.rfind("llvmpipe", 0) != 0 && name.find(":disk$") == std::string::npos;
        }
        closedir(d);
    }
    return n;
}

// The threads' names, for a failure message.
std::string threadNames() {
    std::string names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            names += " " + threadName(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Stops the process if the scenario does not end in time: a deadlock must not hang the suite.
class Watchdog {
public:
    explicit Watchdog(int seconds) : thread_([this, seconds] {
          std::unique_lock<std::mutex> l(lock_);
          if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
              std::fprintf(stderr, "watchdog: the scenario hung\n");
              std::abort();
          }
      }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Sends an event every 10 ms until stopped.
class EventFlood {
public:
    explicit EventFlood(camsim::ControlCamera& cam) : thread_([this, &cam] {
          while (!stop_) {
              cam.sendPayload(602, std::string("\x01\0\0\0", 4));
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
      }) {}
    ~EventFlood() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Threads the process keeps once made (the GL renderer's, the UDT library's, the audio
// backend's) are made first by one instance that logs in, shows live video and goes; the count
// after that is the baseline.
int kctest::ControllerTest::warmUp() {
    start(1);
    login(0);
    EXPECT_TRUE(waitJs("count(100) == 1"));
    js("plugin.LoginSuc(); plugin.Open('')");
    auto player = controller(0)->mPlayCtrl();
    for (int i = 0; i < 300 && player->decodedPictures() < 10; ++i) pause(20);
    cam->control().sendPayload(300, std::string("\0\0\x01\0\x01", 5));  // the process's alert sound
    for (int i = 0; i < 300 && !controller(0)->alarmSounding(); ++i) pause(10);
    pause(300);
    player.reset();
    host->shutdown();
    host.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return threadCount();
}

namespace {

TEST_F(ControllerTest, PageUnregistersInsideItsCallbackWhileEventsArrive) {
    Watchdog dog(90);
    start(1);
    js("var unreg = 0; var base = PluginCallBack; PluginCallBack = function (c) { base.apply(null, arguments);"
       " if (c == 100) { plugin.UNRegMy(); unreg++; } }");
    login(0);
    ASSERT_TRUE(waitJs("count(100) == 1"));
    {
        EventFlood flood(cam->control());
        ASSERT_TRUE(waitJs("unreg == 1"));
        pause(300);
        // Log in again through RegMy while the flood goes on, and unregister again.
        js("plugin.RegMy('127.0.0.1', " + std::to_string(cam->web().httpPort()) + ", " +
           std::to_string(cam->device().port()) + ", 'admin', '', 'x', 0, 0)");
        ASSERT_TRUE(waitJs("unreg == 2", 15000)) << js("reports.length");
        pause(300);
    }
    EXPECT_FALSE(controller(0)->hasRoad());
    EXPECT_EQ(host->stats().threadViolations, 0);
}

TEST_F(ControllerTest, InstanceDestroyedWithEverythingInFlight) {
    Watchdog dog(90);
    const int baseline = warmUp();
    start(1);
    login(0);
    ASSERT_TRUE(waitJs("count(100) == 1"));
    js("plugin.LoginSuc(); plugin.Open('')");
    // A search aimed at a camera that never answers, the alarm sound, a CGI timer, a flood of events.
    setenv("KESTROVA_SEARCH_TARGET", "127.0.0.1:9", 1);
    js("plugin.SearchDev(60000)");
    unsetenv("KESTROVA_SEARCH_TARGET");
    cam->control().setCgiAnswer("silentCmd", "", 0, false);
    js("plugin.SendCgiToPlugin('/cgi-bin/CGIProxy.fcgi?cmd=silentCmd', 5000, 38)");
    cam->control().sendPayload(300, std::string("\0\0\x01\0\x01", 5));
    for (int i = 0; i < 100 && !controller(0)->alarmSounding(); ++i) pause(10);
    EXPECT_TRUE(controller(0)->alarmSounding());
    EXPECT_TRUE(controller(0)->hasSearch());
    {
        EventFlood flood(cam->control());
        pause(200);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(host->destroyInstance(0));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 2.0);
        const int before = reportCount();
        pause(1500);
        EXPECT_EQ(reportCount(), before) << "nothing reaches the page after the instance went";
    }
    host->shutdown();
    host.reset();
    for (int i = 0; i < 200 && threadCount() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threadCount(), baseline) << threadNames();
}

TEST_F(ControllerTest, SixteenInstancesLogInAtOnce) {
    Watchdog dog(120);
    const int baseline = warmUp();
    start(16, 160, 120);
    for (int i = 0; i < 16; ++i) login(i);
    ASSERT_TRUE(waitJs("count(100) == 1 && count(210) == 15", 30000)) << js("reports.length");
    for (int i = 1; i < 16; ++i) EXPECT_EQ(controller(i)->mInitMsg().result, 0) << i;
    EXPECT_EQ(host->stats().threadViolations, 0);
    host->shutdown();
    host.reset();
    for (int i = 0; i < 200 && threadCount() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threadCount(), baseline);
}

TEST_F(ControllerTest, PageSearchFindsTheCameraOnLoopback) {
    camsim::SearchResponder responder;
    ASSERT_TRUE(responder.start("127.0.0.1", 0));
    responder.setIdentity("00626E000001", "KV-C2", 106);
    responder.setBodyBytes(34, std::string("\x7f\0\0\x01", 4));  // 127.0.0.1
    responder.setBodyBytes(52, std::string("\x05\0", 2));
    responder.setBodyBytes(62, std::string("\x00\x58", 2));       // port 88, network order
    setenv("KESTROVA_SEARCH_TARGET", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
    start(1);
    login(0);  // answers reach the page through the supervision thread, which the login starts
    ASSERT_TRUE(waitJs("count(100) == 1"));
    js("plugin.SearchDev(3000)");
    ASSERT_TRUE(waitJs("count(211) >= 1", 10000));
    EXPECT_EQ(js("JSON.parse(last(211)).join(',')"), "211,KV-C2,127.0.0.1,88,5");
    // The own-camera search finds the camera by its hardware address and ends.
    js("plugin.GetDevIPandPort(20000)");
    ASSERT_TRUE(waitJs("count(208) >= 1", 15000));
    EXPECT_EQ(js("last(208)"), "[208,\"127.0.0.1\",88]");
    unsetenv("KESTROVA_SEARCH_TARGET");
}

}  // namespace
