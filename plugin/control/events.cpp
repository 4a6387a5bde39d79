// The control road's events: the acceptance test by size, and what each accepted event keeps and
// tells the page. Runs on the road's worker.
#include "control/Plugins.h"

#include "control/text.h"
#include "media/playCtrl.h"
#include "view/Display.h"
#include "view/PicCaptureView.h"
#include "view/PlayView.h"

#include <kp/audio.h>

#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {

// Marks a table entry whose payload may have any length: CheckNetCall accepts it before it looks
// at the length at all.
constexpr int kAny = -1;

// One row per event that CheckNetCall lets through, with the exact payload length wanted in a
// plain session and in an encrypted one. Each encrypted length either equals the plain one or is
// the plain one rounded up to a multiple of 16 (76 gives 80, 2219 gives 2224, 1 gives 16). Ids
// with no row never reach NetCallBack.
struct Accepted {
    int id;
    int plain;
    int encrypted;
};

// Payload lengths accepted per event; every other id is refused.
const Accepted kAccepted[] = {
    {NET_MSG_VERIFY, 7, 7},
    {NET_MSG_CONNECT_FAILED, 4, 4},
    {NET_MSG_PRIVILEGE, 4, 4},
    {NET_MSG_ENCRYPT_READY, 1, 1},
    {NET_MSG_CGI_DEV_INFO, kAny, kAny},
    {NET_MSG_CGI_PRODUCT_ALL_INFO, kAny, kAny},
    {NET_MSG_CGI_PORT_INFO, kAny, kAny},
    {NET_MSG_DEVICE_RESTART, kAny, kAny},
    {NET_MSG_CGI_RESULT, kAny, kAny},
    {NET_MSG_SNAPSHOT, kAny, kAny},
    {NET_MSG_NOTIFY_602, kAny, kAny},
    {NET_MSG_NOTIFY_604, kAny, kAny},
    {NET_MSG_NOTIFY_605, kAny, kAny},
    {NET_MSG_OSD_CONFIG, 76, 80},
    {NET_MSG_INIT_INFO, 2219, 2224},
    {NET_MSG_RECORD_STATE, 1, 16},
    {NET_MSG_MUSIC_STATE, 1, 16},
    {NET_MSG_MUSIC_FORMAT_ERR, 1, 16},
    {NET_MSG_MUSIC_PLAY_MODE, 1, 16},
    {NET_MSG_MUSIC_DORMANT_TIME, 1, 16},
    {NET_MSG_MUSIC_PATH, 1, 16},
    {NET_MSG_BABY_RECORD_FTP_STATE, 1, 16},
    {NET_MSG_CLOUD, 1, 16},
    {NET_MSG_VOLUME, 2, 16},
    {NET_MSG_WIFI_STATE, 2, 16},
    {NET_MSG_LED_STATE, 2, 16},
    {NET_MSG_MIRROR_FLIP, 2, 16},
    {NET_MSG_MUSIC_AUDIO_VOLUME, 2, 16},
    {NET_MSG_PRESET_POINT, 545, 560},
    {NET_MSG_CRUISE_MAP, 289, 304},
    {NET_MSG_STREAM_PARAM, 82, 96},
    {NET_MSG_SUB_STREAM_PARAM, 82, 96},
    {NET_MSG_IMAGE_SETTING, 6, 16},
    {NET_MSG_ALARM_STATE, 4, 16},  // plain: 2 as well
    {NET_MSG_PWR_FREQ, 4, 16},
    {NET_MSG_STREAM_TYPE, 4, 16},
    {NET_MSG_SUB_STREAM_TYPE, 4, 16},
    {NET_MSG_BABY_TEMPERATURE, 4, 16},
    {NET_MSG_SD_CARD_STORAGE, 4, 16},
    {NET_MSG_MUSIC_LISTS, 130, 144},
    {NET_MSG_PRODUCT_ALL_INFO, 342, 352},
    {NET_MSG_AUDIO_ALARM_STATE, 5, 16},
    {NET_MSG_PTZ_GUARD_POSITION, 32, 32},
};

// Little-endian: a payload 01 02 with length 2 reads as 0x0201 = 513. A null pointer or a length
// of 0 or less gives 0. Only the first four bytes are read from a longer payload. The top byte is
// widened to unsigned before its shift so the shift cannot overflow an int, and the result is
// taken as signed, so FF FF FF FF gives -1.
int32_t readI32(const void* p, int length) {
    // Shorter payloads are read zero-extended.
    unsigned char b[4] = {};
    if (p && length > 0) std::memcpy(b, p, std::min(length, 4));
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// Reads two bytes little-endian without a length check, so the caller must have two bytes.
// onLegacyVerify checks for seven first.
uint16_t readU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The names the camera sends in its own code page, as the page receives them.
std::string nameArg(const char* field) { return gbName(field, 32, 49); }

}  // namespace

