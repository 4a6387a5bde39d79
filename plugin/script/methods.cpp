// The page's methods: name, argument rule, handler. Every text the page passes is bounded here
// and checked against the field it goes to: a value that does not fit has no effect at all.
#include "control/Plugins.h"
#include "control/text.h"
#include "media/playCtrl.h"
#include "media/record_names.h"
#include "script/args.h"
#include "script/config.h"
#include "script/object.h"
#include "view/Display.h"
#include "view/PlayView.h"

#include <kp/ui.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace plugin {
namespace script {

namespace {

using A = Arity;

// Limits in bytes on page texts, not counting a terminating zero; a text above its limit is
// refused by args::toText, never cut.
constexpr size_t kLocatorMax = 127;
constexpr size_t kRecordKindMax = 9;
constexpr size_t kRecordFolderMax = 127;
constexpr size_t kFolderPathMax = 259;
constexpr size_t kRegMyCredentialMax = 19;
constexpr size_t kDeviceNameMax = 255;
constexpr size_t kCgiTextMax = 64 * 1024;

std::shared_ptr<playCtrl> playerOf(Plugins& c) { return c.mPlayCtrl(); }

// Null when there is no player or the player has no layer; every caller checks before use.
std::shared_ptr<PlayView> viewOf(Plugins& c) {
    auto p = c.mPlayCtrl();
    return p ? p->mlayer() : nullptr;
}

// inet_pton takes only four dotted decimal parts, so host names fall through to resolveIPv4.
bool isDottedIPv4(const std::string& s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The first IPv4 address of a host name, dotted; nothing when it cannot be resolved.
std::optional<std::string> resolveIPv4(const std::string& host) {
    // 253 bytes is the longest DNS name, so longer text is refused before any lookup.
    if (host.empty() || host.size() > 253) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Only the first result is used; the list is freed on every path that got one.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(res);
    // The printed text is checked again before it is given back for the ip field.
    if (!ok || !isDottedIPv4(text)) return std::nullopt;
    return std::string(text);
}

template <size_t N>
void setField(char (&field)[N], const std::string& value) {
    // All N bytes are written, the text and then zeros, so no tail of an earlier, longer value
    // remains. A text of N bytes or more leaves no terminator, so it must be kept under N.
    for (size_t i = 0; i < N; ++i) field[i] = i < value.size() ? value[i] : '\0';
}

// Used by methods that are accepted but have no effect.
bool nothing(Plugins&, const NPVariant*, uint32_t) { return true; }

// ---- streams ----

bool open(Plugins& c, const NPVariant* a, uint32_t) {
    std::string locator;
    auto p = playerOf(c);
    // A missing player or a locator over kLocatorMax ends the call quietly; true is returned
    // either way.
    if (!p || !args::toText(a[0], kLocatorMax, &locator)) return true;
    // Nothing opens while mInitMsg() holds a nonzero result.
    if (c.mInitMsg().result != 0) return true;
    if (c.mbSelect()) c.postToMain(MAIN_MSG_SELECT_CHANNEL, 0, 0);
    p->Open(locator.c_str(), c.mCtrlParam());
    // Legacy cameras also get audio set up and a video message on the road; without a road only
    // Open runs.
    if (c.isLegacyCamera() && c.hasRoad()) {
        p->MJ_audioInit();
        c.postRoad(VL_ROAD_MSG_MJ_VIDEO, 0, 0);
    }
    return true;
}

bool close(Plugins& c, const NPVariant*, uint32_t) {
    if (auto p = playerOf(c)) p->Close();
    // The same road message as open() sends, with 1 where open() passes 0.
    if (c.isLegacyCamera() && c.hasRoad()) c.postRoad(VL_ROAD_MSG_MJ_VIDEO, 0, 1);
    return true;
}

bool record(Plugins& c, const NPVariant* a, uint32_t) {
    auto p = playerOf(c);
    if (!p) return false;
    // A false first argument stops recording, clearing the alarm flag before CloseRecord.
    if (!args::toBool(a[0])) {
        p->setM_isAlarmRecording(false);
        p->CloseRecord();
        return false;
    }
    std::string kind;
    // The kind is only compared with "alarm"; any other text of up to nine bytes records as a
    // plain recording.
    if (!args::toText(a[1], kRecordKindMax, &kind)) return false;
    tagCtrlThreadParam* param = c.mCtrlParam();
    if (!param) return false;
    const std::string address = fieldText(param->ip, sizeof param->ip);
    // With no camera address there is nothing to record; this path returns true, unlike the
    // others.
    if (address.empty()) return true;
    std::string folder;
    // A folder the address cannot name safely, or one longer than 127 bytes, reports a bad path
    // instead of recording. Example: address "../x" holds a '/', so RecordFolderForCamera refuses
    // it.
    if (!RecordFolderForCamera(config::recordDirectory(), address, &folder) || folder.size() > kRecordFolderMax) {
        c.recordPathBad();
        return false;
    }
    p->CheckCanRecord(folder.c_str());
    // The alarm flag is set only after CheckCanRecord has run.
    if (kind == "alarm") p->setM_isAlarmRecording(true);
    return false;
}

bool enterEditor(Plugins& c, const NPVariant* a, int page) {
    auto p = playerOf(c);
    // Only the instance whose m_iSelf() is 0 enters an editor.
    if (!p || c.m_iSelf() != 0) return true;
    p->setMNowPage(page);
    // The view's size comes from arguments 4 and 5; arguments 0 to 3 are not read.
    if (auto v = p->mlayer()) v->setSize(kp::Size{static_cast<double>(args::toInt(a[4])), static_cast<double>(args::toInt(a[5]))});
    p->Open("", c.mCtrlParam());
    return true;
}

bool enterAreaSet(Plugins& c, const NPVariant* a, uint32_t) { return enterEditor(c, a, PAGE_AREA_SET); }
bool enterMotionSet(Plugins& c, const NPVariant* a, uint32_t) { return enterEditor(c, a, PAGE_MOTION_SET); }

bool leaveAreaSet(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (!p || c.m_iSelf() != 0) return true;
    // Leaving area setting closes the stream, while leaveMotionSet only resets the page.
    p->Close();
    p->setMNowPage(PAGE_NONE);
    return true;
}

bool leaveMotionSet(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (p && c.m_iSelf() == 0) p->setMNowPage(PAGE_NONE);
    return true;
}

bool delRect(Plugins& c, const NPVariant*, uint32_t) {
    if (auto v = viewOf(c)) v->DeleteAreaSelected();
    return true;
}

bool fullScreen(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    // Full screen is entered only from the live or playback page.
    if (p && (p->mNowPage() == PAGE_LIVE || p->mNowPage() == PAGE_PLAYBACK)) p->EnterFullScreen();
    return true;
}

bool live(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (!p) return true;
    p->setMNowPage(PAGE_LIVE);
    // A nonzero device record state turns the device record mark on, in both the display and the
    // view.
    if (c.m_nDevRecordStateValue() != 0)
        if (auto v = p->mlayer()) {
            if (auto d = v->_display()) d->setDevRecord(true);
            v->SetDevRecordFlg(true);
        }
    return true;
}

bool playback(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (!p || c.m_iSelf() != 0) return true;
    p->setMNowPage(PAGE_PLAYBACK);
    if (auto v = p->mlayer()) {
        if (auto d = v->_display()) d->setDevRecord(false);
        v->SetDevRecordFlg(false);
    }
    return true;
}

bool enterConfigPage(Plugins& c, const NPVariant* a, uint32_t count) {
    // Without exactly one argument n is 0, giving PAGE_LIVE; an n of 1 or 2 gives PAGE_NONE.
    const int n = count == 1 ? args::toInt(a[0]) : 0;
    if (auto p = playerOf(c)) p->setMNowPage(n == 1 || n == 2 ? PAGE_NONE : PAGE_LIVE);
    return true;
}

bool playbackOpen(Plugins& c, const NPVariant* a, uint32_t) {
    std::string locator;
    auto p = playerOf(c);
    if (!p || !args::toText(a[0], kLocatorMax, &locator)) return true;
    p->setMNowPage(PAGE_PLAYBACK);
    // An empty locator only switches the page.
    if (!locator.empty()) p->Open(locator.c_str(), c.mCtrlParam());
    return true;
}

bool playbackClose(Plugins& c, const NPVariant*, uint32_t) {
    if (auto p = playerOf(c)) p->PlaybackDblClose();
    return true;
}

// Any other value counts as 0; a position off the recording is kept on it.
bool playbackSeek(Plugins& c, const NPVariant* a, uint32_t) {
    auto p = playerOf(c);
    if (!p) return true;
    double position = args::toDouble(a[0]);
    if (std::isnan(position)) position = 0;
    p->Seek(std::min(100.0, std::max(0.0, position)));
    return true;
}

bool playbackPause(Plugins& c, const NPVariant*, uint32_t) {
    if (auto p = playerOf(c)) p->Pause();
    return true;
}

bool playbackResume(Plugins& c, const NPVariant*, uint32_t) {
    if (auto p = playerOf(c)) p->Resume();
    return true;
}

// ---- sound and talk ----

bool openAudio(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (!p) return true;
    // A legacy camera without a road skips StartAudio too; with one, its audio init and road
    // message come first.
    if (c.isLegacyCamera()) {
        if (!c.hasRoad()) return true;
        p->MJ_audioInit();
        c.postRoad(VL_ROAD_MSG_MJ_AUDIO, 0, 0);
    }
    p->StartAudio();
    return true;
}

bool openTalk(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (!p) return true;
    // Legacy cameras talk through the road message alone; others call StartTalk.
    if (c.isLegacyCamera()) {
        if (!c.hasRoad()) return true;
        p->MJ_talkInit();
        c.postRoad(VL_ROAD_MSG_MJ_TALK, 0, 0);
    } else {
        p->StartTalk();
    }
    return true;
}

bool closeAudio(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    // Legacy cameras need no player to close; for others a missing player means nothing to do.
    if (c.isLegacyCamera()) {
        if (c.hasRoad()) c.postRoad(VL_ROAD_MSG_MJ_AUDIO, 0, 1);
    } else if (p) {
        p->CloseAudio();
    }
    return true;
}

bool closeTalk(Plugins& c, const NPVariant*, uint32_t) {
    auto p = playerOf(c);
    if (c.isLegacyCamera()) {
        if (c.hasRoad()) c.postRoad(VL_ROAD_MSG_MJ_TALK, 0, 1);
    } else if (p) {
        p->CloseTalk();
    }
    return true;
}

// ---- login ----

bool login(Plugins& c, const NPVariant* a, uint32_t) {
    tagCtrlThreadParam* param = c.mCtrlParam();
    // Ignored once bInitPlay() is set, so a Login after one has started does nothing.
    if (!param || c.bInitPlay()) return true;
    std::string host, user, password;
    // Each text is bounded by its field less one byte, so setField below always leaves a
    // terminator.
    if (!args::toText(a[0], sizeof param->ip - 1, &host) || !args::toText(a[3], sizeof param->userName - 1, &user) ||
        !args::toText(a[4], sizeof param->password - 1, &password))
        return true;
    // A host name is replaced by its first IPv4 address before it is stored.
    if (!isDottedIPv4(host)) {
        // A name that does not resolve makes no login; the page may try again.
        std::optional<std::string> resolved = resolveIPv4(host);
        if (!resolved) return true;
        host = *resolved;
    }
    // Set only after resolution succeeds, so a failed lookup leaves Login able to run again.
    c.setBInitPlay(true);
    bool udt = false;
    c.editParam([&](tagCtrlThreadParam& q) {
        setField(q.ip, host);
        // Ports and modes change only when their argument is a number; other types keep the stored
        // values.
        if (args::isNumber(a[1])) q.port = args::toInt(a[1]);
        if (args::isNumber(a[2])) {
            const int32_t web = args::toInt(a[2]);
            c.setMWebPort(web);
            // The field keeps only the low 16 bits of the web port, while setMWebPort gets the
            // whole value.
            q.webPort = static_cast<uint16_t>(web);
        }
        setField(q.userName, user);
        setField(q.password, password);
        if (args::isNumber(a[5])) q.accessMode = static_cast<int16_t>(args::toInt(a[5]));
        if (args::isNumber(a[6])) q.userId = args::toUInt64(a[6]);
        // Example: access mode 1 with port 8000 and web port 80 picks UDT; equal ports or access
        // mode 0 pick TCP.
        udt = q.accessMode != 0 && q.port != q.webPort;
    });
    c.login(udt ? VL_ROAD_H264_UDT : VL_ROAD_H264_TCP, udt ? VL_DEVICE_H264_UDT : VL_DEVICE_H264_TCP);
    return true;
}

bool loginSuc(Plugins& c, const NPVariant*, uint32_t) {
    c.initPlugin();
    if (auto p = playerOf(c)) p->setMCanOpen(true);
    // Product info is requested only when none is held and a road exists.
    if (c.m_sDevInfoAll().empty() && c.hasRoad()) c.requestProductInfo();
    return true;
}

bool regMy(Plugins& c, const NPVariant* a, uint32_t count) {
    tagCtrlThreadParam* param = c.mCtrlParam();
    auto p = playerOf(c);
    if (!param || !p) return true;
    std::string host, user, password, device;
    // Credentials are limited to 19 bytes and the device name to 255, whatever the fields' sizes.
    if (!args::toText(a[0], kLocatorMax, &host) || !args::toText(a[3], kRegMyCredentialMax, &user) ||
        !args::toText(a[4], kRegMyCredentialMax, &password) || !args::toText(a[5], kDeviceNameMax, &device))
        return true;
    const int32_t web = args::toInt(a[1]);
    const int32_t port = args::toInt(a[2]);
    // The address and ports are stored before the checks below, so a call refused there still
    // changes them.
    c.editParam([&](tagCtrlThreadParam& q) {
        setField(q.ip, host);
        // The web port field is written only when nine arguments are given.
        if (count == 9) q.webPort = static_cast<uint16_t>(web);
        q.port = port;
    });
    c.setMWebPort(web);
    if (port <= 0 || web <= 0) return true;
    if (!isDottedIPv4(host)) {
        std::optional<std::string> resolved = resolveIPv4(host);
        if (!resolved) return true;
        // With nine arguments the resolved address replaces the stored name; with eight the name
        // stays as given.
        if (count == 9) c.editParam([&](tagCtrlThreadParam& q) { setField(q.ip, *resolved); });
    }
    c.strDevName(device.data(), static_cast<int>(device.size()));
    int road, kind;
    bool hasAddress = false;
    c.editParam([&](tagCtrlThreadParam& q) {
        setField(q.userName, user);
        setField(q.password, password);
        q.accessMode = static_cast<int16_t>(args::toInt(a[6]));
        q.userId = args::toUInt64(a[7]);
        // Nine arguments with a ninth that is not a number, or is 0, pick MJPEG and access mode 2;
        // otherwise equal ports or access mode 0 pick H.264 over TCP, else UDT. Every branch sets
        // road and kind.
        if (count == 9 && (!args::isNumber(a[8]) || args::toInt(a[8]) == 0)) {
            q.accessMode = 2;
            road = VL_ROAD_MJPEG;
            kind = VL_DEVICE_MJPEG;
        } else if (q.port == web || q.accessMode == 0) {
            road = VL_ROAD_H264_TCP;
            kind = VL_DEVICE_H264_TCP;
        } else {
            road = VL_ROAD_H264_UDT;
            kind = VL_DEVICE_H264_UDT;
        }
        // Read inside the same edit, so it sees the state the choice above was made from.
        hasAddress = q.ip[0] != '\0';
    });
    p->setMCanOpen(true);
    // Not yet started: log in. Started with a road: switch the net type and reconnect, or post an
    // empty message when there is no address. Started without a road: log in again.
    if (!c.bInitPlay()) {
        c.setBInitPlay(true);
        c.login(road, kind);
    } else if (c.hasRoad()) {
        p->setMAvNetType(kind);
        p->InitTalkBuf(kind);
        if (hasAddress) {
            c.reconnectRoad();
        } else {
            p->setMCanOpen(false);
            c.postRoad(VL_ROAD_MSG_NONE, 0, 0);
        }
    } else {
        c.login(road, kind);
    }
    c.initPlugin();
    return true;
}

bool unRegMy(Plugins& c, const NPVariant*, uint32_t) {
    // Without a road there is nothing to tear down.
    if (!c.hasRoad()) return true;
    if (auto p = playerOf(c)) p->Close();
    c.postRoad(VL_ROAD_MSG_NONE, 0, 0);
    // Order: stream closed, empty road message posted, road closed, then the device name and init
    // message cleared, and the parameters reset last.
    c.closeRoad();
    c.clearDevName();
    c.clearInitMsg();
    c.editParam([&](tagCtrlThreadParam& q) {
        const int32_t owner = q.ownerIndex;  // kept: the sessions' lines name the instance
        q = tagCtrlThreadParam{};
        q.ownerIndex = owner;
    });
    return true;
}

// ---- searches ----

bool getDevIPandPort(Plugins& c, const NPVariant* a, uint32_t) {
    // Both any search and the road are closed before the new search starts.
    c.closeSearch();
    c.closeRoad();
    c.startSearch(1, args::toInt(a[0]), true);
    return true;
}

bool searchDev(Plugins& c, const NPVariant* a, uint32_t) {
    c.closeSearch();
    // Unlike getDevIPandPort, the road is left open.
    c.startSearch(0, args::toInt(a[0]), false);
    return true;
}

// ---- settings and the rest ----

bool getLiveCfg(Plugins& c, const NPVariant*, uint32_t) {
    c.GetLiveCfg();
    return true;
}

bool setLanguage(Plugins& c, const NPVariant* a, uint32_t) {
    // A language argument that is not a number is ignored.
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

bool setCheckedOut(Plugins& c, const NPVariant* a, uint32_t) {
    if (!args::isNumber(a[0])) return true;
    if (auto v = viewOf(c)) v->SetCheckedOut(args::toInt(a[0]));
    return true;
}

bool sdManage(Plugins& c, const NPVariant* a, uint32_t) {
    std::string unused;
    tagCtrlThreadParam* param = c.mCtrlParam();
    // The argument is only checked for length; its text is not used.
    if (!param || !args::toText(a[0], kLocatorMax, &unused)) return true;
    kp::openURL("ftp://" + fieldText(param->ip, sizeof param->ip) + ":50021", "com.apple.Finder");
    return true;
}

// Only the record directory or a folder inside it, after resolving links and "..".
bool openLocalRecordFolder(Plugins&, const NPVariant* a, uint32_t) {
    std::string path;
    if (!args::toText(a[0], kFolderPathMax, &path) || path.empty()) return true;
    char root[PATH_MAX], target[PATH_MAX];
    // realpath resolves links and "..", so the prefix test below compares real locations; a path
    // that does not exist ends the call.
    if (!realpath(config::recordDirectory().c_str(), root) || !realpath(path.c_str(), target)) return true;
    struct stat st;
    if (::stat(target, &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // folders only
    const std::string r = root, t = target;
    // The byte after the root must be '/', so a root of "/rec" does not match "/record"; a root of
    // "/" holds every path.
    const bool inside = t == r || (t.size() > r.size() && t.compare(0, r.size(), r) == 0 &&
                                   (r == "/" || t[r.size()] == '/'));
    if (inside) kp::openFile(t);
    return true;
}

bool sendCgiToPlugin(Plugins& c, const NPVariant* a, uint32_t) {
    std::string text;
    if (!args::toText(a[0], kCgiTextMax, &text)) return true;
    // The length the page gives never reaches past the text.
    const int32_t given = args::toInt(a[2]);
    // Negative lengths become 0 and long ones the text's size. Example: a 10-byte text with 50
    // gives 10, and with -4 gives 0.
    const int length = static_cast<int>(std::min<int64_t>(std::max<int32_t>(given, 0), static_cast<int64_t>(text.size())));
    c.SendCgiToPlugin(text.c_str(), length, args::toInt(a[1]));
    return true;
}

// Each entry gives the page's method name, the argument rule and count, the handler and a flag;
// names must match the page's calls exactly, and Record is the only entry whose flag is false.
const Method kMethods[] = {
    {"Open", A::Exactly, 1, open, true},
    {"Close", A::Exactly, 0, close, true},
    {"Record", A::Exactly, 2, record, false},
    {"EnterAreaSet", A::Exactly, 6, enterAreaSet, true},
    {"LeaveAreaSet", A::Exactly, 0, leaveAreaSet, true},
    {"DelRect", A::Any, 0, delRect, true},
    {"GetDevIPandPort", A::Exactly, 1, getDevIPandPort, true},
    {"SearchDev", A::Exactly, 1, searchDev, true},
    {"test", A::Any, 0, nothing, true},
    {"FullScreen", A::Any, 0, fullScreen, true},
    {"GetLiveCfg", A::Exactly, 0, getLiveCfg, true},
    {"SetLauguage", A::Exactly, 1, setLanguage, true},
    {"Login", A::Exactly, 7, login, true},
    {"LoginSuc", A::Exactly, 0, loginSuc, true},
    {"OpenAudio", A::Exactly, 0, openAudio, true},
    {"OpenTalk", A::Exactly, 0, openTalk, true},
    {"CloseAudio", A::Exactly, 0, closeAudio, true},
    {"CloseTalk", A::Exactly, 0, closeTalk, true},
    {"EnterMotionSet", A::Exactly, 6, enterMotionSet, true},
    {"LeaveMotionSet", A::Any, 0, leaveMotionSet, true},
    {"Live", A::Any, 0, live, true},
    {"Playback", A::Any, 0, playback, true},
    {"EnterConfigPage", A::Any, 0, enterConfigPage, true},
    {"PlaybackOpen", A::Exactly, 1, playbackOpen, true},
    {"PlaybackClose", A::Exactly, 0, playbackClose, true},
    {"PlaybackSeek", A::Exactly, 1, playbackSeek, true},
    {"PlaybackPause", A::Exactly, 0, playbackPause, true},
    {"PlaybackResume", A::Exactly, 0, playbackResume, true},
    {"KillFocus", A::Exactly, 0, killFocus, true},
    {"RegMy", A::EightOrNine, 0, regMy, true},
    {"UNRegMy", A::Exactly, 0, unRegMy, true},
    {"Destroy", A::Any, 0, nothing, true},
    {"SDManage", A::Exactly, 1, sdManage, true},
    {"OpenLocalRecordFolder", A::Exactly, 1, openLocalRecordFolder, true},
    {"SetCheckedOut", A::Exactly, 1, setCheckedOut, true},
    {"SendCgiToPlugin", A::Exactly, 3, sendCgiToPlugin, true},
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
