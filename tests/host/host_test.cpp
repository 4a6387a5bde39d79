// The host as a library: loading, instances, objects and their references, identifiers,
// variants, memory, threads, events and pictures, driven through the test plug-in.
#include "host_fixture.h"

#include <kp/run_loop.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>

using kestrova::host::Host;
using kestrova::host::Options;
using kestrova::host::ThreadPolicy;
using khtest::HostTest;
using khtest::pluginState;

// These checks pin the offsets and sizes of the shared tables and the variant, so a header whose
// layout differs from what the host and the plug-in both compile against fails the build instead
// of misreading pointers at run time.
static_assert(offsetof(NPPluginFuncs, didComposite) == 160, "plug-in table layout");
static_assert(offsetof(NPNetscapeFuncs, getvalue) == 8 + 16 * 8, "browser table layout");
static_assert(offsetof(NPClass, construct) == 8 + 11 * 8, "class layout");
static_assert(sizeof(NPVariant) == 24, "variant layout");

// --- loading --------------------------------------------------------------------------------

TEST_F(HostTest, RefusesLibrariesThatAreNotPlugins) {
    // make() builds a host without loading anything. The missing file's error must name its path,
    // a library without the three NPAPI exports must be refused by name, and with nothing loaded
    // createInstance gives -1.
    make();
    EXPECT_FALSE(host->load("/nonexistent/libnothing.so"));
    EXPECT_NE(host->lastError().find("/nonexistent/libnothing.so"), std::string::npos) << host->lastError();
    EXPECT_FALSE(host->load(KH_EMPTY_PLUGIN));
    EXPECT_NE(host->lastError().find("does not export NP_GetEntryPoints NP_Initialize NP_Shutdown"), std::string::npos)
        << host->lastError();
    EXPECT_EQ(host->createInstance({}), -1);
}

TEST_F(HostTest, FunctionTableTooSmallIsRefusedBeforeInitialize) {
    // The plug-in is already mapped by an earlier test or loads now; either way its
    // initialize count must not move.
    Options o;
    // The test plug-in's NP_GetEntryPoints refuses a table whose size is below the offset of
    // didComposite, which the first static_assert fixes at 160. 100 is below it, so the load stops
    // with error 3, and NP_Initialize, the only place initializeCount grows, is never called.
    o.pluginFuncsSize = 100;
    make(o);
    const khtest::PluginState* st = pluginState();
    // Before this load the library may not be mapped yet, so a null state counts as zero.
    int before = st ? st->initializeCount : 0;
    EXPECT_FALSE(host->load(KH_TEST_PLUGIN));
    EXPECT_NE(host->lastError().find("NP_GetEntryPoints failed with error 3 (invalid function table)"), std::string::npos)
        << host->lastError();
    // The refused load still mapped the library, so its state must be reachable now.
    ASSERT_NE(pluginState(), nullptr);
    EXPECT_EQ(pluginState()->initializeCount, before);
}

TEST_F(HostTest, RefusedInstanceIsReportedAndOthersStillWork) {
    make();
    ASSERT_TRUE(host->load(KH_TEST_PLUGIN)) << host->lastError();
    // The "refuse" attribute makes NPP_New return atoi("5") as its error. The host names that
    // error in lastError and does not count it as an instance.
    EXPECT_EQ(host->createInstance({{"refuse", "5"}}), -1);
    EXPECT_NE(host->lastError().find("NPP_New failed with error 5 (out of memory)"), std::string::npos) << host->lastError();
    EXPECT_EQ(host->instanceCount(), 0);
    // The refused attempt took no slot, so the next instance is index 0; "name"=3 sets the
    // instance number that plugin.Instance reads back.
    EXPECT_EQ(host->createInstance({{"name", "3"}}), 0) << host->lastError();
    EXPECT_EQ(js("plugin.Instance"), "3");
}