// The owning Plugins arrives in `user`. Nothing is done after shutdown. Name, HTTPS port, device
// info and the motion grid are handled here without any length rule. Every other id must pass
// CheckNetCall before NetCallBack sees it.
void Plugins::ctrlMsgCall(int id, void* data, void* user, int length) {
    auto* self = static_cast<Plugins*>(user);
    if (!self || self->shut_) return;
    const char* text = static_cast<const char*>(data);
    switch (id) {
    case NET_MSG_PRODUCT_NAME:
        self->SetDeviceName(text, length);
        return;
    case NET_MSG_HTTPS_PORT:
        self->SetHttpsPort(text, length);
        return;
    case NET_MSG_DEV_ALL_INFO:
        self->SetDevAllInfo(text, length);
        return;
    case NET_MSG_MOTION_ROWS:
    case NET_MSG_MOTION_COLS: {
        // The local copies of the shared pointers keep the player and its view alive for the rest
        // of this case.
        std::shared_ptr<playCtrl> player = self->mPlayCtrl_;
        std::shared_ptr<PlayView> view = player ? player->mlayer() : nullptr;
        if (!view || !data) return;
        // A negative length counts as 0 and gives "". The text stops at its first zero byte.
        std::string value = fieldText(text, static_cast<size_t>(std::max(length, 0)));
        if (id == NET_MSG_MOTION_ROWS)
            view->SetMotionRow(value.c_str());
        else
            view->SetMotionCol(value.c_str());
        return;
    }
    default:
        if (self->CheckNetCall(id, length, data)) self->NetCallBack(id, data, length);
    }
}

// The encryption flag is read once, so one event is judged against a single column even if
// NET_MSG_ENCRYPT_READY changes it meanwhile. Live and talk events act on the player here and are
// never dispatched. For other ids the first matching row decides. For example, NET_MSG_VOLUME with
// 16 bytes passes when encrypted but fails when plain, which wants 2.
bool Plugins::CheckNetCall(int id, int length, const void* data) {
    const bool encrypted = m_bEncrypt.load();
    if (id == NET_MSG_VERIFY) PLUGIN_LOG("NET_MSG_VERIFY -- %d\n", m_iSelf_.load());
    if (id == NET_MSG_LIVE) {
        PLUGIN_LOG("NET_MSG_LIVE -- %d\n", m_iSelf_.load());
        // The first four payload bytes are the status. Only MJ_VIDEO_STARTED starts video, and it
        // passes the whole payload length on.
        if (data && length >= 0 && readI32(data, 4) == MJ_VIDEO_STARTED && mPlayCtrl_)
            mPlayCtrl_->MJ_videoStart(static_cast<unsigned>(length));
        return false;
    }
    if (id == NET_MSG_TALK) {
        if (mPlayCtrl_) {
            // Any other status, or no data at all, closes the talk.
            if (data && readI32(data, 4) == MJ_TALK_STARTED)
                mPlayCtrl_->StartTalkRetMJ();
            else
                mPlayCtrl_->CloseTalkRet();
        }
        return false;
    }
    for (const Accepted& a : kAccepted) {
        if (a.id != id) continue;
        const int want = encrypted ? a.encrypted : a.plain;
        if (want == kAny) return true;
        // A plain alarm state comes in a 2-byte short form or a 4-byte long form, and
        // AlarmStateMsgCall tells them apart by length. Encrypted, it must be 16.
        if (id == NET_MSG_ALARM_STATE && !encrypted) return length == 4 || length == 2;
        return length == want;
    }
    return false;
}

