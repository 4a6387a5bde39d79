// The script API's rules through the page against the virtual camera: "Record", the pages, the
// editors' texts, CGI lengths, the folders the page may open, and hostile values.
#include "controller_fixture.h"

#include "media/Recorder.h"
#include "view/PlayView.h"

#include <kp/ui.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kctest::ControllerTest;
using kestrova::plugin::PAGE_AREA_SET;
using kestrova::plugin::PAGE_LIVE;
using kestrova::plugin::PAGE_NONE;

class ScriptApi : public ControllerTest {
protected:
    // Calls a method; the host throws for a false result, which the page catches here.
    std::string call(const std::string& expr) {
        // Each call is wrapped in a function with try/catch so the page turns a thrown result into
        // the string 'false' instead of failing the eval.
        return js("(function () { try { " + expr + "; return 'true'; } catch (e) { return 'false'; } })()");
    }
};

TEST_F(ScriptApi, RecordArmsAnAlarmRecordingInTheCamerasFolderAndAnswersFalse) {
    loggedIn();
    const std::string root = bundle.path() + "/rec";
    // RecordPath becomes the root under which recordings are kept in one folder per camera
    // address.
    js("plugin.RecordPath = '" + root + "'");
    js("plugin.LoginSuc(); plugin.Open('')");
    auto player = controller(0)->mPlayCtrl();
    // Waits up to 6 s for a live session, since recording needs the stream opened just before.
    for (int i = 0; i < 300 && !player->hasSession(); ++i) pause(20);
    // Record throws (answers false) here even though the recording is armed.
    EXPECT_EQ(call("plugin.Record(true, 'alarm')"), "false");
    EXPECT_TRUE(player->mbRecord());
    EXPECT_TRUE(player->m_isAlarmRecording());
    ASSERT_TRUE(waitJs("count(213) + 1 > 0"));
    for (int i = 0; i < 300 && !player->recorder().isFileOpen(); ++i) pause(20);
    EXPECT_EQ(player->recorder().filePath(), root + "/127.0.0.1");
    // An alarm recording of the kind the camera last reported (none yet: motion).
    EXPECT_EQ(player->recorder().fileName().find(root + "/127.0.0.1/motion_alarm_"), 0u)
        << player->recorder().fileName();
    // Stopping also answers false and clears both the record and the alarm flags.
    EXPECT_EQ(call("plugin.Record(false, '')"), "false");
    EXPECT_FALSE(player->mbRecord());
    EXPECT_FALSE(player->m_isAlarmRecording());
    // Too long a kind: no effect at all.
    EXPECT_EQ(call("plugin.Record(true, 'alarmalarm')"), "false");
    EXPECT_FALSE(player->mbRecord());
}

TEST_F(ScriptApi, RecordWithoutAnAddressAnswersTrueAndAHostileAddressMakesNoFolder) {
    start(1);
    const std::string root = bundle.path() + "/rec";
    js("plugin.RecordPath = '" + root + "'");
    EXPECT_EQ(call("plugin.Record(true, 'manual')"), "true");  // no camera address yet
    for (const char* address : {"..", ".", "../outside", "a/b"}) {
        // The address is written straight into the connection parameters to bypass Login's checks;
        // each dot, parent-path or slash address must make Record answer false.
        std::strcpy(controller(0)->mCtrlParam()->ip, address);
        EXPECT_EQ(call("plugin.Record(true, 'manual')"), "false") << address;
    }
    struct stat st;
    // Neither a folder next to the root nor a nested "a" under it may have been created.
    EXPECT_NE(stat((bundle.path() + "/outside").c_str(), &st), 0);
    EXPECT_NE(stat((root + "/a").c_str(), &st), 0);
}

