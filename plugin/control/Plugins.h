// The camera controller: one per plug-in instance. It owns the instance's root layer, its
// scriptable object, the connection parameters shared with every session, the channel player,
// the control road, the LAN search and the supervision thread, and makes every report to the page.
//
// Threads.
// - main: the entry points and the script methods (everything marked "main").
// - the control road's worker: ctrlMsgCall and the event handlers (NetCallBack and what it calls).
// - the supervision thread: its message loop and the idle pass (mainDogThread).
// - search threads: the search callbacks.
// Records the worker writes and the main thread reads (the camera's state, device facts and names)
// are guarded by stateLock_ and copied out under it. Road and search handles are swapped under
// stateLock_ and closed outside it. Nothing here waits for the main thread.
#pragma once

#include "internal.h"
#include "script/callbacks.h"

#include <kestrova/npapi.h>
#include <kestrova/vlnet.h>
#include <kestrova/vlrecords.h>
#include <kp/geometry.h>
#include <kp/layer.h>
#include <kp/run_loop.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrova {
namespace plugin {

class playCtrl;
class PicCaptureView;

// The root layer's class; it adds nothing to a layer.
class MyCALayer : public kp::Layer {};

// The first 65 bytes of a LAN search answer, as the search callbacks copy it; the port at offset
// 62 is turned into host byte order in the copy.
struct SearchAnswerCopy {
    static constexpr size_t kSize = 65;
    unsigned char bytes[kSize];

    std::string id() const;          // offset 0, at most 13 characters
    std::string name() const;        // offset 13, at most 21 bytes, as sent
    uint32_t addressNetOrder() const;  // offset 34
    uint8_t codePage() const { return bytes[50]; }
    uint16_t value() const;          // offset 52, host order as read little-endian
    uint16_t port() const;           // offset 62, already in host order
};

// One step of the supervision thread's idle pass, worked out from the page, whether a stream is
// open and the liveness count before this pass. Kept apart so its thresholds can be checked
// without waiting.
struct IdleStep {
    bool clearPicture = false;     // ask the view to drop the picture (main thread)
    bool reconnect = false;        // ask the control road and the media session to reconnect
    bool reportStall = false;      // playback stalled: report 205 and close the stream, once
    bool resetCounter = false;     // set the liveness count back to 360 (the dots repeat)
    bool stalled = false;          // a stall is being shown: the status line stays as it is
    std::optional<std::string> text;  // the view's text
};
IdleStep idleStep(int page, bool hasSession, int count, bool* healthy, int language);

// The texts shown over the video, by language (0 simplified Chinese, 1 traditional, else English).
const char* connectingText(int language);
const char* connectFailText(int language);

class Plugins : public std::enable_shared_from_this<Plugins> {
public:
    // `init`: the fields with their first values, the root layer and the player. Main.
    static std::shared_ptr<Plugins> create();
    // `dealloc`: runs when the last reference goes (after `shut`).
    ~Plugins();
    Plugins(const Plugins&) = delete;
    Plugins& operator=(const Plugins&) = delete;

    // ---- instance lifecycle (main) ----
    // Stores the instance and negotiates the drawing and event models: 0, or 8 when the browser
    // lacks Core Animation or Cocoa events.
    int16_t setMpNPInstance(NPP instance);
    // Keeps the window record; the first call allocates the connection parameters and fetches the
    // page's window object.
    bool setWindow(const NPWindow* window);
    // The scriptable object, with one more reference for the caller.
    NPObject* GetScriptableObject();
    // The root layer with the player's view in it; instance 0 becomes the selected one.
    std::shared_ptr<kp::Layer> GetPlayLayer();
    // 1 for a handled mouse or scroll event, else 0.
    int16_t handEvent(const NPCocoaEvent* event);
    // Stops the supervision thread, then the road, the search, the player's session and the alarm
    // sound, and frees the connection parameters last. Idempotent.
    void shut();
    bool isShut() const { return shut_.load(); }

    // ---- login and supervision ----
    // Main: starts the supervision thread if needed and asks it to open the control road.
    void login(int roadType, int avType);
    // Supervision: replaces the control road.
    void LoginCtrlRoad(int roadType, int avType);
    // Main: page PAGE_LIVE and the text over the video cleared.
    void initPlugin();
    // Posts to the supervision thread; false (nothing posted) when it does not run. Any.
    bool postToMain(uint32_t msg, int64_t param1, int64_t param2);
    // The record directory could not be made or written: (216) through the supervision thread, or
    // at once when that thread does not run yet. Any.
    void recordPathBad();
    // Control road events (the road's worker; C callback with user = the controller).
    static void ctrlMsgCall(int id, void* data, void* user, int length);
    bool CheckNetCall(int id, int length, const void* data);
    void NetCallBack(long id, const void* data, int length);