// Lengths have already passed CheckNetCall. The struct cases still check against sizeof and copy
// into a local, so the struct is read from aligned storage and any padding bytes past it are
// ignored. Ids without a case of their own go to onStateEvent.
void Plugins::NetCallBack(long id, const void* data, int length) {
    const auto* p = static_cast<const unsigned char*>(data);
    switch (id) {
    case NET_MSG_VERIFY:
        onLegacyVerify(p, length);
        break;
    case NET_MSG_CONNECT_FAILED:
        onConnectFailed(data, length);
        break;
    case NET_MSG_PRIVILEGE:
        onLegacyPrivilege(p, length);
        break;
    case NET_MSG_ENCRYPT_READY:
        // A nonzero first byte switches on encryption. From then on, every later event is judged
        // by the encrypted column of kAccepted.
        if (p && length >= 1) m_bEncrypt.store(p[0] != 0);
        break;
    case NET_MSG_CGI_DEV_INFO:
    case NET_MSG_CGI_PRODUCT_ALL_INFO:
    case NET_MSG_CGI_PORT_INFO:
        onCgiForController(id, static_cast<const char*>(data), length);
        break;
    case NET_MSG_DEVICE_RESTART:
        onDeviceRestart();
        break;
    case NET_MSG_OSD_CONFIG:
        if (p && length >= static_cast<int>(sizeof(tagOSDConfigMsg)) && mPlayCtrl_) {
            tagOSDConfigMsg osd;
            std::memcpy(&osd, p, sizeof osd);
            mPlayCtrl_->SetOsd(&osd);
        }
        break;
    case NET_MSG_INIT_INFO:
        if (p && length >= static_cast<int>(sizeof(tagInitInfoMsg))) {
            tagInitInfoMsg record;
            std::memcpy(&record, p, sizeof record);
            // Instances other than 0 also tell the page their login result (queued, never waited for).
            if (InitInfoMsgCall(record, true) && m_iSelf_.load() != 0) OpenMsgToJS();
        }
        break;
    case NET_MSG_CGI_RESULT: {
        // The text reaches the page only when takeCgiAnswer says the answer is the page's. The
        // original length is passed along with the text, which is cut at its first zero.
        if (!takeCgiAnswer()) break;
        reporter_->callBackCGI(fieldText(static_cast<const char*>(data), static_cast<size_t>(std::max(length, 0))),
                               length, false);
        break;
    }
    case NET_MSG_SNAPSHOT:
        onSnapshot(data, length);
        break;
    case NET_MSG_PRODUCT_ALL_INFO:
        if (p && length >= static_cast<int>(sizeof(tagAllProductInfo))) {
            tagAllProductInfo info;
            std::memcpy(&info, p, sizeof info);
            {
                // Written under stateLock_, like every other change to the stored records in this
                // file.
                std::lock_guard<std::mutex> g(stateLock_);
                m_allProductInfo_ = info;
            }
            if (mPlayCtrl_) mPlayCtrl_->setM_subAudioType(info.subAudioinfo);
        }
        break;
    case NET_MSG_NOTIFY_602:
    case NET_MSG_NOTIFY_604:
    case NET_MSG_NOTIFY_605:
        // Reported as {id, value}, with the value read from at most the first four bytes. Null
        // data reports 0.
        reporter_->callBack({static_cast<int32_t>(id), readI32(data, length)}, false);
        break;
    case NET_MSG_ALARM_STATE:
        AlarmStateMsgCall(p, length);
        break;
    case NET_MSG_AUDIO_ALARM_STATE:
        AudioAlarmStateMsgCall(p, length);
        break;
    default:
        // onStateEvent indexes p without checking it, so null data stops here.
        if (p) onStateEvent(id, p, length);
        break;
    }
}

// Status 1 or 12 reports 201 and status 2 reports 202, each through a callBack flagged true. Any
// other status, including 0 from a null payload, reports nothing.
void Plugins::onConnectFailed(const void* data, int length) {
    int32_t status = readI32(data, length);
    // 12: the camera's web server could not be asked how to connect (the HTTPS probe); the
    // session keeps trying, and the page learns that the camera cannot be reached.
    if (status == 1 || status == 12) reporter_->callBack({201}, true);
    if (status == 2) reporter_->callBack({202}, true);
}

// ---- the state report ----

bool Plugins::InitInfoMsgCall(const tagInitInfoMsg& record, bool withMultiDev) {
    {
        // The MAC's 12 bytes are stored with a terminator at index 12, and the whole record is
        // kept before anything is reported.
        std::lock_guard<std::mutex> g(stateLock_);
        std::memcpy(m_mac_, record.mac, 12);
        m_mac_[12] = '\0';
        mInitMsg_ = record;
    }
    // A result of 0 is a login accepted. Any other value is a failure.
    const bool accepted = record.result == 0;
    if (!accepted) {
        // Only an instance other than 0 whose player can still open reacts to a failure. The open
        // flag is cleared on the main thread through a weak pointer, so a player already destroyed
        // is skipped. Instance 0 keeps its connection state.
        if (m_iSelf_.load() != 0 && mPlayCtrl_ && mPlayCtrl_->mCanOpen()) {
            std::weak_ptr<playCtrl> weak = mPlayCtrl_;
            runOnMain([weak] {
                if (auto p = weak.lock()) p->setMCanOpen(false);
            });
            m_bCnctState.store(false);
            setViewText(failText());
        }
    } else {
        m_bCnctState.store(true);
        setViewText("");
    }

    // The camera's recording state is kept only from an accepted record. SetDevRecord reads it
    // later.
    if (accepted) m_nDevRecordState.store(record.recordState);
    reportInitInfo(record, withMultiDev);
    // NetCallBack uses this to decide whether to send the login report (210).
    return accepted;
}

