/*
 * Per-instance controller of the browser plug-in. It negotiates the drawing and event models with
 * the browser, owns the bordered video layer and the playCtrl player, and, from the first login,
 * runs a supervision thread. The player, the search callbacks and others reach that thread through
 * the shared Mailbox; it turns each message into a numbered script callback through reporter_, and
 * in idle passes drives the stall, reconnect and status texts from the player's counter. Control
 * roads and searches are held as shared_ptr<void> handles whose deleters close them, swapped under
 * stateLock_. shut() takes all of it down in a fixed order.
 */
#include "control/Plugins.h"

#include "control/text.h"
#include "media/playCtrl.h"
#include "script/browser.h"
#include "script/object.h"
#include "view/PicCaptureView.h"
#include "view/PlayView.h"

#include <kp/text.h>
#include <kp/ui.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {
// Border colours of mSuperlayer_: yellow for the selected instance, white otherwise.
const kp::Color kFrameSelected = kp::Color::rgb(1, 1, 0, 1);
const kp::Color kFrameUnselected = kp::Color::rgb(1, 1, 1, 1);
// The supervision loop sleeps this long after every pass, whether or not messages came.
constexpr int kIdleSleepMs = 25;

// LAN searches go to this address instead of the broadcast address when it is set
// ("ADDRESS:PORT"): tests aim the controller's searches at a virtual camera on loopback.
bool searchTarget(std::string* ip, unsigned short* port) {
    const char* t = std::getenv("KESTROVA_SEARCH_TARGET");
    if (!t || !*t) return false;
    std::string s = t;
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    long p = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    *ip = s.substr(0, colon);
    *port = static_cast<unsigned short>(p);
    return true;
}
}  // namespace

// ---- the mailbox: the supervision thread's handle as other threads post to it ----

struct Plugins::Mailbox {
    // Guards thread. shut() nulls it under this lock, so from then on every post returns false.
    std::mutex lock;
    VL_THREAD thread = nullptr;

    // False when no supervision thread exists (never started, or shut down). The caller then still
    // owns anything param1 points to.
    bool post(uint32_t msg, int64_t a, int64_t b) {
        std::lock_guard<std::mutex> g(lock);
        if (!thread) return false;
        vl_postThreadMessage(thread, msg, a, b);
        return true;
    }
};

// ---- search answer copies ----

std::string SearchAnswerCopy::id() const { return fieldText(reinterpret_cast<const char*>(bytes), 13); }
// The name is the 21 bytes that follow the 13-byte id field.
std::string SearchAnswerCopy::name() const { return fieldText(reinterpret_cast<const char*>(bytes) + 13, 21); }
// Kept in network order; dotted() expects it that way.
uint32_t SearchAnswerCopy::addressNetOrder() const {
    uint32_t a;
    std::memcpy(&a, bytes + 34, 4);
    return a;
}
// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t SearchAnswerCopy::value() const { return static_cast<uint16_t>(bytes[52] | (bytes[53] << 8)); }
// Already in host order, because copyAnswer converted these two bytes in place.
uint16_t SearchAnswerCopy::port() const {
    uint16_t p;
    std::memcpy(&p, bytes + 62, 2);
    return p;
}

namespace {
// Copies an answer (id 1 with its body) for the supervision thread, the port turned to host order.
SearchAnswerCopy* copyAnswer(const void* data, int length) {
    // Null or empty data gives null. A longer answer is cut to kSize, and a shorter one is
    // zero-padded by the memset.
    if (!data || length <= 0) return nullptr;
    auto* c = new SearchAnswerCopy();
    std::memset(c->bytes, 0, sizeof c->bytes);
    std::memcpy(c->bytes, data, std::min<size_t>(static_cast<size_t>(length), SearchAnswerCopy::kSize));
    uint16_t netPort;
    std::memcpy(&netPort, c->bytes + 62, 2);
    // Swapped in place so that port() can read the two bytes raw.
    uint16_t hostPort = ntohs(netPort);
    std::memcpy(c->bytes + 62, &hostPort, 2);
    return c;
}
// The buffer starts zeroed, so a failed inet_ntop yields an empty string.
std::string dotted(uint32_t netOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a;
    a.s_addr = netOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}
}  // namespace

