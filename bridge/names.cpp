/*
 * Keeps two fixed name lists, plug-in methods and plug-in properties, and answers whether a name
 * appears in either by exact, case-sensitive match. namesJson serializes both lists in their
 * declared order for the page.
 */
#include "names.h"

#include "json.h"

#include <algorithm>
#include <iterator>

namespace kestrova {
namespace bridge {

namespace {

const char* const kMethods[] = {
    "Open", "Close", "Record", "EnterAreaSet", "LeaveAreaSet", "DelRect", "GetDevIPandPort", "SearchDev", "test",
    "FullScreen", "GetLiveCfg", "SetLauguage", "Login", "LoginSuc", "OpenAudio", "OpenTalk", "CloseAudio",
    "CloseTalk", "EnterMotionSet", "LeaveMotionSet", "Live", "Playback", "EnterConfigPage", "PlaybackOpen",
    "PlaybackClose", "PlaybackSeek", "PlaybackPause", "PlaybackResume", "KillFocus", "RegMy", "UNRegMy", "Destroy",
    "SDManage", "OpenLocalRecordFolder", "SetCheckedOut", "SendCgiToPlugin", "SetHttpsFlg",
};

const char* const kProperties[] = {"Areas", "MotionAreas", "RecordPath", "GetUpdataFilePath"};

// Takes the array by reference so N is deduced. Adding a name to either list needs no other
// change.
template <size_t N>
bool listed(const char* const (&list)[N], const std::string& name) {
    // Linear scan; comparing std::string with a C string compares content, not pointers.
    return std::any_of(std::begin(list), std::end(list), [&](const char* n) { return name == n; });
}

}  // namespace

bool isPluginMethod(const std::string& name) { return listed(kMethods, name); }
bool isPluginProperty(const std::string& name) { return listed(kProperties, name); }

// Builds the JSON again on every call, so the output always matches the arrays.
std::string namesJson() {
    Json methods = Json::makeArray(), properties = Json::makeArray();
    for (const char* m : kMethods) methods.push(Json::makeString(m));
    for (const char* p : kProperties) properties.push(Json::makeString(p));
    Json all = Json::makeObject();
    all.set("methods", methods);
    all.set("properties", properties);
    return toJson(all);
}

}  // namespace bridge
}  // namespace kestrova