// The state report (100) goes out even for a failed login. The baby-device report (501) and the
// recording flag follow only when the result is 0.
void Plugins::reportInitInfo(const tagInitInfoMsg& record, bool withMultiDev) {
    reportStateReport(record, withMultiDev);
    if (record.result != 0) return;
    // Set by any music, sound-volume or temperature event in onStateEvent, so 501 is sent only
    // after the camera has sent one of those.
    if (m_bVeloBabyDev.load()) {
        tagVeloBabyInitInfoMsg b = m_veloBabyInitMsg();
        reporter_->callBack({501, b.musicState, b.musicPlayMode, b.musicPlayPath, b.isSoundOpen, b.soundVolume,
                             b.playDomantTimeMinutes, b.curTemperature, b.musicListResult, b.musicListCnt,
                             gbName(b.curMusicListName, 32, 99), gbName(b.musicList[0], 32, 99),
                             gbName(b.musicList[1], 32, 99), gbName(b.musicList[2], 32, 99)},
                            true);
    }
    // SetDevRecord touches the views, so it runs on the main thread. It is skipped if this object
    // is gone by then.
    std::weak_ptr<Plugins> weak = weak_from_this();
    runOnMain([weak] {
        if (auto s = weak.lock()) s->SetDevRecord();
    });
}

// The page reads this report by position, so its order must not change. The third value is the
// player's own recording flag, not record.recordState. The multi-device block is appended only
// when withMultiDev is set, and the legacy privilege path passes false.
void Plugins::reportStateReport(const tagInitInfoMsg& record, bool withMultiDev) {
    std::vector<ScriptValue> v;
    v.reserve(133);
    v.push_back(100);
    v.push_back(record.result);
    v.push_back(mPlayCtrl_ && mPlayCtrl_->mbRecord() ? 1 : 0);
    v.push_back(record.isMute);
    v.push_back(record.volume);
    v.push_back(record.ledState);
    v.push_back(record.presetPointCnt);
    // Each name is decoded from GB 18030 and cut to 49 bytes on a character boundary. A name that
    // cannot be decoded becomes "".
    for (int i = 0; i < 16; ++i) v.push_back(nameArg(record.presetPointList[i]));
    v.push_back(nameArg(record.curPresetPoint));
    v.push_back(record.cruiseMapCnt);
    for (int i = 0; i < 8; ++i) v.push_back(nameArg(record.cruiseMapList[i]));
    v.push_back(nameArg(record.curCruiseMap));
    v.push_back(record.mainStreamType);
    v.push_back(record.subStreamType);
    for (const tagStreamParamInfo& s : record.streamParam) {
        v.push_back(s.resolution);
        v.push_back(s.bitRate);
        v.push_back(s.frameRate);
        v.push_back(s.GOP);
        v.push_back(s.isVBR);
    }
    // Ten byte fields, pushed as numbers in this exact order.
    for (uint8_t b : {record.brightness, record.contrast, record.hue, record.saturation, record.sharpness,
                      record.isMirror, record.isFlip, record.isAlarming, record.alarmType, record.pwrFreq})
        v.push_back(b);
    v.push_back(record.infraLedMode);
    v.push_back(record.infraLedState);
    v.push_back(record.ver.v.userRight16);
    v.push_back(mbSelect_.load() ? 1 : 0);
    if (withMultiDev) {
        for (const tagInitMultiDevInfo& d : record.multiDevInfo) {
            v.push_back(fieldText(d.ip, sizeof d.ip));
            v.push_back(d.port);
            v.push_back(d.mediaPort);
            v.push_back(fieldText(d.userName, sizeof d.userName));
            v.push_back(fieldText(d.passWord, sizeof d.passWord));
            v.push_back(fieldText(d.devName, sizeof d.devName));
            v.push_back(d.type);
        }
    }
    reporter_->callBack(std::move(v), true);
}

// Report 210 carries the instance number and the stored login result. It is queued, never waited
// for.
void Plugins::OpenMsgToJS() {
    tagInitInfoMsg init = mInitMsg();
    PLUGIN_LOG("Init -- %d- result:%d\n", m_iSelf_.load(), init.result);
    reporter_->callBack({210, m_iSelf_.load(), init.result}, false);
}

void Plugins::SetDevRecord() {
    // Posted to the main thread, so it checks again for shutdown, a player and the live page
    // before it touches any view.
    if (shut_ || !mPlayCtrl_ || mPlayCtrl_->mNowPage() != PAGE_LIVE) return;
    std::shared_ptr<PlayView> view = mPlayCtrl_->mlayer();
    if (!view) return;
    const bool on = m_nDevRecordState.load() != 0;
    if (auto d = view->_display()) d->setDevRecord(on);
    view->SetDevRecordFlg(on);
}

// ---- legacy cameras ----