TEST_F(HostTest, InstanceLifecycleNegotiatesModelsAndEndsClean) {
    start();
    // The plug-in stays mapped across tests, so its shutdown count is compared with the value
    // taken here rather than with a fixed number.
    int shutdowns = pluginState()->shutdownCount;
    auto info = host->instanceInfo(0);
    EXPECT_EQ(info.name, "0");
    EXPECT_EQ(info.pluginName, "Kestrova Test Plug-in");
    EXPECT_EQ(info.pluginDescription, "test");
    EXPECT_EQ(info.drawingModel, NPDrawingModelCoreAnimation);
    EXPECT_EQ(info.eventModel, NPEventModelCocoa);
    EXPECT_TRUE(info.hasLayer);
    EXPECT_TRUE(info.hasScriptableObject);
    // After start() NPP_SetWindow has run once at 200x100. resize calls it again, which the count
    // of 2 and the new size confirm, and the layer's frame follows the same size.
    EXPECT_EQ(js("plugin.SetWindowCount"), "1");
    EXPECT_EQ(js("plugin.WindowSize()"), "200x100");
    EXPECT_TRUE(host->resize(0, 320, 200));
    EXPECT_EQ(js("plugin.WindowSize()"), "320x200");
    EXPECT_EQ(js("plugin.SetWindowCount"), "2");
    EXPECT_EQ(host->layer(0)->frame(), kp::Rect(0, 0, 320, 200));
    // Shutdown must destroy the instance and call NP_Shutdown exactly once. It must also leave no
    // plug-in object, host object or NPN_MemAlloc block behind, with no refused release or free
    // along the way.
    host->shutdown();
    EXPECT_EQ(pluginState()->shutdownCount, shutdowns + 1);
    EXPECT_EQ(pluginState()->liveObjects, 0);
    auto s = host->stats();
    EXPECT_EQ(s.liveObjects, 0);
    EXPECT_EQ(s.outstandingMemory, 0);
    EXPECT_EQ(s.badReleases, 0);
    EXPECT_EQ(s.badFrees, 0);
}

TEST_F(HostTest, WithoutNegotiatedModelsThereIsNoLayerAndNoEvents) {
    make();
    ASSERT_TRUE(host->load(KH_TEST_PLUGIN));
    // With "models"="none" NPP_New skips negotiation. So there is no drawing model (-1) and no
    // layer, sendMouse refuses with -1, and a diagnostic explains why.
    ASSERT_EQ(host->createInstance({{"models", "none"}}), 0);
    EXPECT_EQ(host->instanceInfo(0).drawingModel, -1);
    EXPECT_FALSE(host->instanceInfo(0).hasLayer);
    EXPECT_EQ(host->sendMouse(0, NPCocoaEventMouseDown, 1, 1), -1);
    EXPECT_TRUE(diagContains("did not select the Core Animation drawing model"));

    // A browser that offers neither: the plug-in cannot select them.
    host->shutdown();
    // This time the plug-in asks, but the host answers no to both support queries, so NPP_New
    // never calls setvalue and both models stay -1.
    Options o;
    o.supportsCoreAnimation = false;
    o.supportsCocoa = false;
    host.reset();
    make(o);
    ASSERT_TRUE(host->load(KH_TEST_PLUGIN));
    ASSERT_EQ(host->createInstance({}), 0);
    EXPECT_EQ(host->instanceInfo(0).drawingModel, -1);
    EXPECT_EQ(host->instanceInfo(0).eventModel, -1);
    // No "name" attribute was given, so the instance number keeps its default of 100.
    EXPECT_EQ(js("plugin.Instance"), "100");
}

// The plug-in links its own copy of the platform; it must bind to the host's run loop.
TEST_F(HostTest, PluginSharesTheHostsPlatform) {
    start();
    char buf[32];
    // The plug-in formats the address of its own kp::RunLoop::main() with the same "%p". Equal
    // strings mean both copies of the platform resolve to one run loop object.
    std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(&kp::RunLoop::main()));
    EXPECT_EQ(js("plugin.RunLoop"), buf);
}

// --- objects, identifiers, variants, memory -------------------------------------------------