// ---- texts over the video ----

const char* connectingText(int language) {
    // Language 0 and language 1 each have their own text; every other value gets English.
    return language == 0 ? "正在连接" : language == 1 ? "正在連接" : "connecting";
}

const char* connectFailText(int language) {
    return language == 0 ? "连接失败" : language == 1 ? "連接失敗" : "connect fail";
}

// ---- lifecycle ----

std::shared_ptr<Plugins> Plugins::create() { return std::shared_ptr<Plugins>(new Plugins()); }

// The player's message hook captures only a weak_ptr to the mailbox. A message it posts after the
// mailbox is gone is then dropped, and nothing freed is touched.
Plugins::Plugins()
    : reporter_(ScriptReporter::create(0)),
      mailbox_(std::make_shared<Mailbox>()),
      mSuperlayer_(std::make_shared<MyCALayer>()),
      mPlayCtrl_(playCtrl::create()) {
    mSuperlayer_->setAutoresizingMask(kp::kLayerWidthSizable | kp::kLayerHeightSizable);
    mSuperlayer_->setNeedsDisplayOnBoundsChange(true);
    mSuperlayer_->setBorderWidth(1.0);
    mSuperlayer_->setBorderColor(kFrameUnselected);
    mSuperlayer_->setBackgroundColor(kp::Color::rgb(0, 0, 0, 1));
    mInitMsg_.result = -1;
    // Hands the player the address of mbSelect_, so this object must outlive the player's use of
    // it. shut() resets mPlayCtrl_.
    mPlayCtrl_->setSelectPoint(&mbSelect_);
    std::weak_ptr<Mailbox> box = mailbox_;
    mPlayCtrl_->SetMainThread([box](uint32_t msg, int64_t a, int64_t b) {
        if (auto m = box.lock()) m->post(msg, a, b);
    });
    vl_sigPipe();
}

// shut() is idempotent, so an explicit shut before destruction makes this call a no-op.
Plugins::~Plugins() { shut(); }

