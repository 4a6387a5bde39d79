// Reports to the page: delivered on the main thread in the order they were made, whatever thread
// made them, with no plug-in lock held while page code runs.
#include "plugin_fixture.h"

#include <atomic>
#include <thread>

namespace {

using kptest::PluginHostTest;

// The getter counts each lookup of PluginCallBack and always yields undefined, so the test sees
// how many times the plug-in looks for the page function and that nothing is ever called.
TEST_F(PluginHostTest, MissingPageFunctionIsLookedUpTenTimesAndNothingIsCalled) {
    start(1);
    js("var reads = 0; Object.defineProperty(window, 'PluginCallBack', "
       "{ get: function () { reads++; return undefined; }, configurable: true }); 0");
    // The report is accepted and queued (0) even though the page has no function to receive it.
    EXPECT_EQ(controller(0)->reporter().callBack({216}, false), 0);
    ASSERT_TRUE(waitJs("reads >= 10"));
    // Turning the loop a further 100 ms gives any extra lookups time to show, so exactly 10 means
    // the lookups stop rather than merely having reached ten.
    js("host.wait(100)");
    EXPECT_EQ(js("reads"), "10");
    // The captured diagnostic lines must match byte for byte, trailing newline included; ten of
    // the first and one of the second are expected.
    EXPECT_EQ(countLines("0000--0\n"), 10);
    EXPECT_EQ(countLines("0001--0\n"), 1);
}

TEST_F(PluginHostTest, SelectedOnlyReportsFollowTheSelection) {
    start(2);
    js("var got = []; function PluginCallBack(c, i) { got.push(c + ':' + i); }");
    auto& r0 = controller(0)->reporter();
    auto& r1 = controller(1)->reporter();
    // A selected-only report from an instance that is not selected returns -1 and is not queued,
    // as pending() shows.
    EXPECT_EQ(r1.callBack({100, 1}, true), -1);  // instance 1 is not selected
    EXPECT_EQ(r1.pending(), 0u);
    EXPECT_EQ(r0.callBack({100, 0}, true), 0);
    // A report that is not selected-only is delivered whatever the selection.
    EXPECT_EQ(r1.callBack({210, 1}, false), 0);
    controller(0)->setUnSelect();
    EXPECT_EQ(r0.callBack({102, 0}, true), -1);
    ASSERT_TRUE(waitJs("got.length == 2"));
    // The extra 50 ms lets a wrongly queued third report arrive before the comparison.
    js("host.wait(50)");
    EXPECT_EQ(js("got.join(' ')"), "100:0 210:1");
}

TEST_F(PluginHostTest, ReportsFromEightThreadsArriveOnTheMainThreadInOrder) {
    start(2);
    // Reports are keyed by instance and thread, and each key's sequence must run 0, 1, 2 without
    // gaps. bad counts every break in that order, and texts checks that each string survived the
    // crossing.
    js("var last = {}, bad = 0, total = 0, texts = 0;"
       "function PluginCallBack(code, inst, thread, seq, text) {"
       "  var k = inst + '/' + thread; if ((k in last ? last[k] : -1) + 1 != seq) bad++;"
       "  last[k] = seq; total++; if (text == 'seq ' + seq) texts++; }");
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Threads alternate between the two instances, so four threads share each instance's
        // reporter.
        kestrova::plugin::Plugins* c = controller(t % 2);
        threads.emplace_back([c, t] {
            for (int s = 0; s < kEach; ++s)
                c->reporter().callBack({700, c->m_iSelf(), t, s, "seq " + std::to_string(s)}, false);
        });
    }
    for (auto& th : threads) th.join();
    // 8 × 200 = 1600 reports, with a 20 s limit because all are queued before the loop turns.
    ASSERT_TRUE(waitJs("total == " + std::to_string(kThreads * kEach), 20000)) << js("total");
    EXPECT_EQ(js("bad"), "0");
    EXPECT_EQ(js("texts"), std::to_string(kThreads * kEach));
    // The host counts page code run off the main thread; zero is expected.
    EXPECT_EQ(host->stats().threadViolations, 0);
}

TEST_F(PluginHostTest, PageFunctionMayCallThePlugInAndTurnTheLoop) {
    start(1);
    // For code 1 the page calls back into the plug-in and then turns the loop, which is the case
    // that would stall if a plug-in lock were held during delivery.
    js("var seen = [], inner = '';"
       "function PluginCallBack(code) { seen.push(code);"
       "  if (code == 1) { inner = plugin.RecordPath; host.wait(100); seen.push('back'); } }");
    auto& r = controller(0)->reporter();
    r.callBack({1}, false);
    r.callBack({2}, false);
    r.callBack({3}, false);
    ASSERT_TRUE(waitJs("seen.length == 4"));
    // The reports queued behind the first one were delivered while its page function waited,
    // still in order.
    EXPECT_EQ(js("seen.join(',')"), "1,2,3,back");
    EXPECT_EQ(js("inner"), "/IPCamRecord");
}

TEST_F(PluginHostTest, ReportsQueuedWhenTheInstanceGoesAreDropped) {
    start(2);
    js("var calls = 0; function PluginCallBack() { calls++; }");
    kestrova::plugin::Plugins* c = controller(0);
    // The shared_ptr keeps the reporter alive past destroyInstance, so its queue and its refusals
    // can still be checked afterwards.
    std::shared_ptr<kestrova::plugin::ScriptReporter> reporter = c->reporter().shared_from_this();
    std::thread t([reporter] {
        for (int i = 0; i < 500; ++i) reporter->callBack({700, i, "text that is freed"}, false);
    });
    t.join();
    // All 500 are still pending because the main loop has not turned since they were made.
    EXPECT_EQ(reporter->pending(), 500u);
    // Destroying the instance empties its queue, and later reports from it are refused with -1.
    ASSERT_TRUE(host->destroyInstance(0));
    EXPECT_EQ(reporter->pending(), 0u);
    EXPECT_EQ(reporter->callBack({1}, false), -1);
    js("host.wait(200)");
    EXPECT_EQ(js("calls"), "0");
    // The other instance still reports.
    controller(1)->reporter().callBack({5}, false);
    ASSERT_TRUE(waitJs("calls == 1"));
}

}  // namespace
