// The page's methods: name, argument rule, handler.
#include "control/Plugins.h"
#include "script/args.h"
#include "script/object.h"

namespace kestrova {
namespace plugin {
namespace script {

namespace {

using A = Arity;

bool nothing(Plugins&, const NPVariant*, uint32_t) { return true; }

bool setLanguage(Plugins& c, const NPVariant* a, uint32_t) {
    if (args::isNumber(a[0])) c.SetLgNmb(args::toInt(a[0]));
    return true;
}

bool killFocus(Plugins& c, const NPVariant*, uint32_t) {
    c.setUnSelect();
    return true;
}

bool setHttpsFlg(Plugins& c, const NPVariant* a, uint32_t) {
    c.SetHttpsFlg(args::toInt(a[0]));
    return true;
}

// "Record" without a player or camera: the empty-address case answers true, every other false.
bool record(Plugins& c, const NPVariant* a, uint32_t) {
    if (!args::toBool(a[0])) return false;
    tagCtrlThreadParam* p = c.mCtrlParam();
    if (!p) return false;
    return p->ip[0] == '\0';
}

const Method kMethods[] = {
    {"Open", A::Exactly, 1, nothing, true},
    {"Close", A::Exactly, 0, nothing, true},
    {"Record", A::Exactly, 2, record, false},
    {"EnterAreaSet", A::Exactly, 6, nothing, true},
    {"LeaveAreaSet", A::Exactly, 0, nothing, true},
    {"DelRect", A::Any, 0, nothing, true},
    {"GetDevIPandPort", A::Exactly, 1, nothing, true},
    {"SearchDev", A::Exactly, 1, nothing, true},
    {"test", A::Any, 0, nothing, true},
    {"FullScreen", A::Any, 0, nothing, true},
    {"GetLiveCfg", A::Exactly, 0, nothing, true},
    {"SetLauguage", A::Exactly, 1, setLanguage, true},
    {"Login", A::Exactly, 7, nothing, true},
    {"LoginSuc", A::Exactly, 0, nothing, true},
    {"OpenAudio", A::Exactly, 0, nothing, true},
    {"OpenTalk", A::Exactly, 0, nothing, true},
    {"CloseAudio", A::Exactly, 0, nothing, true},
    {"CloseTalk", A::Exactly, 0, nothing, true},
    {"EnterMotionSet", A::Exactly, 6, nothing, true},
    {"LeaveMotionSet", A::Any, 0, nothing, true},
    {"Live", A::Any, 0, nothing, true},
    {"Playback", A::Any, 0, nothing, true},
    {"EnterConfigPage", A::Any, 0, nothing, true},
    {"PlaybackOpen", A::Exactly, 1, nothing, true},
    {"PlaybackClose", A::Exactly, 0, nothing, true},
    {"PlaybackSeek", A::Exactly, 1, nothing, true},
    {"PlaybackPause", A::Exactly, 0, nothing, true},
    {"PlaybackResume", A::Exactly, 0, nothing, true},
    {"KillFocus", A::Exactly, 0, killFocus, true},
    {"RegMy", A::EightOrNine, 0, nothing, true},
    {"UNRegMy", A::Exactly, 0, nothing, true},
    {"Destroy", A::Any, 0, nothing, true},
    {"SDManage", A::Exactly, 1, nothing, true},
    {"OpenLocalRecordFolder", A::Exactly, 1, nothing, true},
    {"SetCheckedOut", A::Exactly, 1, nothing, true},
    {"SendCgiToPlugin", A::Exactly, 3, nothing, true},
    {"SetHttpsFlg", A::Exactly, 1, setHttpsFlg, true},
};

}  // namespace

const Method* methods(size_t* count) {
    *count = sizeof kMethods / sizeof kMethods[0];
    return kMethods;
}

}  // namespace script
}  // namespace plugin
}  // namespace kestrova