// Each capability is asked before the matching model is set. If either answer is missing, the call
// returns an incompatible-version error, and nothing after that point is set.
int16_t Plugins::setMpNPInstance(NPP instance) {
    mpNPInstance_ = instance;
    reporter_->attach(instance);
    NPBool supported = false;
    if (browser::getValue(instance, NPNVsupportsCoreAnimationBool, &supported) != NPERR_NO_ERROR || !supported) {
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    browser::setValue(instance, NPPVpluginDrawingModel, reinterpret_cast<void*>(NPDrawingModelCoreAnimation));
    supported = false;
    if (browser::getValue(instance, NPNVsupportsCocoaBool, &supported) != NPERR_NO_ERROR || !supported) {
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    browser::setValue(instance, NPPVpluginEventModel, reinterpret_cast<void*>(NPEventModelCocoa));
    return NPERR_NO_ERROR;
}

// Only the first call builds the control parameter record, stamped with the current instance
// number, and hands the browser's window object to the reporter. Every call keeps the window;
// handEvent uses its height.
bool Plugins::setWindow(const NPWindow* window) {
    m_Window_ = *window;
    if (!mbInitialized_) {
        mbInitialized_ = true;
        mCtrlParam_.reset(new tagCtrlThreadParam());
        mCtrlParam_->ownerIndex = m_iSelf_.load();
        NPObject* windowObject = nullptr;
        if (browser::getValue(mpNPInstance_, NPNVWindowNPObject, &windowObject) == NPERR_NO_ERROR && windowObject) {
            reporter_->setWindowObject(windowObject);
        }
    }
    return true;
}

// Created once and cached. Each call hands the caller one extra retain; shut() releases the cached
// reference.
NPObject* Plugins::GetScriptableObject() {
    if (!m_pScriptableObject_) m_pScriptableObject_ = browser::createObject(mpNPInstance_, scriptableClass());
    if (!m_pScriptableObject_) return nullptr;
    return browser::retainObject(m_pScriptableObject_);
}

// Instance number 0 starts out selected, with a yellow border, when its layer is first asked for.
std::shared_ptr<kp::Layer> Plugins::GetPlayLayer() {
    if (!mSuperlayer_) return nullptr;
    if (m_iSelf_.load() == 0) {
        mSuperlayer_->setBorderColor(kFrameSelected);
        setMbSelect(true);
    }
    if (mPlayCtrl_) mPlayCtrl_->SetSuperLayer(mSuperlayer_);
    return mSuperlayer_;
}

void Plugins::shut() {
    // exchange lets exactly one caller run the teardown; later calls return at once.
    if (shut_.exchange(true)) return;
    // The supervision thread first: nothing posts to it or opens a road afterwards.
    VL_THREAD thread;
    {
        // Clearing the mailbox's handle first means no post reaches the thread from now on. mMain_
        // stays set until the thread is gone, so login() cannot start a new one meanwhile.
        std::lock_guard<std::mutex> g(mailbox_->lock);
        mailbox_->thread = nullptr;
        thread = mMain_;
    }
    if (thread) {
        // Asks the thread to quit, waits up to 5000 ms, then quits it regardless.
        vl_postThreadMessage(thread, MAIN_MSG_QUIT, 0, 0);
        vl_waitForSingleObject(thread, 5000);
        vl_QuitThread(thread, 0);
        std::lock_guard<std::mutex> g(mailbox_->lock);
        mMain_ = nullptr;
    }
    // Roads and searches close only after the thread has stopped, so a queued login cannot reopen
    // a road behind this.
    closeRoad();
    closeSearch();
    if (mPlayCtrl_) {
        mPlayCtrl_->setMNowPage(PAGE_NONE);
        mPlayCtrl_->Close();
        mPlayCtrl_->SetMainThread(nullptr);
    }
    {
        // Sets the flag and notifies under the lock, then moves the thread out and unlocks before
        // joining, so the alarm thread can take the lock to see the flag.
        std::unique_lock<std::mutex> g(alarmLock_);
        alarmStop_ = true;
        alarmWake_.notify_all();
        std::thread t = std::move(mhAlarmThread);
        g.unlock();
        if (t.joinable()) t.join();
    }
    // On a non-main thread, invalidate() waits for a running callback to end, so the timer is
    // quiet after this.
    if (m_pTimer) {
        m_pTimer->invalidate();
        m_pTimer.reset();
    }
    m_bTimer = false;
    m_pCaptureView_.reset();
    mPlayCtrl_.reset();
    // Browser objects go back while the browser is still in the instance's destroy call.
    reporter_->detach();
    if (m_pScriptableObject_) {
        forgetInstance(m_pScriptableObject_);
        browser::releaseObject(m_pScriptableObject_);
        m_pScriptableObject_ = nullptr;
    }
    mCtrlParam_.reset();
    mpNPInstance_ = nullptr;
}

// ---- login and the supervision thread ----

void Plugins::login(int roadType, int avType) {
    // The supervision thread is created on the first login only; later logins post to the existing
    // one. The post happens outside the lock.
    if (shut_) return;
    VL_THREAD thread;
    {
        std::lock_guard<std::mutex> g(mailbox_->lock);
        thread = mailbox_->thread;
        // Both handles must be empty. During shut(), the mailbox's handle is already null while
        // mMain_ is still set, and no second thread may start then.
        if (!thread && !mMain_) {
            // The new thread reads its handle under this lock, so it finds it set.
            thread = vl_createThread(&Plugins::PluginMainThread, this);
            mailbox_->thread = thread;
            mMain_ = thread;
        }
    }
    if (thread) vl_postThreadMessage(thread, MAIN_MSG_LOGIN, roadType, avType);
}

// login() set mMain_ under the same lock before this thread could take it, so it is found. A null
// handle means shut() has already finished with it; the thread then returns without looping.
void* Plugins::PluginMainThread(void* arg) {
    auto* self = static_cast<Plugins*>(arg);
    VL_THREAD me;
    {
        std::lock_guard<std::mutex> g(self->mailbox_->lock);
        me = self->mMain_;
    }
    if (!me) return nullptr;
    self->mainDogThread(me);
    vl_ReleseThread(me);
    return nullptr;
}

// Drains every queued message, runs an idle pass only when none came, then sleeps. healthy
// persists across passes and is handed to idleStep.
void Plugins::mainDogThread(VL_THREAD me) {
    bool healthy = false;
    for (;;) {
        MSG m;
        bool any = false;
        while (vl_peekMessage(me, &m) == 1) {
            any = true;
            // Quit ends the loop at once. The messages behind it are only freed, never handled.
            if (m.id == MAIN_MSG_QUIT) {
                // Copies still queued are freed; nothing else runs.
                while (vl_peekMessage(me, &m) == 1) freeMessage(m);
                return;
            }
            handleMessage(m);
        }
        if (!any) idlePass(&healthy);
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSleepMs));
    }
}

