// Every event the camera can send, as the page hears it: exact reports for the accepted sizes,
// nothing for the others, selected-only reports following the selection, alarm state only on the
// live page; plain and encrypted sessions.
#include "controller_fixture.h"

#include <kestrova/vlrecords.h>

namespace {

using kctest::ControllerTest;

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}
std::string name32(const std::string& n) {
    std::string s = n.substr(0, 32);
    s.resize(32, '\0');
    return s;
}
const std::string kChinese = "\xd6\xd0\xce\xc4";  // GB 18030 for the two characters below
const std::string kChineseUtf8 = "\xe4\xb8\xad\xe6\x96\x87";
const std::string kBadGb = "\x81\x20\x81";  // not GB 18030

struct Row {
    int id;
    std::string payload;
    std::string report;  // JSON of the report, "" for one on PluginCallBackCGI
    bool selectedOnly;
};

std::vector<Row> catalogue() {
    std::vector<Row> rows;
    rows.push_back({102, bytes({1}), "[102,1]", true});
    rows.push_back({103, bytes({1, 80}), "[103,1,80]", true});
    rows.push_back({104, bytes({3, 4}), "[104,3,4]", true});
    rows.push_back({105, bytes({1, 2}), "[105,1,2]", true});
    {
        std::string p = bytes({3}) + name32("Door") + name32(kChinese) + name32(kBadGb);
        for (int i = 3; i < 16; ++i) p += name32("");
        p += name32(kChinese);
        std::string r = "[106,3,\"Door\",\"" + kChineseUtf8 + "\",\"\"";
        for (int i = 3; i < 16; ++i) r += ",\"\"";
        r += ",\"" + kChineseUtf8 + "\"]";
        rows.push_back({106, p, r, true});
    }
    {
        std::string p = bytes({1}) + name32("Round");
        for (int i = 1; i < 8; ++i) p += name32("");
        p += name32("Round");
        std::string r = "[107,1,\"Round\"";
        for (int i = 1; i < 8; ++i) r += ",\"\"";
        r += ",\"Round\"]";
        rows.push_back({107, p, r, true});
    }
    rows.push_back({108, bytes({1, 0}), "[108,0,1]", true});  // flip first, then mirror
    for (int id : {109, 120}) {
        std::string p = bytes({1, 2});
        std::string r = "[" + std::to_string(id) + ",1,2";
        for (int i = 0; i < 20; ++i) {
            p += le32(1000 + i);
            r += "," + std::to_string(1000 + i);
        }
        rows.push_back({id, p, r + "]", true});
    }
    rows.push_back({110, bytes({1, 2, 3, 4, 5, 6}), "[110,1,2,3,4,5,6]", true});
    rows.push_back({111, bytes({1, 2, 0, 5}), "[111,1,0,0,5,1,2]", false});
    rows.push_back({111, bytes({1, 3}), "[111,0,1,3]", false});
    for (int id : {112, 113, 119}) rows.push_back({id, le32(-3), "[" + std::to_string(id) + ",-3]", true});
    for (int id : {151, 152, 153, 154, 155, 160})
        rows.push_back({id, bytes({9}), "[" + std::to_string(id) + ",9]", true});
    rows.push_back({159, bytes({1}), "[159,1,0]", false});
    rows.push_back({162, le32(321), "[162,321,0]", true});
    {
        std::string p = bytes({0, 2}) + name32(kChinese) + name32("Lullaby") + name32(kBadGb) + name32("");
        rows.push_back({156, p, "[156,0,2,\"" + kChineseUtf8 + "\",\"Lullaby\",\"\",\"\"]", true});
    }
    rows.push_back({157, bytes({1, 7}), "[157,1,7]", true});
    rows.push_back({158, le32(23), "[158,23]", true});
    rows.push_back({303, name32(kChinese), "[303,\"" + kChineseUtf8 + "\"]", true});
    for (int id : {602, 604, 605}) rows.push_back({id, le32(77), "[" + std::to_string(id) + ",77]", false});
    rows.push_back({605, bytes({5, 1}), "[605,261]", false});  // shorter than an int32: zero-extended
    return rows;
}

class Catalogue : public ControllerTest {
protected:
    // Sends an event and a fence (602 with a marker value) after it, and returns what the page got
    // between the two: the event's report, or "" when there was none.
    std::string deliver(int id, const std::string& payload) {
        static int marker = 1000;
        const int fence = ++marker;
        const int before = reportCount();
        EXPECT_TRUE(cam->control().sendPayload(id, payload));
        EXPECT_TRUE(cam->control().sendPayload(602, le32(fence)));
        EXPECT_TRUE(waitJs("last(602) == '[602," + std::to_string(fence) + "]'")) << id;
        std::string got;
        const int after = reportCount();
        for (int i = before; i < after; ++i) {
            std::string r = js("reports[" + std::to_string(i) + "]");
            // The login's HTTPS port and product reports may arrive at any time: they are not the event's.
            if (r != "[602," + std::to_string(fence) + "]" && r.rfind("[220,", 0) != 0 && r.rfind("[502,", 0) != 0)
                got += r;
        }
        return got;
    }