TEST_F(ScriptApi, PagesByMethod) {
    // Four instances are started so that a non-first instance can be checked to ignore the editors
    // and playback.
    start(4);
    auto page = [&](int i) { return controller(i)->mPlayCtrl()->mNowPage(); };
    struct Case {
        const char* call;
        int page;
    } cases[] = {
        {"plugin.EnterConfigPage(2)", PAGE_NONE},     {"plugin.EnterConfigPage(0)", PAGE_LIVE},
        {"plugin.EnterConfigPage(1)", PAGE_NONE},     {"plugin.EnterConfigPage()", PAGE_LIVE},
        {"plugin.EnterConfigPage(1, 1)", PAGE_LIVE},  {"plugin.EnterAreaSet(0, 0, 0, 0, 320, 240)", PAGE_AREA_SET},
        {"plugin.LeaveAreaSet()", PAGE_NONE},         {"plugin.Live()", PAGE_LIVE},
    };
    for (const Case& c : cases) {
        call(c.call);
        EXPECT_EQ(page(0), c.page) << c.call;
    }
    // The editors and playback are instance 0's alone.
    call("plugins[3].EnterAreaSet(0, 0, 0, 0, 320, 240)");
    call("plugins[3].Playback()");
    EXPECT_EQ(page(3), PAGE_LIVE);
}

TEST_F(ScriptApi, AreasAndMotionAreasInBothDirections) {
    start(1);
    // Rectangle 0 lies inside the picture; rectangle 1 has a negative x, a y above 10000 and an x2
    // too large for an int.
    js("plugin.Areas = '<cgi_result><result>0</result><x1_0>1000</x1_0><y1_0>2000</y1_0><x2_0>3000</x2_0>"
       "<y2_0>5000</y2_0><x1_1>-500</x1_1><y1_1>20000</y1_1><x2_1>99999999999</x2_1><y2_1>4000</y2_1>'");
    kp::Rect r[4];
    controller(0)->mPlayCtrl()->mlayer()->GetAreas(r);
    EXPECT_EQ(r[0], kp::Rect(1000, 5000, 2000, 3000));
    const std::string areas = js("plugin.Areas");
    // Reading Areas back gives rectangle 0 as the same four values in &key=value form.
    EXPECT_EQ(areas.substr(0, areas.find("&x1_1")), "&x1_0=1000&y1_0=2000&x2_0=3000&y2_0=5000");
    // Corners off the picture are kept on it; values the text leaves out are too.
    for (int i = 1; i < 4; ++i) {
        // Each rectangle must stay within 0…10000 on both axes.
        EXPECT_GE(r[i].origin.x, 0);
        EXPECT_LE(r[i].origin.x + r[i].size.width, 10000);
        EXPECT_GE(r[i].origin.y, 0);
        EXPECT_LE(r[i].origin.y + r[i].size.height, 10000);
    }
    // Four keys per rectangle times four rectangles gives 16 ampersands.
    EXPECT_EQ(std::count(areas.begin(), areas.end(), '&'), 16);  // four rectangles, never more

    js("plugin.MotionAreas = '1,2,3,-1,,99999,7'");
    // All ten cells read back; the first four values are kept, and everything from the empty field
    // on reads 0, including 99999 and 7.
    EXPECT_EQ(js("plugin.MotionAreas"),
              "&area0=1&area1=2&area2=3&area3=-1&area4=0&area5=0&area6=0&area7=0&area8=0&area9=0");
    js("plugin.MotionAreas = '" + std::string(5000, '9') + "'");  // longer than any grid text: ignored
    // The rejected text leaves the grid as it was, so the first two cells still read 1 and 2.
    EXPECT_EQ(js("plugin.MotionAreas").substr(0, 16), "&area0=1&area1=2");
}