    // ---- roads and searches ----
    bool hasRoad() const;
    // Posts to the control road when there is one. Any.
    void postRoad(unsigned code, int64_t a, int64_t b);
    // Asks the road to connect again. The new connection starts plain: the sizes of its events
    // follow the encryption it sets up anew. Any.
    void reconnectRoad();
    // Changes the connection parameters under the state lock, so the controller's own threads
    // read them whole. Main.
    void editParam(const std::function<void(tagCtrlThreadParam&)>& change);
    // Closes the control road (waiting for its worker) and forgets it. Never on the worker.
    void closeRoad();
    // kind 0: the page's search (211 reports); kind 1: the own-camera search (208 report).
    void startSearch(int kind, int durationMs, bool repeat);
    void closeSearch();
    static int vlSearchCall(int id, void* data, int length, void* user);
    static int vlSearchCallBack(int id, void* data, int length, void* user);
    static int vlSearchCall2(int id, void* data, int length, void* user);
    int vlSearch(int id, const void* data, int length);

    // ---- reports (any) ----
    int InvokeJavaScriptFunc(const char* name, const NPVariant* args, int count, bool onlyIfSelected) {
        return reporter_->invoke(name, args, count, onlyIfSelected);
    }
    ScriptReporter& reporter() { return *reporter_; }

    // ---- event handlers (the road's worker) ----
    // The state report (100) of a record, with or without the multi-device table; YES for an
    // accepted login.
    bool InitInfoMsgCall(const tagInitInfoMsg& record, bool withMultiDev);
    // The reports of a record: the state report (100), and for an accepted login the baby-monitor
    // report (501) and the camera's recording dot. Nothing is stored or changed.
    void reportInitInfo(const tagInitInfoMsg& record, bool withMultiDev);
    void reportStateReport(const tagInitInfoMsg& record, bool withMultiDev);
    // (210, instance, result).
    void OpenMsgToJS();
    // The camera's recording state onto the view's red dot (main).
    void SetDevRecord();

    // ---- CGI pass-through and device facts ----
    // Main: sends the page's CGI text over the road and arms its time-out.
    void SendCgiToPlugin(const char* text, int length, int timeoutMs);
    // Main: the chooser for the upload file; the chosen path, or nothing when cancelled.
    std::optional<std::string> GetUpdataPath();
    void GetLiveCfg();
    // Main: asks the camera for its product information (answered as event 21).
    void requestProductInfo();
    void SetHttpsFlg(long n);
    void SetHttpsPort(const char* text, int length);
    void SetDeviceName(const char* text, int length);
    void SetDevAllInfo(const char* text, int length);
    void SetLgNmb(int n) { m_nLg.store(n); }
    // Main: the page's device name; a text longer than 255 characters is refused.
    bool strDevName(const char* text, int length);
    void clearDevName();
    void clearInitMsg();

    // ---- focus and selection ----
    void setFocus();
    void setUnSelect();
    void UpdateSelChannelQx();
    bool mbSelect() const { return mbSelect_.load(); }
    void setMbSelect(bool on);

    // ---- accessors ----
    NPP mpNPInstance() const { return mpNPInstance_; }
    std::shared_ptr<MyCALayer> mSuperlayer() const { return mSuperlayer_; }
    const NPWindow& m_Window() const { return m_Window_; }
    bool mbInitialized() const { return mbInitialized_; }
    int m_iSelf() const { return m_iSelf_.load(); }
    void setM_iSelf(int n);
    tagCtrlThreadParam* mCtrlParam() const { return mCtrlParam_.get(); }
    std::shared_ptr<playCtrl> mPlayCtrl() const { return mPlayCtrl_; }
    bool bInitPlay() const { return bInitPlay_; }
    void setBInitPlay(bool on) { bInitPlay_ = on; }
    int mWebPort() const { return mWebPort_.load(); }
    void setMWebPort(int port) { mWebPort_.store(port); }
    int m_nLgValue() const { return m_nLg.load(); }
    bool m_bIshttpsValue() const { return m_bIshttps.load(); }
    bool m_bEncryptValue() const { return m_bEncrypt.load(); }
    bool m_bCnctStateValue() const { return m_bCnctState.load(); }
    int m_nDevRecordStateValue() const { return m_nDevRecordState.load(); }
    int m_nHttpsPortValue() const { return m_nHttpsPort.load(); }
    bool m_bSearchValue() const { return m_bSearch.load(); }
    bool m_bVeloBabyDevValue() const { return m_bVeloBabyDev.load(); }
    bool hasSearch() const;
    bool cgiTimerArmed() const { return m_bTimer; }
    bool alarmSounding() const { return alarmRunning_.load(); }
    std::shared_ptr<PicCaptureView> m_pCaptureView() const { return m_pCaptureView_; }
    // Copies, taken under the state lock.
    tagInitInfoMsg mInitMsg() const;
    tagVeloBabyInitInfoMsg m_veloBabyInitMsg() const;
    tagAllProductInfo m_allProductInfo() const;
    std::string m_sDevInfoAll() const;
    std::string m_sDeviceTypeName() const;
    std::string mDevName() const;
    std::string m_mac() const;
    std::string m_UpdataFilepath() const;
    // Legacy camera: the version word of the camera's state is 100 or more.
    bool isLegacyCamera() const;

