// The page's CGI requests through the control session: answers reach PluginCallBackCGI, a
// request left unanswered gets one "-5" after its time-out (selected instance only), an answer and
// its time-out never both reach the page, and a second request replaces the first one's timer.
#include "controller_fixture.h"

namespace {

using kctest::ControllerTest;

const char kTimeout[] = "[\"<CGI_Result><result>-5</result></CGI_Result>\",44]";

class Cgi : public ControllerTest {
protected:
    void send(const std::string& cmd, int timeoutMs, int i = 0) {
        const std::string text = "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=" + cmd;
        js("plugins[" + std::to_string(i) + "].SendCgiToPlugin('" + text + "', " + std::to_string(timeoutMs) + ", " +
           std::to_string(text.size()) + ")");
    }
    int timeouts() { return std::atoi(js("cgi.filter(function (c) { return c.indexOf('-5') >= 0; }).length").c_str()); }
    int answers() { return std::atoi(js("cgi.length").c_str()) - timeouts(); }
};

TEST_F(Cgi, UnansweredRequestGetsOneTimeOutAtItsTime) {
    loggedIn();
    cam->control().setCgiAnswer("silentCmd", "", 0, false);
    const auto t0 = std::chrono::steady_clock::now();
    send("silentCmd", 5000);
    ASSERT_TRUE(waitJs("cgi.length >= 1", 15000));
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(at, 4.5);
    EXPECT_LT(at, 8.0);
    pause(1500);
    EXPECT_EQ(js("cgi.join('|')"), kTimeout);
    EXPECT_FALSE(controller(0)->cgiTimerArmed());
}

TEST_F(Cgi, AnswerInTimeNeverAlsoTimesOut) {
    loggedIn();
    // Answers that arrive just before, around and after the one-second time-out.
    int total = 0;
    for (int delay : {0, 300, 700, 900, 950, 1000, 1050, 1100, 1300}) {
        cam->control().setCgiAnswer("jitter", "<CGI_Result><result>0</result></CGI_Result>", delay);
        const int before = std::atoi(js("cgi.length").c_str());
        send("jitter", 1000);
        ASSERT_TRUE(waitJs("cgi.length > " + std::to_string(before), 5000)) << delay;
        pause(1600);  // whatever was still to come has come
        EXPECT_EQ(std::atoi(js("cgi.length").c_str()), before + 1) << "delay " << delay << ": " << js("cgi.join('|')");
        ++total;
    }
    EXPECT_EQ(answers() + timeouts(), total);
}

TEST_F(Cgi, SecondRequestReplacesTheFirstTimerAndOnlyTheSelectedInstanceHearsTimeOuts) {
    start(2);
    login(0);
    login(1);
    ASSERT_TRUE(waitJs("count(100) == 1 && count(210) == 1"));
    cam->control().setCgiAnswer("silentCmd", "", 0, false);
    send("silentCmd", 2000);
    pause(1000);
    send("silentCmd", 2000);  // replaces the first request's timer: one time-out, about 3 s in all
    ASSERT_TRUE(waitJs("cgi.length >= 1", 8000));
    pause(2500);
    EXPECT_EQ(timeouts(), 1);
    // Instance 1 is not selected: its time-out is not reported.
    send("silentCmd", 1000, 1);
    pause(2500);
    EXPECT_EQ(timeouts(), 1);
    // A time-out under a second fires at once.
    send("silentCmd", 999);
    ASSERT_TRUE(waitJs("cgi.length >= 2", 3000));
}

TEST_F(Cgi, AnswersOfTheCameraReachThePageAndNothingWithoutARoad) {
    start(1);
    send("getDevInfo", 1000);  // no road: nothing, not even a time-out
    pause(1500);
    EXPECT_EQ(js("cgi.length"), "0");
    login(0);
    ASSERT_TRUE(waitJs("count(100) == 1"));
    send("getMirrorAndFlipSetting", 5000);
    ASSERT_TRUE(waitJs("cgi.length == 1"));
    EXPECT_NE(js("cgi[0]").find("<result>0</result>"), std::string::npos);
}

TEST_F(Cgi, SnapshotAnswerOpensTheCaptureWindow) {
    loggedIn();
    TempDir d;
    RunCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=red:s=64x48 -frames:v 1 " + d.file("s.jpg"));
    const std::string jpeg = d.read("s.jpg");
    ASSERT_FALSE(jpeg.empty());
    cam->control().setSnapshotJpeg(jpeg);
    send("snapPicture", 5000);
    for (int i = 0; i < 300 && !controller(0)->m_pCaptureView(); ++i) pause(20);
    ASSERT_NE(controller(0)->m_pCaptureView(), nullptr);
    pause(100);
    EXPECT_FALSE(controller(0)->cgiTimerArmed());
    bool shown = false;
    for (auto& w : kp::Window::visible()) shown |= w->title() == "Capture Show";
    EXPECT_TRUE(shown);
}

}  // namespace