TEST_F(ScriptApi, CgiTextsAreBoundedByTheStringWhateverLengthIsGiven) {
    loggedIn();
    const std::string text = "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=&cmd=getDevState";
    // One length larger than the text, one negative and one shorter.
    for (const char* length : {"100000", "-7", "5"}) {
        cam->control().clear();
        js(std::string("plugin.SendCgiToPlugin('") + text + "', 1000, " + length + ")");
        pause(300);
        auto seen = cam->control().cgiRequests();
        if (std::string(length) == "-7") {
            // A negative length may send nothing at all or an empty request.
            EXPECT_TRUE(seen.empty() || seen[0].wire.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u) << length;
        // Length 5 must send only "/cgi-", the first five characters; 100000 is cut back to the
        // text's own length.
        EXPECT_EQ(seen[0].wire, std::string(length) == "5" ? text.substr(0, 5) : text) << length;
    }
}

TEST_F(ScriptApi, OnlyTheRecordDirectoryOrAFolderInsideItIsOpened) {
    start(1);
    const std::string root = bundle.path() + "/rec";
    js("plugin.RecordPath = '" + root + "'");
    mkdir((root + "/127.0.0.1").c_str(), 0777);
    mkdir((bundle.path() + "/elsewhere").c_str(), 0777);
    // A folder inside the root, one outside it, and a link inside the root leading to the outside
    // one.
    symlink((bundle.path() + "/elsewhere").c_str(), (root + "/link").c_str());
    kp::clearOpenRequests();
    struct Case {
        std::string path;
        bool opened;
    } cases[] = {
        {root, true},
        {root + "/127.0.0.1", true},
        {root + "/127.0.0.1/../127.0.0.1", true},
        {root + "/..", false},
        {root + "/../elsewhere", false},
        {root + "/link", false},  // a link that leads out
        {"/etc", false},
        {root + "/missing", false},
        {std::string(300, 'x'), false},
    };
    for (const Case& c : cases) {
        kp::clearOpenRequests();
        call("plugin.OpenLocalRecordFolder('" + c.path + "')");
        // A folder counts as opened only when exactly one open request was made for it.
        EXPECT_EQ(kp::openRequests().size(), c.opened ? 1u : 0u) << c.path;
    }
    kp::clearOpenRequests();
    std::strcpy(controller(0)->mCtrlParam()->ip, "127.0.0.1");
    call("plugin.SDManage('x')");
    ASSERT_EQ(kp::openRequests().size(), 1u);
    EXPECT_EQ(kp::openRequests()[0].target, "ftp://127.0.0.1:50021");
    EXPECT_EQ(kp::openRequests()[0].bundleIdentifier, "com.apple.Finder");
}

TEST_F(ScriptApi, HostileValuesChangeNothingOutsideTheirFields) {
    start(1);
    const std::string big(10000, 'A');
    // Three argument lists: a 10000-character address, non-numeric script values, and NaN, 1e300
    // and a huge user in numeric and string slots.
    const std::vector<std::string> hostile = {"'" + big + "', 1, 1, 'u', 'p', 0, 0",
                                              "NaN, Infinity, -Infinity, {}, [], null, undefined",
                                              "'127.0.0.1', NaN, 1e300, '" + big + "', '', 1, -1"};
    for (const std::string& args : hostile) {
        call("plugin.Login(" + args + ")");
        // RegMy gets one extra trailing 0 so every list also reaches its eighth argument.
        call("plugin.RegMy(" + args + ", 0)");
    }
    EXPECT_FALSE(controller(0)->bInitPlay());
    tagCtrlThreadParam* p = controller(0)->mCtrlParam();
    // Both text fields must still end with a terminator inside their buffers.
    EXPECT_LT(strnlen(p->ip, sizeof p->ip), sizeof p->ip);
    EXPECT_LT(strnlen(p->userName, sizeof p->userName), sizeof p->userName);
    for (const char* m : {"PlaybackSeek(NaN)", "PlaybackSeek(1e308)", "SetLauguage({})", "SetCheckedOut('x')",
                          "EnterAreaSet(1, 2, 3, 4, NaN, Infinity)", "OpenLocalRecordFolder('../../..')",
                          "SendCgiToPlugin({}, NaN, Infinity)"}) {
        call(std::string("plugin.") + m);
    }
    // After SetLauguage({}) the language value must still be 2.
    EXPECT_EQ(controller(0)->m_nLgValue(), 2);
}

}  // namespace