// Only these two ids carry a heap SearchAnswerCopy in param1; other messages own nothing.
void Plugins::freeMessage(const MSG& m) {
    if (m.id == MAIN_MSG_DEVICE_FOUND || m.id == MAIN_MSG_SEARCH_RESULT) {
        delete reinterpret_cast<SearchAnswerCopy*>(static_cast<intptr_t>(m.param1));
    }
}

// Maps each message id to a numbered script callback. For example, PLAY_PROGRESS with param2 = 57
// reports {203, 57}.
void Plugins::handleMessage(const MSG& m) {
    const int self = m_iSelf_.load();
    switch (m.id) {
    case MAIN_MSG_DEL_OLDEST_RECORD:
        if (mPlayCtrl_) mPlayCtrl_->DelOldstRecordFile();
        break;
    case MAIN_MSG_MEDIA_FAILED:
        // A media failure is reported only while the live page is shown.
        if (m.param2 == PAGE_LIVE) reporter_->callBack({200}, true);
        break;
    case MAIN_MSG_PLAY_STOPPED:
        if (mPlayCtrl_) mPlayCtrl_->CloseOnMain();
        reporter_->callBack({205}, false);
        break;
    case MAIN_MSG_MEDIA_CLOSED:
        if (mPlayCtrl_) mPlayCtrl_->CloseOnMain();
        reporter_->callBack({221}, false);
        break;
    case MAIN_MSG_PLAY_PROGRESS:
        reporter_->callBack({203, static_cast<int32_t>(m.param2)}, false);
        break;
    case MAIN_MSG_PLAY_OPENED:
        reporter_->callBack({204, static_cast<int32_t>(m.param1)}, false);
        break;
    // A null copy is skipped; deleting null does nothing.
    case MAIN_MSG_DEVICE_FOUND: {
        auto* c = reinterpret_cast<SearchAnswerCopy*>(static_cast<intptr_t>(m.param1));
        if (c) reporter_->callBack({208, dotted(c->addressNetOrder()), static_cast<int32_t>(c->port())}, false);
        delete c;
        break;
    }
    case MAIN_MSG_LOGIN:
        LoginCtrlRoad(static_cast<int>(m.param1), static_cast<int>(m.param2));
        break;
    case MAIN_MSG_HTTPS_PORT:
        // param2 comes first in the report, then param1.
        reporter_->callBack({220, static_cast<int32_t>(m.param2), static_cast<int32_t>(m.param1)}, false);
        break;
    case MAIN_MSG_SELECT_CHANNEL:
        UpdateSelChannelQx();
        break;
    case MAIN_MSG_TALK_OPENED:
        reporter_->callBack({206, static_cast<int32_t>(m.param1)}, true);
        break;
    case MAIN_MSG_TALK_CLOSED:
        reporter_->callBack({207, static_cast<int32_t>(m.param1)}, true);
        break;
    case MAIN_MSG_RECORD_STARTED:
        reporter_->callBack({213, self}, false);
        break;
    case MAIN_MSG_RECORD_CLOSED:
        reporter_->callBack({214, self}, false);
        break;
    case MAIN_MSG_DISK_LOW:
        reporter_->callBack({215, self}, false);
        break;
    case MAIN_MSG_RECORD_PATH_BAD:
        reporter_->callBack({216}, false);
        break;
    case MAIN_MSG_SEARCH_RESULT: {
        auto* c = reinterpret_cast<SearchAnswerCopy*>(static_cast<intptr_t>(m.param1));
        if (!c) break;
        std::string name = c->name();
        // Names with code page 1 or 2 are converted from GB 18030 and cut with utf8Prefix to 99. A
        // failed conversion leaves an empty name. Other code pages pass unchanged.
        if (c->codePage() == 1 || c->codePage() == 2) {
            std::optional<std::string> u = kp::gb18030ToUtf8(name.data(), name.size());
            name = u ? utf8Prefix(*u, 99) : std::string();
        }
        std::string address = dotted(c->addressNetOrder());
        kp::systemLog("SEARCHOTHER %s,%d", address.c_str(), c->port());
        reporter_->callBack({211, name, address, static_cast<int32_t>(c->port()), static_cast<int32_t>(c->value())},
                            false);
        delete c;
        break;
    }
    default:
        break;
    }
}