TEST_F(HostTest, ReferencesAcrossScriptAndPluginBalance) {
    start();
    // base is taken before the test makes any object, so the later checks are relative to it.
    long base = host->stats().liveObjects;
    // LiveObjects counts the plug-in's own TObj allocations; 1 is the scriptable object.
    EXPECT_EQ(js("plugin.LiveObjects"), "1");
    // A plug-in object kept by the plug-in itself outlives the script's reference.
    js("var c = plugin.MakeObject(); c.Value = 5; plugin.Value = c; c = null; host.gc(); 0");
    // 2 is the scriptable object plus the child stored in its Value. The child survives garbage
    // collection because setProperty kept a retained copy.
    EXPECT_EQ(js("plugin.LiveObjects"), "2");
    EXPECT_EQ(js("plugin.Value.Value"), "5");
    // Passing the object back to the plug-in unwraps it: no wrapper object appears.
    js("var d = plugin.Value; plugin.Echo(d); plugin.Echo(d); host.gc(); 0");
    // The one extra host object is the child itself; the two Echo round trips added none.
    EXPECT_EQ(host->stats().liveObjects, base + 1);
    // Deleting Value makes removeProperty release the plug-in's reference, and with d dropped the
    // child is deallocated on both sides.
    js("d = null; delete plugin.Value; host.gc(); 0");
    EXPECT_EQ(js("plugin.LiveObjects"), "1");
    EXPECT_EQ(host->stats().liveObjects, base);

    // A script function kept by the plug-in stays callable after the script forgot it.
    js("plugin.Keep(function (a) { return a * 2; }); host.gc(); 0");
    EXPECT_EQ(host->stats().liveObjects, base + 1);
    EXPECT_EQ(js("plugin.CallKept(21)"), "42");
    js("plugin.DropKept(); 0");
    EXPECT_EQ(host->stats().liveObjects, base);

    // Objects still held by the script at the end are released once, before NP_Shutdown.
    js("var keep = [plugin.MakeObject(), plugin.MakeObject()]; 0");
    EXPECT_EQ(js("plugin.LiveObjects"), "3");
    host->shutdown();
    EXPECT_EQ(pluginState()->liveObjects, 0);
    EXPECT_EQ(host->stats().liveObjects, 0);
    EXPECT_EQ(host->stats().badReleases, 0);
}

TEST_F(HostTest, BadReleasesAndFreesAreRefused) {
    start();
    // ReleaseTwice frees its object on the first release, so the second must be refused and
    // counted. BadFree hands memfree a block from malloc, which must be counted rather than freed.
    js("plugin.ReleaseTwice(); plugin.BadFree(); 0");
    EXPECT_EQ(host->stats().badReleases, 1);
    EXPECT_EQ(host->stats().badFrees, 1);
    EXPECT_TRUE(diagContains("NPN_ReleaseObject on an object that is not alive"));
    EXPECT_TRUE(diagContains("NPN_MemFree of a block that NPN_MemAlloc did not give"));
}

TEST_F(HostTest, IdentifiersCompareByName) {
    start();
    // Identifiers runs identifierChecks in the plug-in and returns "ok" or the message of the
    // first check that failed.
    EXPECT_EQ(js("plugin.Identifiers()"), "ok");
}

TEST_F(HostTest, VariantsOfEveryTypeBothWays) {
    start();
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"plugin.TypeOf(undefined)", "0"},
        {"plugin.TypeOf(null)", "1"},
        {"plugin.TypeOf(false)", "2"},
        {"plugin.TypeOf(-7)", "3"},
        {"plugin.TypeOf(2147483647)", "3"},
        {"plugin.TypeOf(2147483648)", "4"},
        {"plugin.TypeOf(7.5)", "4"},
        {"plugin.TypeOf(-0)", "4"},
        {"plugin.TypeOf(NaN)", "4"},
        {"plugin.TypeOf('')", "5"},
        {"plugin.TypeOf({})", "6"},
        {"plugin.TypeOf(function () {})", "6"},
        {"plugin.TypeOf(plugin)", "6"},
        {"plugin.Types(undefined, null, true, 1, 1.5, 'x', [])", "void,null,bool,int32,double,string,object"},
        {"plugin.Echo(undefined) === undefined", "true"},
        {"plugin.Echo(null) === null", "true"},
        {"plugin.Echo(true) === true", "true"},
        {"plugin.Echo(-7) === -7", "true"},
        {"plugin.Echo(0.25) === 0.25", "true"},
        {"plugin.Echo('h\\u00e9llo \\u4e2d') === 'h\\u00e9llo \\u4e2d'", "true"},
        {"plugin.Echo('a\\u0000b').length", "3"},
        {"var o = {k: 1}; plugin.Echo(o) === o", "true"},
        {"plugin.Sum(1, 2)", "3"},
        {"plugin.Sum(1, 0.5)", "1.5"},
        {"plugin.Not(false)", "true"},
        {"plugin.Null() === null", "true"},
        // Script -> plug-in -> page function -> plug-in -> script, for every type.
        {"function Id(x) { return x; }"
         "var vals = [undefined, null, true, 5, 2.5, 'str', {a: 1}, Id];"
         "vals.every(function (v) { return plugin.Call('Id', v) === v; })",
         "true"},
    };
    // The failing expression is printed with the mismatch.
    for (auto& c : cases) EXPECT_EQ(js(c.expr), c.expected) << c.expr;
}