    // Any: where the player posts (it holds this, not the controller).
    struct Mailbox;

private:
    Plugins();
    static void* PluginMainThread(void* ctrl);
    void mainDogThread(VL_THREAD me);
    void handleMessage(const MSG& m);
    void idlePass(bool* healthy);
    void freeMessage(const MSG& m);
    std::shared_ptr<void> roadRef() const;
    VL_ROAD roadHandle() const;

    // Event handlers.
    void onConnectFailed(const void* data, int length);
    void onCgiForController(long id, const char* text, int length);
    void onProductAllInfoText(const char* text, int length);
    void onPortInfoText(const char* text, int length);
    void onDeviceRestart();
    void onSnapshot(const void* data, int length);
    void onStateEvent(long id, const unsigned char* p, int length);
    void AlarmStateMsgCall(const unsigned char* p, int length);
    void AudioAlarmStateMsgCall(const unsigned char* p, int length);
    void onLegacyVerify(const unsigned char* p, int length);
    void onLegacyPrivilege(const unsigned char* p, int length);
    void startAlarmSound();
    // Stops watching the request; its id, or 0 when none was watched. Any.
    uint64_t cancelCgiTimer();
    // An answer for the page: false for a late answer to a request already reported timed out.
    bool takeCgiAnswer();
    void handleTimer(uint64_t id);
    void reportStoredState();
    void setViewText(const std::string& text);
    std::string failText() const;

    // CGI time-out: the request being watched and the last one that timed out (0: none).
    std::atomic<uint64_t> cgiPending_{0};
    std::atomic<uint64_t> cgiTimedOut_{0};
    uint64_t cgiSerial_ = 0;                 // main
    std::shared_ptr<kp::Timer> m_pTimer;     // main
    uint64_t m_pTimerId = 0;                 // main: the request m_pTimer watches
    bool m_bTimer = false;                   // main

    std::shared_ptr<ScriptReporter> reporter_;
    std::shared_ptr<Mailbox> mailbox_;

    // Main-thread fields.
    NPP mpNPInstance_ = nullptr;
    std::shared_ptr<MyCALayer> mSuperlayer_;
    NPObject* m_pScriptableObject_ = nullptr;
    NPWindow m_Window_{};
    bool mbInitialized_ = false;
    bool bInitPlay_ = false;
    std::unique_ptr<tagCtrlThreadParam> mCtrlParam_;
    std::shared_ptr<playCtrl> mPlayCtrl_;
    std::shared_ptr<PicCaptureView> m_pCaptureView_;
    std::atomic<bool> shut_{false};

    // Shared with the controller's other threads.
    std::atomic<int> m_iSelf_{0};
    std::atomic<bool> mbSelect_{false};
    std::atomic<int> m_nLg{2};
    std::atomic<bool> m_bIshttps{false};
    std::atomic<bool> m_bEncrypt{false};
    std::atomic<bool> m_bCnctState{true};
    std::atomic<int> m_nDevRecordState{0};
    std::atomic<int> m_nHttpsPort{0};
    std::atomic<bool> m_bVeloBabyDev{false};
    std::atomic<bool> m_bSearch{false};
    std::atomic<int> mWebPort_{0};

    mutable std::mutex stateLock_;
    VL_THREAD mMain_ = nullptr;          // the supervision thread; set under the mailbox's lock, kept
                                         // until shut has waited for the thread
    std::shared_ptr<void> mCtrlRoad_;    // guarded by stateLock_; the last holder closes it
    std::shared_ptr<void> mSearch_;      // guarded by stateLock_; the last holder closes it
    tagInitInfoMsg mInitMsg_{};          // guarded by stateLock_
    tagVeloBabyInitInfoMsg m_veloBabyInitMsg_{};
    tagAllProductInfo m_allProductInfo_{};
    char m_mac_[13] = {};
    char mDevName_[256] = {};
    std::string m_sDeviceTypeName_;      // at most 255 bytes
    std::string m_sDevInfoAll_;          // at most 999 bytes
    std::string m_UpdataFilepath_ = "/IPCamRecord/";

    // The alarm sound's thread; shut stops and joins it.
    std::mutex alarmLock_;
    std::condition_variable alarmWake_;
    std::thread mhAlarmThread;           // guarded by alarmLock_
    bool alarmStop_ = false;             // guarded by alarmLock_
    std::atomic<bool> alarmRunning_{false};
};

}  // namespace plugin
}  // namespace kestrova