// Decides one idle pass from the player's counter. Below 200 it clears the text once after
// trouble; at 200 it clears the picture. From 400 to 520 on the playback page it only reports the
// stall, at 400. Elsewhere, 400 starts a reconnect (if healthy) and shows the connecting text, and
// 440, 480 and 520 add one, two and three dots; 520 also resets the counter. Other counts change
// nothing.
IdleStep idleStep(int page, bool hasSession, int count, bool* healthy, int language) {
    IdleStep s;
    // Without a page or a session the step is empty, and healthy is left as it was.
    if (page <= 0 || !hasSession) return s;
    if (count < 200) {
        if (!*healthy) {
            s.text = "";
            *healthy = true;
        }
    } else if (count == 200) {
        s.clearPicture = true;
    } else if (count >= 400 && count <= 520) {
        if (page == PAGE_PLAYBACK) {
            // Once per stall: the stream is closed, its count starts again from nothing.
            if (count == 400) s.reportStall = true;
            return s;
        }
        const std::string connecting = connectingText(language);
        if (count == 400) {
            if (*healthy) {
                s.reconnect = true;
                *healthy = false;
            }
            s.text = connecting;
        } else if (count == 440) {
            s.text = connecting + ".";
        } else if (count == 480) {
            s.text = connecting + "..";
        } else if (count == 520) {
            s.text = connecting + "...";
            s.resetCounter = true;
        }
    }
    // While a reconnection is under way the connecting text stays; the status line waits.
    s.stalled = page != PAGE_PLAYBACK && count > 200 && !*healthy;
    return s;
}

// A local copy of the player keeps it alive for the whole pass, even if shut() resets mPlayCtrl_
// meanwhile. The counter is read only while a page and a session exist.
void Plugins::idlePass(bool* healthy) {
    std::shared_ptr<playCtrl> player = mPlayCtrl_;
    const int language = m_nLg.load();
    bool stalled = false;
    if (player) {
        const int page = player->mNowPage();
        const bool session = player->hasSession();
        const int n = (page > 0 && session) ? player->playingAdd() : 0;
        IdleStep s = idleStep(page, session, n, healthy, language);
        std::shared_ptr<PlayView> view = player->mlayer();
        if (s.clearPicture && view) {
            std::weak_ptr<playCtrl> weak = player;
            // Runs later, on the main thread. By then the player may be gone or its session ended,
            // so both are checked again.
            runOnMain([weak] {
                auto p = weak.lock();
                if (p && p->hasSession())
                    if (auto v = p->mlayer()) v->Clear();
            });
        }
        if (s.reportStall) {
            reporter_->callBack({205}, true);
            player->CloseStreamOnMain();
        }
        if (s.reconnect) {
            reconnectRoad();
            player->postMediaMsg(VL_MSG_RECONNECT, 0, 0);
        }
        if (s.text && view) view->setTxtLayerString(*s.text);
        // 360 is below 400, so the connecting cycle that starts at 400 can begin again.
        if (s.resetCounter) player->setMPlaying(360);
        stalled = s.stalled;
    }
    // Outside a stall, the status line shows either nothing (connected) or the failure text.
    if (!stalled && player) {
        if (auto view = player->mlayer()) view->setTxtLayerString(m_bCnctState.load() ? std::string() : failText());
    }
}

std::string Plugins::failText() const { return connectFailText(m_nLg.load()); }