TEST_F(HostTest, StringsFromThePluginAreFreedByTheHost) {
    start();
    // Every string the plug-in returns is allocated with NPN_MemAlloc, so the host must free each
    // one after converting it. outstandingMemory back at base after a 100000-character string and
    // 200 echoes shows none was kept.
    long base = host->stats().outstandingMemory;
    EXPECT_EQ(js("plugin.MemString(100000).length"), "100000");
    EXPECT_EQ(js("plugin.Text = 'abc'; plugin.Text + plugin.Text"), "abcabc");
    EXPECT_EQ(js("var s = ''; for (var i = 0; i < 200; ++i) s += plugin.Echo('x' + i).length; s.length > 0"), "true");
    EXPECT_EQ(host->stats().outstandingMemory, base);
    EXPECT_EQ(host->stats().badFrees, 0);
}

TEST_F(HostTest, PropertyPathsAndFailures) {
    start();
    // 'AnyName' and typeof Whatever hold because the plug-in's hasMethod accepts every name on its
    // top-level object. Invoking such a name reaches invoke's final return false, which the host
    // turns into the "returned false" error. Writing Number, or writing a number to Text, fails
    // because setProperty accepts only Value and string Text.
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"plugin.Number", "42"},
        {"'Text' in plugin", "true"},
        {"'AnyName' in plugin", "true"},  // every name is a method of this plug-in
        {"typeof plugin.Whatever", "function"},
        {"try { plugin.Whatever(); 'no' } catch (e) { e.message }", "the plug-in method \"Whatever\" failed (it returned false)"},
        {"try { plugin.Number = 1; 'no' } catch (e) { e.message }", "writing the plug-in property \"Number\" failed"},
        {"try { plugin.Text = 5; 'no' } catch (e) { e.message }", "writing the plug-in property \"Text\" failed"},
        {"try { plugin.Fail(); 'no' } catch (e) { e.message }", "the plug-in method \"Fail\" failed (it returned false)"},
        {"try { plugin.Throw('boom'); 'no' } catch (e) { e.message }", "boom"},
        {"plugin()", "default:0"},
        {"plugin(1, 2)", "default:2"},
        {"new plugin('v').Value", "v"},
        {"plugin.MakeObject().Ping()", "pong"},
        {"plugin.Value = 3; delete plugin.Value; plugin.Value === undefined", "true"},
        {"String(plugin)", "[plug-in object]"},
        {"plugin.WindowChecks()", "ok"},
    };
    // WindowChecks reads these page functions and this list through the window object, so they
    // must exist before the cases run.
    js("function Twice(x) { return 2 * x; } function Point(x, y) { this.x = x; this.y = y; }"
       "var list = ['a', 'b']; function PluginCallBack() {} 0");
    for (auto& c : cases) EXPECT_EQ(js(c.expr), c.expected) << c.expr;
    // MiscChecks probes the status, redraw and getvalue/setvalue answers and returns "ok" or the
    // first mismatch.
    EXPECT_EQ(js("plugin.MiscChecks()"), "ok");
}

// --- threads ----------------------------------------------------------------------------

TEST_F(HostTest, BrowserFunctionOffTheMainThreadIsRefused) {
    Options o;
    // With ThreadPolicy::Refuse an off-main call is reported and refused; the default host, used
    // by the death test below, stops a debug build instead.
    o.threadPolicy = ThreadPolicy::Refuse;
    start(o);
    js("function PluginCallBack() {} 0");
    // CallFromThread returns 1 for an identifier plus 2 for a successful read, so 0 means both
    // calls were refused, each counted as one violation.
    EXPECT_EQ(js("plugin.CallFromThread()"), "0");  // neither the identifier nor the property
    EXPECT_EQ(host->stats().threadViolations, 2);
    EXPECT_TRUE(diagContains("NPN_GetStringIdentifier called off the main thread"));
    EXPECT_TRUE(diagContains("NPN_GetProperty called off the main thread"));
}

TEST_F(HostTest, RetainOffTheMainThreadStillTakesItsReference) {
    Options o;
    o.threadPolicy = ThreadPolicy::Refuse;
    start(o);
    // base is taken before the call, because the object made inside it must be gone again
    // afterwards.
    long base = host->stats().liveObjects;
    // Reported as a violation, but the reference is there: the main thread's release of the
    // plug-in's own reference does not free the object the other thread retained.
    EXPECT_EQ(js("plugin.RetainFromThread()"), "2");
    // Only the retain runs off the main thread; createobject and both releases run on it, so there
    // is exactly one violation.
    EXPECT_EQ(host->stats().threadViolations, 1);
    EXPECT_TRUE(diagContains("NPN_RetainObject called off the main thread"));
    EXPECT_EQ(host->stats().badReleases, 0);
    EXPECT_EQ(host->stats().liveObjects, base);
}

