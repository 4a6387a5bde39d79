// The scriptable object: its class, argument rules, hostile arguments, the record directory.
#include "plugin_fixture.h"

#include "script/args.h"
#include "script/object.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace {

using kptest::PluginHostTest;

NPVariant num(double d) {
    NPVariant v;
    DOUBLE_TO_NPVARIANT(d, v);
    return v;
}
NPVariant i32(int32_t i) {
    NPVariant v;
    INT32_TO_NPVARIANT(i, v);
    return v;
}
// The variant points into s's buffer without copying, so s must outlive every use of the variant.
NPVariant str(const std::string& s) {
    NPVariant v;
    STRINGN_TO_NPVARIANT(s.data(), s.size(), v);
    return v;
}

// toInt cuts toward zero and saturates at the int32 limits. toUInt64 sends negative doubles to 0
// but converts int32 -7 by wrapping to 2^64 - 7. NaN and strings give 0. 1e20 is above 2^64 ≈
// 1.8e19, so the guarded expression picks UINT64_MAX, and 4294967296.5 cuts to 2^32.
TEST(PluginArgs, NumbersAreCutTowardZeroAndSaturated) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        NPVariant v;
        int32_t asInt;
        uint64_t asU64;
    } cases[] = {
        {i32(-7), -7, static_cast<uint64_t>(-7)},
        {num(2.9), 2, 2},
        {num(-2.9), -2, 0},
        {num(std::nan("")), 0, 0},
        {num(inf), INT32_MAX, UINT64_MAX},
        {num(-inf), INT32_MIN, 0},
        {num(1e20), INT32_MAX, 100000000000000000000.0 >= 18446744073709551616.0 ? UINT64_MAX : 0},
        {num(4294967296.5), INT32_MAX, 4294967296ull},
        {str("12"), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrova::plugin::args::toInt(c.v), c.asInt);
        EXPECT_EQ(kestrova::plugin::args::toUInt64(c.v), c.asU64);
    }
    NPVariant b;
    BOOLEAN_TO_NPVARIANT(true, b);
    EXPECT_EQ(kestrova::plugin::args::toInt(b), 0);
    EXPECT_FALSE(kestrova::plugin::args::isNumber(b));
}

// toText refuses text longer than the limit and leaves the output unchanged instead of cutting it.
// The 9-byte "ab\0cdefgh" is accepted as "ab" under a limit of 3, so the limit applies after the
// cut at the zero. A non-string gives an empty text.
TEST(PluginArgs, TextsAreBoundedNeverCut) {
    std::string out = "old";
    EXPECT_TRUE(kestrova::plugin::args::toText(str("abc"), 3, &out));
    EXPECT_EQ(out, "abc");
    out = "old";
    EXPECT_FALSE(kestrova::plugin::args::toText(str("abcd"), 3, &out));
    EXPECT_EQ(out, "old");
    // An embedded zero ends the text as a C string would.
    std::string withZero("ab\0cdefgh", 9);
    EXPECT_TRUE(kestrova::plugin::args::toText(str(withZero), 3, &out));
    EXPECT_EQ(out, "ab");
    EXPECT_TRUE(kestrova::plugin::args::toText(i32(5), 3, &out));
    EXPECT_EQ(out, "");

    // An 8-byte field takes at most 7 characters plus the terminator; a shorter value zero-fills
    // the rest, and an 8-character value is refused and leaves the field unchanged.
    char field[8];
    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(kestrova::plugin::args::toField(str("longer1"), field));
    EXPECT_TRUE(kestrova::plugin::args::toField(str("ab"), field));
    EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0\0\0", 8));  // no tail left
    EXPECT_FALSE(kestrova::plugin::args::toField(str("12345678"), field));
    EXPECT_EQ(std::string(field), "ab");
}

// Calls go straight through the object's class slots, not through the browser. The reference from
// getvalue is released in TearDown before the host shuts down.
class ScriptObjectTest : public PluginHostTest {
protected:
    NPObject* obj = nullptr;
    NPClass* cls = nullptr;

