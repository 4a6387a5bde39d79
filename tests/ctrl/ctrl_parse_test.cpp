// The control session's message handling fed directly (no worker, no socket): hostile camera
// messages are refused or bounded; the URL encoding of the channel's CGI request.
#include "ctrl_support.h"

#include "h264/MsgHead.h"
#include "support/vlra_test_channel.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
    Recorder rec;
    CCtrl ctrl{nullptr, &Recorder::Call, &rec};
    void feed(const std::string& bytes) { ASSERT_GE(ctrl.ParseData(bytes.data(), int(bytes.size())), 0); }
};

TEST(CtrlUrlEncode, TableOfCharacters) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"AY ay08", "AY+ay08"},
        {"*-._", "*-._"},
        {"Zz9", "%5A%7A%39"},
        {"/?=&", "%2F%3F%3D%26"},
        {"\xc3\xa9%", "%C3%A9%25"},
        {"", ""},
    };
    for (const Row& r : rows) {
        char out[64];
        size_t n = CtrlUrlEncode(r.in, out, sizeof out);
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(n, std::strlen(r.out));
    }
}

TEST(CtrlUrlEncode, CutsBeforeWhatDoesNotFitAndAlwaysTerminates) {
    char out[6];
    std::memset(out, 'x', sizeof out);
    // "ab" takes 2, "/" needs 3 more plus the terminator: 2 + 3 + 1 = 6 fits.
    EXPECT_EQ(CtrlUrlEncode("ab/c", out, sizeof out), 5u);
    EXPECT_STREQ(out, "ab%2F");
    EXPECT_EQ(CtrlUrlEncode("abc/", out, sizeof out), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(CtrlUrlEncode("abcdefgh", out, sizeof out), 5u);
    EXPECT_STREQ(out, "abcde");
    char one[1] = {'x'};
    EXPECT_EQ(CtrlUrlEncode("a", one, 1), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST(CtrlParse, TrimmingACgiResultNeverTouchesTheNextMessage) {
    Parsed p;
    const std::string block = "<CGI_Result><result>0</result></CGI_Result>";
    // The closing tag is the payload's last byte: a trim in place would write into the next header.
    std::string bytes = VlraBytes(115, "lead" + block) + VlraBytes(102, "\x07");
    p.feed(bytes + VlraBytes(103, "ab"));
    auto cgi = p.rec.with(115);
    ASSERT_EQ(cgi.size(), 1u);
    EXPECT_EQ(cgi[0].data, block);
    ASSERT_EQ(p.rec.count(102), 1u);
    EXPECT_EQ(p.rec.with(102)[0].data, "\x07");
    EXPECT_EQ(p.rec.count(103), 1u);
}

TEST(CtrlParse, HostileCgiTextsAreBounded) {
    Parsed p;
    // Unterminated texts, markers cut off by the payload's end, an opening marker alone, a name
    // that only starts inside the payload.
    for (const std::string& payload :
         {std::string("<CGI_Result>"), std::string("<CGI_Result></CGI_Resul"), std::string("</CGI_Result>"),
          std::string(), std::string(5000, 'x') + "<CGI_Result>"}) {
        p.rec.clear();
        p.feed(VlraBytes(115, payload));
        p.feed(VlraBytes(102, "\x01"));
        ASSERT_EQ(p.rec.count(115), 1u);
        EXPECT_EQ(p.rec.count(20), 0u);
        EXPECT_EQ(p.rec.with(115)[0].length, int(payload.size()));
    }
    // A command name cut by the payload's end names nothing: the block goes on as 115.
    p.rec.clear();
    p.feed(VlraBytes(115, "<CGI_Result></CGI_Result>getDevInf"));
    ASSERT_EQ(p.rec.count(115), 1u);
    EXPECT_EQ(p.rec.with(115)[0].data, "<CGI_Result></CGI_Result>");
    EXPECT_EQ(p.rec.count(20), 0u);
}

TEST(CtrlParse, KeyRepliesOfAnyShapeInstallNothing) {
    Parsed p;
    p.ctrl.crypto().RsaCreateRootCert();
    for (const std::string& payload : {std::string(), std::string(7, '\x01'), std::string(16, '\xff'),
                                       std::string(2048, 'k'), std::string(1024, '\0')}) {
        p.feed(VlraBytes(600, payload));
    }
    p.feed(VlraBytes(102, "\x01"));
    EXPECT_FALSE(p.ctrl.isKeyInstalled());
    EXPECT_FALSE(p.ctrl.isReadyToLogin());
    EXPECT_EQ(p.rec.count(NET_MSG_ENCRYPT_READY), 0u);
    EXPECT_EQ(p.rec.count(600), 0u);  // never passed on
}

TEST(CtrlParse, KeyedSessionPassesOnWhatCannotBeDecrypted) {
    Parsed p;
    p.ctrl.crypto().SetAESKey("0123456789abcdef", 16);
    p.ctrl.setSessionState(true, true, true);
    // Not whole AES blocks, a long payload, a short snapshot.
    p.feed(VlraBytes(109, std::string(82, 'q')));
    p.feed(VlraBytes(156, std::string(100000, 'w')));
    p.feed(VlraBytes(116, std::string(100, 'j')));
    p.feed(VlraBytes(102, std::string(16, '\0')));
    EXPECT_EQ(p.rec.with(109)[0].data, std::string(82, 'q'));
    EXPECT_EQ(p.rec.with(156)[0].length, 100000);
    EXPECT_EQ(p.rec.with(116)[0].data, std::string(100, 'j'));
    EXPECT_EQ(p.rec.count(102), 1u);
}

TEST(CtrlParse, WrongLengthFieldsAreDroppedAndFramingGoesOn) {
    Parsed p;
    std::string bad = VlraHeader(102, -12) + "zz";
    EXPECT_EQ(p.ctrl.ParseData(bad.data(), int(bad.size())), FRAME_PROTOCOL_ERROR);
    std::string huge = VlraHeader(102, 0x7fffffff);
    EXPECT_EQ(p.ctrl.ParseData(huge.data(), int(huge.size())), FRAME_PROTOCOL_ERROR);
    p.feed(VlraBytes(103, "ok"));
    EXPECT_EQ(p.rec.count(103), 1u);
    EXPECT_EQ(p.rec.count(102), 0u);
}

TEST(CtrlParse, CameraMessagesWithTheSessionsOwnIdsAreDropped) {
    Parsed p;
    for (int cmd : {8, 13, 14, 15, 16, 17, 18, 20, 21, 22, 24}) p.feed(VlraBytes(cmd, "abc"));
    p.feed(VlraBytes(28, std::string(76, 'o')));
    auto events = p.rec.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 28);
}

TEST(CtrlParse, LoginAnswerWithoutASessionRequestsNothing) {
    // No parameters and no login: the information requests are skipped, nothing crashes.
    Parsed p;
    p.feed(VlraBytes(100, std::string(2219, '\0')));
    p.ctrl.setSessionState(true, true, true);
    p.feed(VlraBytes(100, std::string(2224, '\0')));
    EXPECT_EQ(p.rec.count(100), 2u);
}

}  // namespace