void Plugins::setViewText(const std::string& text) {
    if (mPlayCtrl_)
        if (auto view = mPlayCtrl_->mlayer()) view->setTxtLayerString(text);
}

// Any previous road is closed first. The new road closes through its deleter when the last holder
// lets go. If opening fails, no road is kept, but the player still gets the av type.
void Plugins::LoginCtrlRoad(int roadType, int avType) {
    closeRoad();
    if (shut_ || !mCtrlParam_) return;
    m_bEncrypt.store(false);  // a new road starts plain until it says otherwise
    VL_ROAD road = vl_open_ctrl_road(roadType, mCtrlParam_.get(), &Plugins::ctrlMsgCall, this, m_bIshttps.load());
    if (road) {
        std::shared_ptr<void> ref(road, [](void* h) { vl_close_ctrl_road(h); });
        std::lock_guard<std::mutex> g(stateLock_);
        mCtrlRoad_ = std::move(ref);
    }
    if (mPlayCtrl_) {
        mPlayCtrl_->setMAvNetType(avType);
        mPlayCtrl_->InitTalkBuf(avType);
    }
}

void Plugins::initPlugin() {
    if (!mPlayCtrl_) return;
    mPlayCtrl_->setMNowPage(PAGE_LIVE);
    setViewText("");
}

// False when no supervision thread exists.
bool Plugins::postToMain(uint32_t msg, int64_t param1, int64_t param2) { return mailbox_->post(msg, param1, param2); }

// Without a supervision thread, it reports 216 directly on this thread.
void Plugins::recordPathBad() {
    if (!postToMain(MAIN_MSG_RECORD_PATH_BAD, 0, 0)) reporter_->callBack({216}, false);
}

// ---- roads and searches ----

std::shared_ptr<void> Plugins::roadRef() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return mCtrlRoad_;
}

bool Plugins::hasRoad() const { return roadRef() != nullptr; }

void Plugins::postRoad(unsigned code, int64_t a, int64_t b) {
    std::shared_ptr<void> road = roadRef();
    if (road) vl_post_ctrl_road_msg(road.get(), code, a, b);
}

void Plugins::reconnectRoad() {
    if (!hasRoad()) return;
    m_bEncrypt.store(false);
    postRoad(VL_ROAD_MSG_RECONNECT, 0, 0);
}

// Takes stateLock_ and then the SDK's lock, in that order. change must not call members that take
// stateLock_, which is not recursive.
void Plugins::editParam(const std::function<void(tagCtrlThreadParam&)>& change) {
    if (!mCtrlParam_) return;
    std::lock_guard<std::mutex> g(stateLock_);
    // The sessions read the record at their connection attempts, under the SDK's lock.
    vl_lock_params();
    change(*mCtrlParam_);
    vl_unlock_params();
}

// Swaps under the lock and releases outside it, so closing the road never runs with stateLock_
// held.
void Plugins::closeRoad() {
    std::shared_ptr<void> old;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        old.swap(mCtrlRoad_);
    }
    old.reset();  // closes it here unless a poster still holds it; then the poster closes it
}

bool Plugins::hasSearch() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return mSearch_ != nullptr;
}

void Plugins::closeSearch() {
    std::shared_ptr<void> old;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        old.swap(mSearch_);
    }
    old.reset();
}

// Kind 0 uses vlSearchCall2, which posts every answer; any other kind uses vlSearchCall, which
// posts only the stored camera's answer. The destination is the environment target when one is
// set, else the broadcast search.
void Plugins::startSearch(int kind, int durationMs, bool repeat) {
    closeSearch();
    if (shut_) return;
    VL_SEARCH_CALLBACK cb = kind == 0 ? &Plugins::vlSearchCall2 : &Plugins::vlSearchCall;
    std::string ip;
    unsigned short port = 0;
    VL_SEARCH s = searchTarget(&ip, &port) ? vl_search_devices_to(ip.c_str(), port, cb, this, durationMs, repeat)
                                           : vl_search_devices(cb, this, durationMs, repeat);
    if (!s) return;
    std::shared_ptr<void> ref(s, [](void* h) { vl_close_search(h); });
    // Swapped out under the lock; it is closed when this scope ends, outside the lock.
    std::shared_ptr<void> old;  // a search started meanwhile on another thread is closed out here
    {
        std::lock_guard<std::mutex> g(stateLock_);
        old.swap(mSearch_);
        mSearch_ = std::move(ref);
    }
}