void Plugins::onLegacyVerify(const unsigned char* p, int length) {
    // Instance 0 ignores this event. The payload needs 7 bytes: the result in bytes 0–1 and the
    // right in bytes 3–6. initPlugin is posted first and runs later on the main thread, skipped if
    // the plugin has shut by then.
    if (m_iSelf_.load() == 0 || !p || length < 7) return;
    std::weak_ptr<Plugins> weak = weak_from_this();
    runOnMain([weak] {
        if (auto s = weak.lock())
            if (!s->isShut()) s->initPlugin();
    });
    {
        std::lock_guard<std::mutex> g(stateLock_);
        mInitMsg_.result = readU16(p);
        int32_t right = readI32(p + 3, 4);
        // A right below 2, negatives included, stores 101. Any other value stores 100. For
        // example, 01 00 00 00 gives 101 and 02 00 00 00 gives 100.
        mInitMsg_.ver.userRight = right < 2 ? 101 : 100;
    }
    OpenMsgToJS();
}

void Plugins::onLegacyPrivilege(const unsigned char* p, int length) {
    tagInitInfoMsg record;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        // A nonzero privilege value becomes result 0 (accepted), and 0 becomes -1. The rest of the
        // stored record, MAC included, is reported again as it stands.
        mInitMsg_.result = readI32(p, length) != 0 ? 0 : -1;
        record = mInitMsg_;
    }
    InitInfoMsgCall(record, false);
}

// ---- CGI results meant for the controller ----

void Plugins::onCgiForController(long id, const char* data, int length) {
    // Off the live page, and for device info on any page, the text is treated as an answer to the
    // page's own request. It is forwarded only off the live page and while no restart search runs,
    // so device info on the live page is consumed unsent. On the live page, product and port info
    // are parsed here instead.
    const bool live = mPlayCtrl_ && mPlayCtrl_->mNowPage() == PAGE_LIVE;
    std::string text = fieldText(data, static_cast<size_t>(std::max(length, 0)));
    if (!live || id == NET_MSG_CGI_DEV_INFO) {
        const bool forPage = takeCgiAnswer();
        if (forPage && !live && !m_bSearch.load()) reporter_->callBackCGI(text, length, false);
        return;
    }
    if (id == NET_MSG_CGI_PRODUCT_ALL_INFO)
        onProductAllInfoText(text.c_str(), static_cast<int>(text.size()));
    else
        onPortInfoText(text.c_str(), static_cast<int>(text.size()));
}

void Plugins::onProductAllInfoText(const char* data, int length) {
    // Empty texts and texts longer than 999 bytes are ignored.
    if (!data || length < 1 || length > 999) return;
    std::string text(data, static_cast<size_t>(length));
    // The model name is stored with the text, before a report tells the page of either: a page
    // that opens live view on 502 gets it in the selected-channel report.
    std::string model;
    bool hasModel = tagValue(text, "modelName", 255, &model);
    {
        std::lock_guard<std::mutex> g(stateLock_);
        m_sDevInfoAll_ = text;
        if (hasModel) m_sDeviceTypeName_ = model;
    }
    // Instances other than 0 only refresh the selected-channel report. Instance 0 sets the motion
    // grid, 10 by 10 when a tag is missing, and sends the whole text as 502.
    if (m_iSelf_.load() != 0) {
        UpdateSelChannelQx();
    } else {
        std::string rows = "10", cols = "10";
        tagValue(text, "motionAreaRows", 4, &rows);
        tagValue(text, "motionAreaCols", 4, &cols);
        if (mPlayCtrl_)
            if (auto view = mPlayCtrl_->mlayer()) {
                view->SetMotionRow(rows.c_str());
                view->SetMotionCol(cols.c_str());
            }
        reporter_->callBack({502, text}, false);
    }
}

void Plugins::onPortInfoText(const char* data, int length) {
    if (!data || length < 1 || length > 999) return;
    std::string value;
    // Without an httpsPort tag nothing changes. A value atoi cannot read stores 0, and that 0 is
    // still posted to the main thread with the instance number.
    if (!tagValue(std::string(data, static_cast<size_t>(length)), "httpsPort", 19, &value)) return;
    m_nHttpsPort.store(std::atoi(value.c_str()));
    postToMain(MAIN_MSG_HTTPS_PORT, m_nHttpsPort.load(), m_iSelf_.load());
}

void Plugins::onDeviceRestart() {
    // While this flag is set, onCgiForController holds back CGI answers from the page.
    m_bSearch.store(true);
    // Five minutes, asked again every 5 s, until the restarted camera answers (208).
    startSearch(1, 300000, true);
}

