// The bridge's JSON reader and writer (page calls are untrusted input) and its list of the
// plug-in's names.
#include "json.h"
#include "names.h"

#include <gtest/gtest.h>

using kestrova::bridge::Json;
using kestrova::bridge::isPluginMethod;
using kestrova::bridge::isPluginProperty;
using kestrova::bridge::jsonString;
using kestrova::bridge::parseJson;
using kestrova::bridge::toJson;

TEST(BridgeJson, ReadsACall) {
    Json j;
    std::string err;
    // The last string mixes an escaped quote and backslash, a BMP escape and a surrogate pair. The
    // pair must come out as one four-byte UTF-8 character, not as two replacement characters.
    ASSERT_TRUE(parseJson(R"({"id": 3, "op": "invoke", "name": "Login",
        "args": ["127.0.0.1", 88, -1.5, true, null, "a\"b\\c\u00e9\ud83d\ude00"]})", &j, &err)) << err;
    EXPECT_EQ(j["id"].number, 3);
    EXPECT_EQ(j["name"].text, "Login");
    const auto& a = j["args"].items;
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(a[1].number, 88);
    EXPECT_EQ(a[2].number, -1.5);
    EXPECT_TRUE(a[3].boolean);
    EXPECT_TRUE(a[4].isNull());
    EXPECT_EQ(a[5].text, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
    // Indexing a key that is absent yields a null value rather than failing.
    EXPECT_TRUE(j["missing"].isNull());
}

// Halves of a surrogate pair that do not pair up become U+FFFD; a character after a lone half is kept.
TEST(BridgeJson, LoneSurrogatesAreReplaced) {
    struct Case { const char* json; const char* text; };
    const Case cases[] = {
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800x")", "\xEF\xBF\xBD" "x"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Json j;
        std::string err;
        ASSERT_TRUE(parseJson(c.json, &j, &err)) << c.json << ": " << err;
        EXPECT_EQ(j.text, c.text) << c.json;
    }
}

TEST(BridgeJson, RefusesBadInput) {
    // Each entry breaks a different rule: a truncated container, a trailing comma, a missing
    // colon, text after the value, an unterminated string, a raw control byte, an unknown or short
    // escape, an overflowing number, a lone minus, a cut-off literal and a non-string key.
    const char* bad[] = {
        "", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1] x", "\"abc", "\"a\x01\"", "\"\\x\"", "\"\\u12\"",
        "1e999", "-", "nul", "{1:2}", "[\"\\ud800\"", "01x",
    };
    for (const char* text : bad) {
        Json j;
        std::string err;
        EXPECT_FALSE(parseJson(text, &j, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
        // In every case here a failed parse leaves the output null and sets an error text.
        EXPECT_TRUE(j.isNull()) << text;
    }
}

TEST(BridgeJson, BoundsDepthAndSize) {
    std::string deep(100, '[');
    deep += std::string(100, ']');
    Json j;
    std::string err;
    // The fourth argument caps nesting. 100 levels fail against a limit of 8, while the 4 levels
    // on the next line pass.
    EXPECT_FALSE(parseJson(deep, &j, &err, 8));
    EXPECT_TRUE(parseJson("[[[[1]]]]", &j, &err, 8)) << err;
    std::string big = "\"" + std::string(2000, 'x') + "\"";
    // The fifth argument caps input size. 2002 bytes against a limit of 1000 fail with this exact
    // message.
    EXPECT_FALSE(parseJson(big, &j, &err, 8, 1000));
    EXPECT_EQ(err, "message too long");
    // Deep nesting far past the stack's comfort is refused, not recursed into.
    std::string deeper(1 << 20, '[');
    // 2 << 20 is twice the 1 << 20 brackets, so only the depth cap of 8 can refuse this input.
    EXPECT_FALSE(parseJson(deeper, &j, &err, 8, 2 << 20));
}

TEST(BridgeJson, WritesValidJsonOfAnyBytes) {
    // Texts from the plug-in may hold any bytes: invalid UTF-8 becomes U+FFFD, controls are escaped.
    EXPECT_EQ(jsonString(std::string("a\x00\n\x1f", 4)), "\"a\\u0000\\n\\u001f\"");
    EXPECT_EQ(jsonString("\xC3\xA9"), "\"\xC3\xA9\"");
    // Each bad byte is replaced on its own: a lone 0xFF, then a lead byte with nothing after it.
    EXPECT_EQ(jsonString("\xFF\xC3"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(jsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");  // a surrogate is no UTF-8
    Json a = Json::makeArray();
    a.push(Json::makeNumber(100)).push(Json::makeNumber(-2147483648.0)).push(Json::makeNumber(0.25));
    a.push(Json::makeString("x")).push(Json::makeBool(false)).push(Json());
    // Whole numbers print without a fraction, -2147483648 included.
    EXPECT_EQ(toJson(a), "[100,-2147483648,0.25,\"x\",false,null]");
    Json back;
    // A null error pointer is accepted. Writing the reparsed value must give back the same text.
    ASSERT_TRUE(parseJson(toJson(a), &back, nullptr));
    EXPECT_EQ(toJson(back), toJson(a));
}

TEST(BridgeNames, OnlyThePluginsOwn) {
    // Names match exactly. Case, a trailing space and inherited object members such as toString or
    // __proto__ are refused, and methods and properties are kept in separate lists.
    for (const char* m : {"Login", "Open", "PlaybackSeek", "SendCgiToPlugin", "test", "Destroy"})
        EXPECT_TRUE(isPluginMethod(m)) << m;
    for (const char* m : {"", "login", "toString", "constructor", "__proto__", "Areas", "Login "})
        EXPECT_FALSE(isPluginMethod(m)) << m;
    for (const char* p : {"Areas", "MotionAreas", "RecordPath", "GetUpdataFilePath"}) EXPECT_TRUE(isPluginProperty(p)) << p;
    for (const char* p : {"Login", "areas", "valueOf"}) EXPECT_FALSE(isPluginProperty(p)) << p;
}