int Plugins::vlSearchCall(int id, void* data, int length, void* user) {
    return user ? static_cast<Plugins*>(user)->vlSearch(id, data, length) : 0;
}

int Plugins::vlSearchCallBack(int id, void* data, int length, void* user) {
    return vlSearchCall(id, data, length, user);
}

// Only answers with id 1 whose first 13 bytes (or fewer, for a shorter answer) match the stored
// mac are taken. A match is copied, posted, and answered with -4; every other path returns 0.
int Plugins::vlSearch(int id, const void* data, int length) {
    if (id != 1 || !data || length <= 0) return 0;
    std::string mac = m_mac();
    if (mac.empty()) return 0;  // no camera known yet: nothing is ours
    if (fieldText(static_cast<const char*>(data), std::min(length, 13)) != mac) return 0;
    SearchAnswerCopy* c = copyAnswer(data, length);
    if (c->codePage() == 1) PLUGIN_LOG("se--name:%s\n", c->name().c_str());
    PLUGIN_LOG("se -- port : %d\n\n", c->port());
    PLUGIN_LOG("s -- port : %d\n\n", c->port());
    // After a successful post the supervision thread owns the copy; otherwise it is freed here.
    if (!postToMain(MAIN_MSG_DEVICE_FOUND, reinterpret_cast<intptr_t>(c), 0)) delete c;
    return -4;
}

// Every id-1 answer is posted, whatever its mac.
int Plugins::vlSearchCall2(int id, void* data, int length, void* user) {
    auto* self = static_cast<Plugins*>(user);
    if (!self || id != 1 || !data || length <= 0) return 0;
    SearchAnswerCopy* c = copyAnswer(data, length);
    if (!self->postToMain(MAIN_MSG_SEARCH_RESULT, reinterpret_cast<intptr_t>(c), 0)) delete c;
    return 0;
}

// ---- focus and selection ----

int16_t Plugins::handEvent(const NPCocoaEvent* event) {
    if (!event) return 0;
    // Flips y to a lower-left origin: window height 480 and pluginY 100 give y 380.
    const kp::Point p{event->data.mouse.pluginX, static_cast<double>(m_Window_.height) - event->data.mouse.pluginY};
    std::shared_ptr<PlayView> view = mPlayCtrl_ ? mPlayCtrl_->mlayer() : nullptr;
    switch (event->type) {
    case NPCocoaEventMouseDown: {
        // A double-click on the live page enters full screen. The first press on an unselected
        // live instance selects it and reports focus. Mouse events return 1; anything else returns
        // 0.
        const bool live = mPlayCtrl_ && mPlayCtrl_->mNowPage() == PAGE_LIVE;
        if (event->data.mouse.clickCount == 2 && live) mPlayCtrl_->EnterFullScreen();
        if (view) view->MouseDown(p);
        if (!mbSelect_.load() && live) {
            setMbSelect(true);
            setFocus();
        }
        return 1;
    }
    case NPCocoaEventMouseUp:
        if (view) view->MouseUp(p);
        return 1;
    case NPCocoaEventMouseDragged:
        if (view) view->MouseDragged(p);
        return 1;
    case NPCocoaEventScrollWheel:
        if (view) view->ScrollWheel(p, event->data.mouse.deltaY);
        return 1;
    default:
        return 0;
    }
}

void Plugins::setMbSelect(bool on) {
    mbSelect_.store(on);
    reporter_->setSelected(on);
}

void Plugins::setUnSelect() {
    if (mSuperlayer_) mSuperlayer_->setBorderColor(kFrameUnselected);
    setMbSelect(false);
}

void Plugins::setM_iSelf(int n) {
    m_iSelf_.store(n);
    reporter_->setInstanceNumber(n);
}

// A userRight16 of 100 or more marks the legacy camera.
bool Plugins::isLegacyCamera() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return mInitMsg_.ver.v.userRight16 >= 100;
}