void Plugins::onSnapshot(const void* data, int length) {
    // The CGI timer is cancelled even when the payload is empty.
    cancelCgiTimer();
    if (!data || length <= 0) return;
    // The bytes are copied into a shared buffer, so the posted task owns them after this call
    // returns.
    auto bytes = std::make_shared<std::vector<char>>(static_cast<const char*>(data),
                                                     static_cast<const char*>(data) + length);
    std::weak_ptr<Plugins> weak = weak_from_this();
    runOnMain([weak, bytes] {
        auto s = weak.lock();
        if (!s || s->isShut()) return;
        s->m_pCaptureView_.reset();  // the previous window goes
        auto view = PicCaptureView::create();
        view->SetPicData(bytes->data(), static_cast<int>(bytes->size()));
        view->ShowPic();
        s->m_pCaptureView_ = view;
    });
}

// ---- state events ----

void Plugins::onStateEvent(long id, const unsigned char* p, int length) {
    // p is non-null and its length passed kAccepted. With encrypted 16-byte payloads, only the
    // leading bytes each case names are read. Each case updates the stored record under stateLock_
    // so later reports from it follow the camera, then reports with its own code, mostly through a
    // callBack flagged true.
    auto nameOf = [](const unsigned char* at) { return nameArg(reinterpret_cast<const char*>(at)); };
    switch (id) {
    case NET_MSG_RECORD_STATE: {
        {
            std::lock_guard<std::mutex> g(stateLock_);
            // Kept both in the record and in the atomic that SetDevRecord reads.
            mInitMsg_.recordState = p[0];
        }
        m_nDevRecordState.store(p[0]);
        std::weak_ptr<Plugins> weak = weak_from_this();
        runOnMain([weak] {
            if (auto s = weak.lock()) s->SetDevRecord();
        });
        reporter_->callBack({102, p[0]}, true);
        break;
    }
    case NET_MSG_VOLUME: {
        std::lock_guard<std::mutex> g(stateLock_);
        mInitMsg_.isMute = p[0];
        mInitMsg_.volume = p[1];
    }
        reporter_->callBack({103, p[0], p[1]}, true);
        break;
    case NET_MSG_WIFI_STATE:
        reporter_->callBack({104, p[0], p[1]}, true);
        break;
    case NET_MSG_LED_STATE: {
        std::lock_guard<std::mutex> g(stateLock_);
        // One byte sets both the infrared LED state and the LED state. The second byte is the
        // infrared mode.
        mInitMsg_.infraLedState = p[0];
        mInitMsg_.ledState = p[0];
        mInitMsg_.infraLedMode = p[1];
    }
        reporter_->callBack({105, p[0], p[1]}, true);
        break;
    // Layout: a count byte, 16 names of 32 bytes from offset 1, then the current name at 1 + 32 ×
    // 16 = 513, for 545 bytes in all. The stored names are raw bytes cut at their first zero and
    // zero-padded. The report gets them decoded.
    case NET_MSG_PRESET_POINT: {
        std::vector<ScriptValue> v{106, p[0]};
        {
            std::lock_guard<std::mutex> g(stateLock_);
            mInitMsg_.presetPointCnt = p[0];
            for (int i = 0; i < 16; ++i) {
                std::string raw = fieldText(reinterpret_cast<const char*>(p + 1 + 32 * i), 32);
                std::memset(mInitMsg_.presetPointList[i], 0, 32);
                std::memcpy(mInitMsg_.presetPointList[i], raw.data(), raw.size());
            }
            std::string cur = fieldText(reinterpret_cast<const char*>(p + 1 + 32 * 16), 32);
            std::memset(mInitMsg_.curPresetPoint, 0, 32);
            std::memcpy(mInitMsg_.curPresetPoint, cur.data(), cur.size());
        }
        for (int i = 0; i < 16; ++i) v.push_back(nameOf(p + 1 + 32 * i));
        v.push_back(nameOf(p + 1 + 32 * 16));
        reporter_->callBack(std::move(v), true);
        break;
    }
    // Same layout with 8 names: the current one is at 1 + 32 × 8 = 257, for 289 bytes in all.
    case NET_MSG_CRUISE_MAP: {
        std::vector<ScriptValue> v{107, p[0]};
        {
            std::lock_guard<std::mutex> g(stateLock_);
            mInitMsg_.cruiseMapCnt = p[0];
            for (int i = 0; i < 8; ++i) {
                std::string raw = fieldText(reinterpret_cast<const char*>(p + 1 + 32 * i), 32);
                std::memset(mInitMsg_.cruiseMapList[i], 0, 32);
                std::memcpy(mInitMsg_.cruiseMapList[i], raw.data(), raw.size());
            }
            std::string cur = fieldText(reinterpret_cast<const char*>(p + 1 + 32 * 8), 32);
            std::memset(mInitMsg_.curCruiseMap, 0, 32);
            std::memcpy(mInitMsg_.curCruiseMap, cur.data(), cur.size());
        }
        for (int i = 0; i < 8; ++i) v.push_back(nameOf(p + 1 + 32 * i));
        v.push_back(nameOf(p + 1 + 32 * 8));
        reporter_->callBack(std::move(v), true);
        break;
    }
    case NET_MSG_MIRROR_FLIP: {
        std::lock_guard<std::mutex> g(stateLock_);
        mInitMsg_.isMirror = p[0];
        mInitMsg_.isFlip = p[1];
    }
        // The report gives flip before mirror, the reverse of the payload order.
        reporter_->callBack({108, p[1], p[0]}, true);
        break;
    case NET_MSG_STREAM_PARAM:
    case NET_MSG_SUB_STREAM_PARAM: {
        // Two type bytes, then four tagStreamParamInfo entries from offset 2. The report code is
        // the event id itself.
        std::vector<ScriptValue> v{static_cast<int32_t>(id), p[0], p[1]};
        tagStreamParamInfo params[4];
        std::memcpy(params, p + 2, sizeof params);
        {
            std::lock_guard<std::mutex> g(stateLock_);
            const int16_t mode = mCtrlParam_ ? mCtrlParam_->accessMode : 0;
            // Main-stream parameters are stored only when accessMode is 0, and sub-stream ones
            // only when it is nonzero. A null mCtrlParam_ counts as 0. Both stream types are
            // always stored.
            const bool store = id == NET_MSG_STREAM_PARAM ? mode == 0 : mode != 0;
            mInitMsg_.mainStreamType = p[0];
            mInitMsg_.subStreamType = p[1];
            if (store) std::memcpy(mInitMsg_.streamParam, params, sizeof params);
        }
        for (const tagStreamParamInfo& s : params) {
            for (int32_t x : {s.resolution, s.bitRate, s.frameRate, s.GOP, s.isVBR}) v.push_back(x);
        }
        reporter_->callBack(std::move(v), true);
        break;
    }
    case NET_MSG_IMAGE_SETTING: {
        std::lock_guard<std::mutex> g(stateLock_);
        mInitMsg_.brightness = p[0];
        mInitMsg_.contrast = p[1];
        mInitMsg_.hue = p[2];
        mInitMsg_.saturation = p[3];
        mInitMsg_.sharpness = p[4];
    }
        // Six bytes are reported but only the first five are stored. p[5] goes to the page only.
        reporter_->callBack({110, p[0], p[1], p[2], p[3], p[4], p[5]}, true);
        break;
    case NET_MSG_PWR_FREQ:
    case NET_MSG_STREAM_TYPE:
    case NET_MSG_SUB_STREAM_TYPE: {
        // Only the low byte of the value is stored, while the page gets the whole value read from
        // up to four bytes.
        int32_t v = readI32(p, length);
        {
            std::lock_guard<std::mutex> g(stateLock_);
            uint8_t low = static_cast<uint8_t>(v & 0xFF);
            if (id == NET_MSG_PWR_FREQ) mInitMsg_.pwrFreq = low;
            if (id == NET_MSG_STREAM_TYPE) mInitMsg_.mainStreamType = low;
            if (id == NET_MSG_SUB_STREAM_TYPE) mInitMsg_.subStreamType = low;
        }
        reporter_->callBack({static_cast<int32_t>(id), v}, true);
        break;
    }
    case NET_MSG_MUSIC_STATE:
    case NET_MSG_MUSIC_PLAY_MODE:
    case NET_MSG_MUSIC_DORMANT_TIME:
    case NET_MSG_MUSIC_PATH: {
        {
            std::lock_guard<std::mutex> g(stateLock_);
            if (id == NET_MSG_MUSIC_STATE) m_veloBabyInitMsg_.musicState = p[0];
            if (id == NET_MSG_MUSIC_PLAY_MODE) m_veloBabyInitMsg_.musicPlayMode = p[0];
            if (id == NET_MSG_MUSIC_DORMANT_TIME) m_veloBabyInitMsg_.playDomantTimeMinutes = p[0];
            if (id == NET_MSG_MUSIC_PATH) m_veloBabyInitMsg_.musicPlayPath = p[0];
        }
        // Any of these marks the camera as a baby device, which enables report 501 in
        // reportInitInfo.
        m_bVeloBabyDev.store(true);
        reporter_->callBack({static_cast<int32_t>(id), p[0]}, true);
        break;
    }
    case NET_MSG_MUSIC_FORMAT_ERR:
    case NET_MSG_CLOUD:
        reporter_->callBack({static_cast<int32_t>(id), p[0]}, true);
        break;
    case NET_MSG_MUSIC_LISTS: {
        // Layout: the result, the count, the current list name (32 bytes at offset 2), then three
        // 32-byte list names at 34, 66 and 98, for 130 bytes. The stored names are raw and the
        // reported ones decoded.
        const char* at = reinterpret_cast<const char*>(p);
        {
            std::lock_guard<std::mutex> g(stateLock_);
            m_veloBabyInitMsg_.musicListResult = p[0];
            m_veloBabyInitMsg_.musicListCnt = p[1];
            std::memcpy(m_veloBabyInitMsg_.curMusicListName, at + 2, 32);
            std::memcpy(m_veloBabyInitMsg_.musicList, at + 34, 96);
        }
        m_bVeloBabyDev.store(true);
        reporter_->callBack({156, p[0], p[1], gbName(at + 2, 32, 49), gbName(at + 34, 32, 49),
                             gbName(at + 66, 32, 49), gbName(at + 98, 32, 49)},
                            true);
        break;
    }
    case NET_MSG_MUSIC_AUDIO_VOLUME: {
        std::lock_guard<std::mutex> g(stateLock_);
        m_veloBabyInitMsg_.isSoundOpen = p[0];
        m_veloBabyInitMsg_.soundVolume = p[1];
    }
        m_bVeloBabyDev.store(true);
        reporter_->callBack({157, p[0], p[1]}, true);
        break;
    case NET_MSG_BABY_TEMPERATURE: {
        int32_t v = readI32(p, length);
        {
            std::lock_guard<std::mutex> g(stateLock_);
            m_veloBabyInitMsg_.curTemperature = static_cast<uint8_t>(v & 0xFF);
        }
        m_bVeloBabyDev.store(true);
        reporter_->callBack({158, v}, true);
        break;
    }
    case NET_MSG_BABY_RECORD_FTP_STATE:
        // Carries the instance number, and is queued rather than waited for.
        reporter_->callBack({159, p[0], m_iSelf_.load()}, false);
        break;
    case NET_MSG_SD_CARD_STORAGE:
        reporter_->callBack({162, readI32(p, length), m_iSelf_.load()}, true);
        break;
    case NET_MSG_PTZ_GUARD_POSITION: {
        // The guard position is stored as the current preset point and reported as 303.
        std::string raw = fieldText(reinterpret_cast<const char*>(p), 32);
        {
            std::lock_guard<std::mutex> g(stateLock_);
            std::memset(mInitMsg_.curPresetPoint, 0, 32);
            std::memcpy(mInitMsg_.curPresetPoint, raw.data(), raw.size());
        }
        reporter_->callBack({303, nameOf(p)}, true);
        break;
    }
    default:
        break;
    }
}