// A plug-in worker still reporting (bad frees, dropped async calls) while the host shuts down
// and goes: once shutdown() has returned, no diagnostic reaches the host's sink. Under
// ThreadSanitizer this also checks that nothing on that path reads the host unsynchronised.
TEST_F(HostTest, DiagnosticsFromOtherThreadsStopAtShutdown) {
    // Ten rounds give the worker and the shutdown several chances to interleave differently.
    for (int round = 0; round < 10; ++round) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        auto seen = std::make_shared<std::atomic<int>>(0);
        Options o;
        o.threadPolicy = ThreadPolicy::Refuse;
        // The sink captures the counters by shared_ptr so they outlive each host; late counts
        // messages that arrive once gone is set.
        o.diagnostic = [gone, late, seen](const std::string&) {
            if (*gone) ++*late;
            ++*seen;
        };
        host = std::make_unique<Host>(o);
        ASSERT_TRUE(host->load(KH_TEST_PLUGIN)) << host->lastError();
        ASSERT_EQ(host->createInstance({}), 0) << host->lastError();
        ASSERT_EQ(js("plugin.StartNoise()"), "true");
        // Three messages show the worker is running and reporting before the shutdown starts.
        EXPECT_TRUE(kp::RunLoop::main().runUntil([&] { return *seen >= 3; }, std::chrono::seconds(10)));
        host->shutdown();
        *gone = true;
        khtest::stopPluginNoise();  // the worker may report a little more meanwhile (to stderr)
        host.reset();
        EXPECT_EQ(late->load(), 0) << "round " << round;
        // Draining what is still queued on the main run loop keeps one round's leftover work from
        // running in the next round.
        while (kp::RunLoop::main().runOnce() > 0) {
        }
    }
}

#ifndef NDEBUG
TEST(HostDeathTest, BrowserFunctionOffTheMainThreadStopsDebugBuilds) {
    // The threadsafe style runs the statement in a re-executed child process. That process must
    // die with the first off-main diagnostic.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kestrova::host::Host h;
            if (h.load(KH_TEST_PLUGIN) && h.createInstance({}) == 0) {
                std::string r;
                h.eval("plugin.CallFromThread()", &r);
            }
        },
        "NPN_GetStringIdentifier called off the main thread");
}
#endif

TEST_F(HostTest, AsyncCallsRunOnTheMainThreadInOrder) {
    start();
    // The callback records only code 300, which asyncReport sends with the sequence number and 1
    // when it ran on the main thread.
    js("var got = []; function PluginCallBack(code, seq, onMain) { if (code === 300) got.push(seq + ':' + onMain); } 0");
    js("plugin.AsyncSequence(100); 0");
    // AsyncSequence returns only after its worker has queued all 100 calls, yet none has run by
    // then.
    EXPECT_EQ(js("got.length"), "0");  // never at once
    EXPECT_EQ(js("host.waitFor(function () { return got.length === 100; }, 20000)"), "true");
    std::string expected;
    // Builds "0:1,1:1,...,99:1", meaning every call ran in queue order on the main thread.
    for (int i = 0; i < 100; ++i) expected += (i ? "," : "") + std::to_string(i) + ":1";
    EXPECT_EQ(js("got.join(',')"), expected);
    // asyncOffMain would be nonzero if any call had run off the main thread.
    EXPECT_EQ(pluginState()->asyncOffMain, 0);
}

TEST_F(HostTest, AsyncCallsForADestroyedInstanceAreDropped) {
    start();
    js("var got = 0; function PluginCallBack(code) { if (code === 300) ++got; } 0");
    js("plugin.AsyncSequence(5); 0");
    host->shutdown();  // the calls are still queued
    // nppDestroy freed the queued items, so any call that still ran would be counted in
    // asyncAfterDestroy.
    int before = pluginState()->asyncAfterDestroy;
    kp::RunLoop::main().runFor(std::chrono::milliseconds(50));
    // A pendingCount of 0 after 50 ms means the host dropped the calls from the run loop rather
    // than keeping them.
    EXPECT_EQ(kp::RunLoop::main().pendingCount(), 0u);
    EXPECT_EQ(pluginState()->asyncAfterDestroy, before);
}