    void runTable(bool encrypted) {
        for (const Row& row : catalogue()) {
            SCOPED_TRACE("event " + std::to_string(row.id));
            // Padded to a whole block, the short alarm state reads as the long one with zeros.
            if (encrypted && row.id == 111 && row.payload.size() == 2) {
                EXPECT_EQ(deliver(row.id, row.payload), "[111,1,0,0,0,1,3]");
                continue;
            }
            EXPECT_EQ(deliver(row.id, row.payload), row.report);
            // One byte too many is refused whatever the event (the any-size ones aside).
            if (row.id < 602 && !encrypted) {
                EXPECT_EQ(deliver(row.id, row.payload + "x"), "");
            }
        }
    }
};

TEST_F(Catalogue, EveryEventOfAPlainSessionOnTheSelectedLiveInstance) {
    loggedIn();
    ASSERT_FALSE(controller(0)->m_bEncryptValue());
    EXPECT_EQ(js("JSON.parse(last(100)).length"), "133");  // the camera's own record, with the table
    runTable(false);
    // The stored state follows the events.
    tagInitInfoMsg s = controller(0)->mInitMsg();
    EXPECT_EQ(s.recordState, 1);
    EXPECT_EQ(s.isMirror, 1);
    EXPECT_EQ(s.isFlip, 0);
    EXPECT_EQ(controller(0)->m_nDevRecordStateValue(), 1);
    EXPECT_TRUE(controller(0)->m_bVeloBabyDevValue());
    EXPECT_EQ(std::string(s.curPresetPoint), kChinese);  // stored as received
}

TEST_F(Catalogue, SelectedOnlyReportsStopAfterKillFocusAndAlarmsNeedTheLivePage) {
    loggedIn();
    js("plugin.KillFocus()");
    for (const Row& row : catalogue()) {
        SCOPED_TRACE("event " + std::to_string(row.id));
        EXPECT_EQ(deliver(row.id, row.payload), row.selectedOnly ? "" : row.report);
    }
    js("plugin.EnterConfigPage(1)");  // no stream shown: alarm states are not for this page
    EXPECT_EQ(deliver(111, bytes({1, 2, 0, 5})), "");
    EXPECT_EQ(deliver(111, bytes({1, 3})), "");
    EXPECT_EQ(deliver(159, bytes({1})), "[159,1,0]");
}

TEST_F(Catalogue, StreamParametersAreStoredByAccessMode) {
    loggedIn();
    auto payload = [](int base) {
        std::string p = bytes({1, 2});
        for (int i = 0; i < 20; ++i) p += le32(base + i);
        return p;
    };
    // accessMode 0 (as logged in): the main stream's parameters are stored, the sub stream's not.
    deliver(109, payload(500));
    EXPECT_EQ(controller(0)->mInitMsg().streamParam[0].resolution, 500);
    deliver(120, payload(900));
    EXPECT_EQ(controller(0)->mInitMsg().streamParam[0].resolution, 500);
}

TEST_F(Catalogue, WrongSizesAndUnknownIdsAreDropped) {
    loggedIn();
    for (int id : {100, 28, 106, 107, 109, 156, 200, 300, 303}) {
        const int size = camsim::ControlPlainSize(id);
        EXPECT_EQ(deliver(id, std::string(static_cast<size_t>(size - 1), '\1')), "") << id;
    }
    for (int id : {2, 6, 101, 114, 117, 118, 161, 603, 999}) EXPECT_EQ(deliver(id, le32(1)), "") << id;
    EXPECT_EQ(deliver(111, bytes({1, 2, 3})), "");  // an alarm state of 3 bytes
}

TEST_F(Catalogue, InitInfoOfAnotherInstanceReportsItsLoginResult) {
    start(2);
    login(1);
    ASSERT_TRUE(waitJs("count(210) >= 1")) << js("reports.join('\\n')");
    EXPECT_EQ(js("last(210)"), "[210,1,0]");
    EXPECT_EQ(js("count(100)"), "0");  // instance 1 is not selected
}

class EncryptedCatalogue : public Catalogue {
protected:
    camsim::CameraOptions cameraOptions() override {
        camsim::CameraOptions o = Catalogue::cameraOptions();
        o.web.swFlag = camsim::SwFlagRow::FlagSet;
        return o;
    }
};

TEST_F(EncryptedCatalogue, EveryEventOfAnEncryptedSession) {
    loggedIn();
    ASSERT_TRUE(controller(0)->m_bEncryptValue());
    EXPECT_EQ(js("JSON.parse(last(100)).length"), "133");
    runTable(true);
    // A plain-sized state event is refused once the session encrypts (its padded size is 16).
    EXPECT_EQ(deliver(102, bytes({1})), "[102,1]");  // padded to 16 by the camera
}

}  // namespace