void Plugins::AlarmStateMsgCall(const unsigned char* p, int length) {
    // Acts only on the live page with a player present. The alarm flag and type are stored before
    // either form is reported.
    if (!p || !mPlayCtrl_ || mPlayCtrl_->mNowPage() != PAGE_LIVE) return;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        mInitMsg_.isAlarming = p[0];
        mInitMsg_.alarmType = p[1];
    }
    if (length == 2) {
        reporter_->callBack({111, 0, p[0], p[1]}, false);
        return;
    }
    // A nonzero third byte marks alarm recording for the alarm type in byte 1. The long report
    // carries the instance number, bytes 2 and 3, then the flag and type.
    if (p[2] != 0) mPlayCtrl_->markAlarmRecording(p[1]);
    reporter_->callBack({111, 1, m_iSelf_.load(), p[2], p[3], p[0], p[1]}, false);
}

void Plugins::AudioAlarmStateMsgCall(const unsigned char* p, int length) {
    if (!p || length < 5) return;
    const uint8_t mask = p[2], channel = p[4];
    // Channel 0 sounds only when the mask is exactly 1. Channels 1–8 test bit channel − 1: a mask
    // of 0x05 sounds on channel 3 but not on channel 2. Higher channels never sound.
    const bool on = channel != 0 ? channel <= 8 && ((mask >> (channel - 1)) & 1) != 0 : mask == 1;
    if (on) startAlarmSound();
}

void Plugins::startAlarmSound() {
    std::lock_guard<std::mutex> g(alarmLock_);
    if (alarmStop_ || alarmRunning_.load()) return;  // an alarm while the sound plays adds nothing
    // Assigning to a std::thread that is still joinable would call std::terminate, so the finished
    // thread is joined first.
    if (mhAlarmThread.joinable()) mhAlarmThread.join();  // the last one has ended
    alarmRunning_.store(true);
    // The sound plays up to four times, with a 500 ms wait after each of the first three. The lock
    // is released while the sound plays, so a stop can be set. Setting alarmStop_ and waking
    // alarmWake_ ends the waits early.
    mhAlarmThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(alarmLock_);
        for (int i = 0; i < 4 && !alarmStop_; ++i) {
            lock.unlock();
            kp::audio::playAlertSound(4096);
            lock.lock();
            if (i < 3) alarmWake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return alarmStop_; });
        }
        alarmRunning_.store(false);
    });
}

}  // namespace plugin
}  // namespace kestrova