TEST_F(HostTest, NoPageFunctionRunsOnceThePageHasEnded) {
    // Each case ends the page one way and gives the exit code that ending must leave: a throw from
    // a page function the plug-in called, or host.exit(3) with a statement after it.
    struct Case {
        const char* ending;  // run as a page script
        int exitCode;
    } cases[] = {
        {"plugin.Call('Boom');", kestrova::host::kExitScriptError},  // a failure in a page function
        {"host.exit(3); calls = 100;", 3},
    };
    for (auto& c : cases) {
        start();
        js("var calls = 0; function PluginCallBack() { ++calls; } function Boom() { throw new Error('boom'); } 0");
        // One callback before the ending brings calls to 1, the value it must still have at the
        // end.
        EXPECT_EQ(js("plugin.CallBack(1, 'x')"), "true");
        js("plugin.AsyncSequence(3); 0");  // queued, not yet run
        host->runScript(c.ending, "end.js");
        EXPECT_EQ(host->exitCode(), c.exitCode) << c.ending;
        // The plug-in keeps reporting (events, async calls): the page's function no longer runs.
        EXPECT_EQ(host->sendMouse(0, NPCocoaEventMouseDown, 1, 1), 1);
        kp::RunLoop::main().runFor(std::chrono::milliseconds(30));
        // Neither the mouse event, the three queued async calls nor the statement after host.exit
        // raised calls past 1.
        EXPECT_EQ(js("calls"), "1") << c.ending;
        host->shutdown();
        host.reset();
    }
}

// --- events and pictures ----------------------------------------------------------------

TEST_F(HostTest, MouseEventsReachThePluginAtPluginCoordinates) {
    start();
    // The callback receives what nppHandleEvent passes: 400 plus the event type, plug-in x and y,
    // click count, deltaY and button number.
    js("var ev = []; function PluginCallBack(c, x, y, n, dy, b) { ev.push([c, x, y, n, dy, b].join(' ')); } 0");
    // The values after the position give click count 2, an unreported value, deltaY 0 and button
    // 1, hence "402 10.5 20 2 0 1". The scroll gives deltaY -3.5 and button 0.
    EXPECT_EQ(host->sendMouse(0, NPCocoaEventMouseDown, 10.5, 20, 2, 0, 0, 1), 1);
    EXPECT_EQ(host->sendMouse(0, NPCocoaEventScrollWheel, 5, 6, 0, 0, -3.5), 1);
    EXPECT_EQ(js("ev.join('|')"), "402 10.5 20 2 0 1|413 5 6 0 -3.5 0");
    NPCocoaEvent key{};
    key.type = NPCocoaEventKeyDown;
    // The plug-in handles only mouse and scroll events, so a key event comes back 0.
    EXPECT_EQ(host->sendEvent(0, &key), 0);
    // There is no instance 5, so the host refuses with -1.
    EXPECT_EQ(host->sendMouse(5, NPCocoaEventMouseDown, 1, 1), -1);
}

TEST_F(HostTest, ScreenshotShowsEachInstanceInPlace) {
    make();
    ASSERT_TRUE(host->load(KH_TEST_PLUGIN));
    // Instances are laid out left to right: the first, 100x50, at x 0 and the second, 60x80, at x
    // 110. So the page is 100 + 10 + 60 = 170 wide and as tall as the taller instance, 80.
    ASSERT_EQ(host->createInstance({{"name", "0"}, {"color", "255,0,0"}}, 100, 50), 0);
    ASSERT_EQ(host->createInstance({{"name", "1"}, {"color", "0,0,255"}}, 60, 80), 1);
    kp::Image page = host->screenshot();
    ASSERT_EQ(page.width, 170);
    ASSERT_EQ(page.height, 80);
    auto px = [&](int x, int y) {
        auto p = page.at(x, y);
        return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
    };
    EXPECT_EQ(px(50, 25), "255,0,0");     // first instance, from the top
    EXPECT_EQ(px(50, 70), "255,255,255"); // page below the shorter instance
    EXPECT_EQ(px(105, 40), "255,255,255"); // the gap
    EXPECT_EQ(px(140, 40), "0,0,255");
    // SetColor changes the second layer's background while it runs. host.pixel reads the page
    // again and also reports alpha, hence the fourth 255.
    js("plugins[1].SetColor(0, 255, 0); 0");
    EXPECT_EQ(js("host.pixel(140, 40).join(',')"), "0,255,0,255");
    // screenshot(1) captures only the second instance, at its own size.
    kp::Image one = host->screenshot(1);
    EXPECT_EQ(one.width, 60);
    EXPECT_EQ(one.height, 80);
}