// (302, recording) for a legacy camera, else the stored state report.
void Plugins::reportStoredState() {
    if (isLegacyCamera()) {
        reporter_->callBack({302, mPlayCtrl_ && mPlayCtrl_->mbRecord() ? 1 : 0}, true);
    } else {
        reportInitInfo(mInitMsg(), false);
    }
}

// Copies the parameter record under the lock and reports outside it. The record stays zeroed, and
// so empty, when none exists yet. Product info is requested while the device info is still empty.
void Plugins::setFocus() {
    if (mSuperlayer_) mSuperlayer_->setBorderColor(kFrameSelected);
    tagCtrlThreadParam param{};
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (mCtrlParam_) param = *mCtrlParam_;
    }
    tagInitInfoMsg init = mInitMsg();
    reporter_->callBack({209, m_iSelf_.load(), fieldText(param.ip, sizeof param.ip), mWebPort_.load(),
                         fieldText(param.userName, sizeof param.userName),
                         fieldText(param.password, sizeof param.password), mDevName(),
                         static_cast<int32_t>(init.ver.v.userRight16), mPlayCtrl_ && mPlayCtrl_->IsTalk() ? 1 : 0,
                         mPlayCtrl_ && mPlayCtrl_->IsAudio() ? 1 : 0, m_sDeviceTypeName(), m_sDevInfoAll(),
                         m_bEncrypt.load() ? 1 : 0},
                        true);
    reportStoredState();
    if (m_sDevInfoAll().empty()) requestProductInfo();
}

void Plugins::requestProductInfo() {
    if (!mCtrlParam_ || !hasRoad()) return;
    tagCtrlThreadParam param;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        param = *mCtrlParam_;
    }
    std::string text = "/cgi-bin/CGIProxy.fcgi?usr=" + percentEncode(fieldText(param.userName, sizeof param.userName)) +
                       "&pwd=" + percentEncode(fieldText(param.password, sizeof param.password)) +
                       "&cmd=getProductAllInfo";
    // A request longer than 199 characters is not posted at all. The road gets the text's length
    // and the address of its characters.
    if (text.size() > 199) return;  // a cut request would name other credentials
    postRoad(VL_ROAD_MSG_CGI, static_cast<int64_t>(text.size()), reinterpret_cast<intptr_t>(text.c_str()));
}

// Does nothing until device info is known. The model appears twice in report 500.
void Plugins::UpdateSelChannelQx() {
    std::string info = m_sDevInfoAll();
    if (info.empty()) return;
    tagCtrlThreadParam param{};
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (mCtrlParam_) param = *mCtrlParam_;
    }
    tagInitInfoMsg init = mInitMsg();
    std::string model = m_sDeviceTypeName();
    reporter_->callBack({500, m_iSelf_.load(), model, static_cast<int32_t>(init.ver.v.userRight16),
                         mPlayCtrl_ && mPlayCtrl_->IsTalk() ? 1 : 0, mPlayCtrl_ && mPlayCtrl_->IsAudio() ? 1 : 0, model,
                         fieldText(param.ip, sizeof param.ip), mWebPort_.load(),
                         fieldText(param.userName, sizeof param.userName),
                         fieldText(param.password, sizeof param.password), info},
                        true);
    reportStoredState();
}

// ---- copies of the shared records ----

tagInitInfoMsg Plugins::mInitMsg() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return mInitMsg_;
}
tagVeloBabyInitInfoMsg Plugins::m_veloBabyInitMsg() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return m_veloBabyInitMsg_;
}
tagAllProductInfo Plugins::m_allProductInfo() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return m_allProductInfo_;
}
std::string Plugins::m_sDevInfoAll() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return m_sDevInfoAll_;
}
std::string Plugins::m_sDeviceTypeName() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return m_sDeviceTypeName_;
}
std::string Plugins::mDevName() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return fieldText(mDevName_, sizeof mDevName_);
}
std::string Plugins::m_mac() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return fieldText(m_mac_, sizeof m_mac_);
}
std::string Plugins::m_UpdataFilepath() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return m_UpdataFilepath_;
}

}  // namespace plugin
}  // namespace kestrova