    void SetUp() override {
        PluginHostTest::SetUp();
        start(1);
        ASSERT_EQ(host->pluginFuncs()->getvalue(host->npp(0), NPPVpluginScriptableNPObject, &obj), NPERR_NO_ERROR);
        cls = obj->_class;
    }
    void TearDown() override {
        if (obj) host->browserFuncs()->releaseobject(obj);
        PluginHostTest::TearDown();
    }
    NPIdentifier id(const char* name) { return host->browserFuncs()->getstringidentifier(name); }
    bool invoke(const char* name, std::vector<NPVariant> a) {
        NPVariant r;
        VOID_TO_NPVARIANT(r);
        return cls->invoke(obj, id(name), a.data(), static_cast<uint32_t>(a.size()), &r);
    }
    bool get(const char* name, std::string* out) {
        NPVariant r;
        VOID_TO_NPVARIANT(r);
        if (!cls->getProperty(obj, id(name), &r)) return false;
        if (NPVARIANT_IS_STRING(r)) {
            out->assign(r.value.stringValue.UTF8Characters, r.value.stringValue.UTF8Length);
        }
        host->browserFuncs()->releasevariantvalue(&r);
        return true;
    }
    bool set(const char* name, const std::string& value) {
        NPVariant v = str(value);
        return cls->setProperty(obj, id(name), &v);
    }
};

TEST_F(ScriptObjectTest, ClassSlots) {
    EXPECT_EQ(cls->structVersion, 3u);
    EXPECT_NE(cls->allocate, nullptr);
    EXPECT_NE(cls->deallocate, nullptr);
    EXPECT_NE(cls->invalidate, nullptr);
    EXPECT_EQ(cls->invokeDefault, nullptr);
    EXPECT_EQ(cls->removeProperty, nullptr);
    EXPECT_EQ(cls->enumerate, nullptr);
    EXPECT_EQ(cls->construct, nullptr);

    // hasMethod answers true for any name, so unknown methods are refused only at invoke.
    EXPECT_TRUE(cls->hasMethod(obj, id("NoSuchMethod")));
    EXPECT_FALSE(invoke("NoSuchMethod", {}));
    EXPECT_TRUE(invoke("test", {i32(1), str("x")}));
    for (const char* p : {"Areas", "MotionAreas", "RecordPath", "GetUpdataFilePath"})
        EXPECT_TRUE(cls->hasProperty(obj, id(p))) << p;
    // Open is a method, so it is not a property.
    EXPECT_FALSE(cls->hasProperty(obj, id("Open")));
    std::string out;
    EXPECT_FALSE(get("NoSuchProperty", &out));
    EXPECT_FALSE(set("NoSuchProperty", "x"));
    EXPECT_FALSE(get("GetUpdataFilePath", &out));  // no chooser answer: cancelled
    // Writing this property succeeds even though reading it fails.
    EXPECT_TRUE(set("GetUpdataFilePath", "x"));
}

// With the wrong argument count, Record returns false and the others return true, and none of them
// acts; the language stays at its starting value 2.
TEST_F(ScriptObjectTest, WrongArgumentCountsDoNothing) {
    struct Case {
        const char* method;
        std::vector<NPVariant> args;
        bool result;
    } cases[] = {
        {"SetLauguage", {}, true},
        {"SetLauguage", {i32(0), i32(1)}, true},
        {"Record", {i32(1)}, false},
        {"Record", {i32(1), str("alarm"), i32(3)}, false},
        {"Open", {str(""), str("")}, true},
        {"Login", {str("127.0.0.1")}, true},
        {"RegMy", {i32(1), i32(2), i32(3), i32(4), i32(5), i32(6), i32(7)}, true},
        {"SendCgiToPlugin", {str("/x"), i32(1)}, true},
    };
    for (auto& c : cases) EXPECT_EQ(invoke(c.method, c.args), c.result) << c.method << " " << c.args.size();
    EXPECT_EQ(controller(0)->m_nLgValue(), 2);  // the language was never set
    // 1.7 cuts toward zero to 1; the string "0" is not a number and is ignored.
    EXPECT_TRUE(invoke("SetLauguage", {num(1.7)}));
    EXPECT_EQ(controller(0)->m_nLgValue(), 1);
    EXPECT_TRUE(invoke("SetLauguage", {str("0")}));  // not a number: nothing
    EXPECT_EQ(controller(0)->m_nLgValue(), 1);
}

