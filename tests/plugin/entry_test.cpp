// The library's entry points and the instance functions, called as a browser calls them.
#include "plugin_fixture.h"

#include <dlfcn.h>

#include <cstring>

namespace {

using kptest::PluginHostTest;

// Sizes below 160 fail with 3, the same code as a null table, and leave every slot untouched; 160
// and the full struct size succeed.
TEST(PluginEntry, FunctionTableIsFilledOnlyWhenLargeEnough) {
    EXPECT_EQ(NP_GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    struct Case {
        uint16_t size;
        NPError result;
    } cases[] = {{0, 3}, {159, 3}, {160, 0}, {static_cast<uint16_t>(sizeof(NPPluginFuncs)), 0}};
    for (const Case& c : cases) {
        NPPluginFuncs t;
        std::memset(&t, 0, sizeof t);
        t.size = c.size;
        // A sentinel pointer that is never called, only compared afterwards.
        auto print = reinterpret_cast<NPP_PrintProcPtr>(0x1234);  // a slot the plug-in must leave alone
        t.print = print;
        EXPECT_EQ(NP_GetEntryPoints(&t), c.result) << c.size;
        bool filled = c.result == NPERR_NO_ERROR;
        EXPECT_EQ(t.newp != nullptr, filled) << c.size;
        EXPECT_EQ(t.destroy != nullptr, filled);
        EXPECT_EQ(t.setwindow != nullptr, filled);
        EXPECT_EQ(t.event != nullptr, filled);
        EXPECT_EQ(t.getvalue != nullptr, filled);
        EXPECT_EQ(t.setvalue != nullptr, filled);
        EXPECT_EQ(t.print, print);
        // No stream handler is installed, even when the table is filled.
        EXPECT_EQ(t.newstream, nullptr);
    }
}

TEST(PluginEntry, NullInstancesAreRefusedAndAnInstanceWithoutControllerIsHarmless) {
    NPPluginFuncs t;
    std::memset(&t, 0, sizeof t);
    t.size = sizeof t;
    ASSERT_EQ(NP_GetEntryPoints(&t), NPERR_NO_ERROR);
    // Every instance function refuses a null NPP before touching its other arguments.
    EXPECT_EQ(t.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(t.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(t.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(t.event(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(t.getvalue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(t.setvalue(nullptr, NPNVWindowNPObject, nullptr), NPERR_INVALID_INSTANCE_ERROR);

    // A zeroed NPP has no controller in pdata; destroy and setvalue still succeed, while setwindow
    // and getvalue fail with a generic error and event reports the event as not handled.
    NPP_t bare{};
    NPWindow w{};
    const char* name = nullptr;
    NPCocoaEvent key{};
    key.type = NPCocoaEventMouseDown;
    EXPECT_EQ(t.destroy(&bare, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(t.setwindow(&bare, &w), NPERR_GENERIC_ERROR);
    EXPECT_EQ(t.event(&bare, &key), 0);
    EXPECT_EQ(t.getvalue(&bare, NPPVpluginNameString, &name), NPERR_GENERIC_ERROR);
    EXPECT_EQ(t.setvalue(&bare, NPNVWindowNPObject, nullptr), NPERR_NO_ERROR);
}

// createInstance returns indexes in creation order, while m_iSelf comes from the name attribute. A
// name that is not a number gives 0, and a missing name gives 100.
TEST_F(PluginHostTest, NameAttributeGivesTheInstanceNumber) {
    make();
    struct Case {
        kestrova::host::EmbedAttributes attrs;
        int number;
    } cases[] = {
        {{{"name", "3"}}, 3},
        {{{"name", "abc"}}, 0},
        {{}, 100},
        {{{"id", "7"}, {"name", "12"}, {"name", "5"}}, 12},  // the first "name" counts
        {{{"Name", "4"}}, 100},                               // compared exactly
    };
    int i = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(host->createInstance(c.attrs, 100, 100), i);
        ASSERT_NE(controller(i), nullptr);
        EXPECT_EQ(controller(i)->m_iSelf(), c.number) << i;
        ++i;
    }
    // Only instance 0 starts selected, with the yellow frame.
    EXPECT_TRUE(controller(1)->mbSelect());
    EXPECT_FALSE(controller(0)->mbSelect());
    // The selected instance's layer border is yellow; the unselected one's is white.
    EXPECT_EQ(controller(1)->mSuperlayer()->borderColor(), kp::Color::rgb(1, 1, 0, 1));
    EXPECT_EQ(controller(0)->mSuperlayer()->borderColor(), kp::Color::rgb(1, 1, 1, 1));
}

TEST_F(PluginHostTest, NameAndDescriptionBeforeAnyWindowAndModelsNegotiated) {
    start(1);
    kestrova::host::InstanceInfo info = host->instanceInfo(0);
    EXPECT_EQ(info.pluginName, "Kestrova");  // asked right after NPP_New, before the first window
    EXPECT_EQ(info.pluginDescription, "1.0.1");
    EXPECT_EQ(info.drawingModel, NPDrawingModelCoreAnimation);
    EXPECT_EQ(info.eventModel, NPEventModelCocoa);
    EXPECT_TRUE(info.hasLayer);
    EXPECT_TRUE(controller(0)->mbInitialized());
    // The control parameters exist right after creation and record index 0 as their owner.
    ASSERT_NE(controller(0)->mCtrlParam(), nullptr);
    EXPECT_EQ(controller(0)->mCtrlParam()->ownerIndex, 0);
}

TEST_F(PluginHostTest, BrowserWithoutCoreAnimationOrCocoaStillGetsAnInstance) {
    struct Case {
        bool ca, cocoa;
        int drawing, event;
    } cases[] = {{false, true, -1, -1}, {true, false, NPDrawingModelCoreAnimation, -1}, {false, false, -1, -1}};
    for (const Case& c : cases) {
        kestrova::host::Options o;
        o.supportsCoreAnimation = c.ca;
        o.supportsCocoa = c.cocoa;
        // Each case builds a fresh host and shuts it down at the end, so no case sees the previous
        // case's instance 0.
        make(o);
        ASSERT_EQ(host->createInstance({{"name", "0"}}, 100, 100), 0) << host->lastError();
        EXPECT_EQ(host->instanceInfo(0).drawingModel, c.drawing);
        EXPECT_EQ(host->instanceInfo(0).eventModel, c.event);
        host->shutdown();
    }
}

TEST_F(PluginHostTest, WindowEventsAndValues) {
    start(1);
    const NPPluginFuncs* f = host->pluginFuncs();
    NPP npp = host->npp(0);
    // A null window is refused; a real one is stored, as the height shows.
    EXPECT_EQ(f->setwindow(npp, nullptr), NPERR_GENERIC_ERROR);
    NPWindow w{};
    w.width = 300;
    w.height = 200;
    EXPECT_EQ(f->setwindow(npp, &w), NPERR_NO_ERROR);
    EXPECT_EQ(controller(0)->m_Window().height, 200u);

    NPCocoaEvent e{};
    struct Case {
        NPCocoaEventType type;
        int16_t handled;
    } cases[] = {{NPCocoaEventKeyDown, 0}, {NPCocoaEventKeyUp, 0},     {NPCocoaEventFocusChanged, 0},
                 {NPCocoaEventMouseDown, 1}, {NPCocoaEventMouseUp, 1}, {NPCocoaEventMouseDragged, 1},
                 {NPCocoaEventScrollWheel, 1}, {NPCocoaEventMouseMoved, 0}};
    for (const Case& c : cases) {
        e.type = c.type;
        EXPECT_EQ(host->sendEvent(0, &e), c.handled) << c.type;
    }

    // One object, one more reference per request.
    NPObject* a = nullptr;
    NPObject* b = nullptr;
    ASSERT_EQ(f->getvalue(npp, NPPVpluginScriptableNPObject, &a), NPERR_NO_ERROR);
    uint32_t refs = a->referenceCount;
    ASSERT_EQ(f->getvalue(npp, NPPVpluginScriptableNPObject, &b), NPERR_NO_ERROR);
    EXPECT_EQ(a, b);
    // Both requests return the same object, and each adds one reference, so both references are
    // released below.
    EXPECT_EQ(b->referenceCount, refs + 1);
    host->browserFuncs()->releaseobject(a);
    host->browserFuncs()->releaseobject(b);

    // The root layer for the Core Animation variable; nothing written for a variable it lacks.
    void* layer = nullptr;
    ASSERT_EQ(f->getvalue(npp, NPPVpluginCoreAnimationLayer, &layer), NPERR_NO_ERROR);
    EXPECT_EQ(layer, controller(0)->mSuperlayer().get());
    // &e is only a marker: an unanswered variable must return an error and leave the output
    // pointer as it was.
    void* untouched = &e;
    EXPECT_NE(f->getvalue(npp, NPPVpluginWindowSize, &untouched), NPERR_NO_ERROR);
    EXPECT_EQ(untouched, &e);
}

TEST_F(PluginHostTest, BuiltLibraryExportsOnlyTheEntryPointsAndLoads) {
    int status = -1;
    // nm -D --defined-only lists the shared library's dynamic symbols, awk keeps the name column
    // and sort fixes the order, so any extra export makes the text differ.
    std::string out = RunCommand("nm -D --defined-only '" KP_PLUGIN_LIBRARY "' | awk '{print $3}' | sort", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, "NP_GetEntryPoints\nNP_Initialize\nNP_Shutdown\n");

    kestrova::host::Host loaded;
    // Unlike make(), which uses the entry points linked into the test, this loads the built
    // library file itself.
    ASSERT_TRUE(loaded.load(KP_PLUGIN_LIBRARY)) << loaded.lastError();
    ASSERT_EQ(loaded.createInstance({{"name", "0"}}, 100, 100), 0) << loaded.lastError();
    EXPECT_EQ(loaded.instanceInfo(0).pluginName, "Kestrova");
    EXPECT_EQ(loaded.instanceInfo(0).pluginDescription, "1.0.1");
    loaded.shutdown();
}

}  // namespace