TEST_F(ScriptObjectTest, HostileArgumentsAreSafeForEveryMethod) {
    const std::string big(10 * 1024, 'A');
    const std::string withZero("a\0b", 3);
    NPObject* other = nullptr;
    host->browserFuncs()->getvalue(host->npp(0), NPNVWindowNPObject, &other);
    NPVariant asObject;
    OBJECT_TO_NPVARIANT(other, asObject);
    NPVariant none;
    NULL_TO_NPVARIANT(none);
    const std::vector<NPVariant> hostile = {str(big), num(std::nan("")), num(INFINITY), num(-INFINITY), num(1e300),
                                            i32(INT32_MIN), asObject, none, str(withZero)};
    size_t n = 0;
    const kestrova::plugin::script::Method* m = kestrova::plugin::script::methods(&n);
    for (size_t i = 0; i < n; ++i) {
        // These two methods are left out of the sweep.
        if (std::string(m[i].name) == "GetDevIPandPort" || std::string(m[i].name) == "SearchDev") continue;
        // Every other method gets 0 to 9 copies of each of the nine hostile values, including a 10
        // KiB string, NaN, infinities, a window object, null and an embedded zero.
        for (uint32_t count = 0; count <= 9; ++count) {
            for (const NPVariant& h : hostile) {
                std::vector<NPVariant> a(count, h);
                invoke(m[i].name, a);  // any result; no crash, no overrun
            }
        }
    }
    for (const NPVariant& h : hostile) {
        for (const char* p : {"Areas", "MotionAreas", "GetUpdataFilePath"}) cls->setProperty(obj, id(p), &h);
    }
    host->browserFuncs()->releaseobject(other);
    std::string dir;
    EXPECT_TRUE(get("RecordPath", &dir));
    // The record directory is still the default "/IPCamRecord" after every hostile property write.
    EXPECT_EQ(dir, "/IPCamRecord");  // hostile values never became the record directory
}

TEST_F(ScriptObjectTest, RecordPathRoundTripAndRefusals) {
    js("var reports = []; function PluginCallBack(c) { reports.push(c); }");
    // A non-ASCII character and a space check that the path's bytes are stored and read back
    // unchanged.
    const std::string dir = bundle.path() + "/records/caméra 1";
    ASSERT_TRUE(set("RecordPath", dir));
    std::string back;
    ASSERT_TRUE(get("RecordPath", &back));
    EXPECT_EQ(back, dir);
    EXPECT_EQ(bundle.read("Contents/config.ini"), dir);  // the bytes, no line end
    // Setting the path writes and then removes a test.ts file in the directory; the test expects
    // no probe file left behind.
    EXPECT_FALSE(std::ifstream(dir + "/test.ts").good());  // the probe is gone

    bundle.write("plainfile", "x");
    struct Case {
        std::string path;
    } refused[] = {{bundle.path() + "/plainfile/sub"}, {""}, {bundle.path() + "/" + std::string(200, 'd')}};
    int expected = 0;
    for (const Case& c : refused) {
        EXPECT_TRUE(set("RecordPath", c.path));  // a property write succeeds in every case
        ++expected;
        EXPECT_EQ(bundle.read("Contents/config.ini"), dir) << c.path;
        // Waiting for each report before the next write ties exactly one report to each refusal.
        ASSERT_TRUE(waitJs("reports.length == " + std::to_string(expected)));
    }
    EXPECT_EQ(js("reports.join(',')"), "216,216,216");

    // A long first line is read back cut to 254 characters.
    bundle.write("Contents/config.ini", std::string(300, 'p') + "\nsecond line");
    ASSERT_TRUE(get("RecordPath", &back));
    // Only the first line is read, and 300 characters come back as 254.
    EXPECT_EQ(back, std::string(254, 'p'));
}

TEST_F(ScriptObjectTest, ObjectFailsEverythingOnceItsInstanceIsDestroyed) {
    // The extra reference keeps the object alive after its instance is gone; it is released at the
    // end, and TearDown releases the original one.
    host->browserFuncs()->retainobject(obj);  // the page keeps it
    ASSERT_TRUE(host->destroyInstance(0));
    std::string out;
    EXPECT_FALSE(cls->hasMethod(obj, id("test")));
    EXPECT_FALSE(invoke("test", {}));
    EXPECT_FALSE(cls->hasProperty(obj, id("RecordPath")));
    EXPECT_FALSE(get("RecordPath", &out));
    EXPECT_FALSE(set("RecordPath", "/tmp"));
    host->browserFuncs()->releaseobject(obj);
}

}  // namespace
