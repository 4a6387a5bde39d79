// CGI pass-through with its time-out, the upload file choice, and the device facts the control
// session and the page store.
#include "control/Plugins.h"

#include "control/text.h"
#include "media/playCtrl.h"

#include <kp/text.h>
#include <kp/ui.h>

#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {
// Reported to the page in place of the camera's answer when a watched request runs out of time.
const char kCgiTimeout[] = "<CGI_Result><result>-5</result></CGI_Result>";
}

void Plugins::SendCgiToPlugin(const char* text, int length, int timeoutMs) {
    if (!text || length < 0 || !hasRoad()) return;
    // Watched before it leaves, so an answer can never come before its time-out is armed.
    const uint64_t id = ++cgiSerial_;
    // A new request forgets any earlier time-out, so the next answer is taken rather than dropped
    // as late.
    cgiTimedOut_.store(0);
    cgiPending_.store(id);
    postRoad(VL_ROAD_MSG_CGI, length, reinterpret_cast<intptr_t>(text));
    if (m_pTimer) {
        m_pTimer->invalidate();
        m_pTimer.reset();
        m_bTimer = false;
    }
    // Whole seconds, the fraction cut off.
    const double interval = static_cast<double>(timeoutMs / 1000);
    // The timer holds only a weak reference, so it never keeps the controller alive; once the
    // controller is gone a firing does nothing.
    std::weak_ptr<Plugins> weak = weak_from_this();
    m_pTimer = kp::Timer::schedule(interval, true, [weak, id] {
        if (auto s = weak.lock()) s->handleTimer(id);
    });
    // The id ties m_pTimer to its request, so a main-thread task left over from an older request
    // never stops the timer of a newer one.
    m_pTimerId = id;
    m_bTimer = true;
}

void Plugins::handleTimer(uint64_t id) {
    if (m_pTimerId == id && m_pTimer) {
        m_pTimer->invalidate();
        m_pTimer.reset();
        m_bTimer = false;
    }
    uint64_t expected = id;
    // Only one of this compare-exchange and cancelCgiTimer's exchange can take the id from
    // cgiPending_, so each request is either answered or reported timed out, never both; a newer
    // request's id also fails the compare.
    if (shut_ || !cgiPending_.compare_exchange_strong(expected, 0)) return;  // answered meanwhile
    // Example: request 3 times out, so cgiPending_ goes from 3 to 0 and cgiTimedOut_ becomes 3;
    // its late answer then finds nothing pending, takeCgiAnswer clears the 3 and returns false,
    // and the answer after it is accepted.
    cgiTimedOut_.store(id);
    reporter_->callBackCGI(kCgiTimeout, static_cast<int32_t>(std::strlen(kCgiTimeout)), true);
}

uint64_t Plugins::cancelCgiTimer() {
    const uint64_t id = cgiPending_.exchange(0);
    if (id) {
        // The timer lives on the main thread: it is invalidated there; if it fires first it finds
        // its request answered and says nothing.
        std::weak_ptr<Plugins> weak = weak_from_this();
        runOnMain([weak, id] {
            auto s = weak.lock();
            if (!s || s->m_pTimerId != id || !s->m_pTimer) return;
            s->m_pTimer->invalidate();
            s->m_pTimer.reset();
            s->m_bTimer = false;
        });
    }
    return id;
}

bool Plugins::takeCgiAnswer() {
    if (cancelCgiTimer() != 0) return true;
    return cgiTimedOut_.exchange(0) == 0;
}

std::optional<std::string> Plugins::GetUpdataPath() {
    auto panel = std::make_shared<kp::OpenPanel>();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(false);
    panel->setAllowedFileTypes({"bin"});
    // The panel takes one file or directory, with files limited to the bin type; on cancel the
    // stored path is left unchanged.
    if (panel->runModal() != kp::kModalResponseOK) return std::nullopt;
    const std::string path = panel->path();
    {
        std::lock_guard<std::mutex> g(stateLock_);
        m_UpdataFilepath_ = path;
    }
    // The session keeps the path for the upload; without a road there is nobody to keep it.
    if (!hasRoad()) return std::nullopt;
    std::optional<std::string> ascii = kp::utf8ToAscii(path);
    if (!ascii) {
        // A path with no ASCII form is posted as a null path, and the caller gets nothing.
        postRoad(VL_ROAD_MSG_UPLOAD_PATH, 0, 0);
        return std::nullopt;
    }
    postRoad(VL_ROAD_MSG_UPLOAD_PATH, reinterpret_cast<intptr_t>(ascii->c_str()), 0);
    return ascii;
}

void Plugins::GetLiveCfg() { postRoad(VL_ROAD_MSG_LOGIN, 0, 0); }

void Plugins::SetHttpsFlg(long n) {
    // Values other than 0 and 1 leave the flag as it is, but the player still receives them.
    if (n == 0) m_bIshttps.store(false);
    if (n == 1) m_bIshttps.store(true);
    if (mPlayCtrl_) mPlayCtrl_->SetHttpsFlg(n);
}

void Plugins::SetHttpsPort(const char* text, int length) {
    if (!text) return;
    std::string value = fieldText(text, static_cast<size_t>(std::max(length, 0)));
    // atoi gives 0 for text that is not a number, and 443 for "443x".
    m_nHttpsPort.store(std::atoi(value.c_str()));
    postToMain(MAIN_MSG_HTTPS_PORT, m_nHttpsPort.load(), m_iSelf_.load());
}

void Plugins::SetDeviceName(const char* text, int length) {
    if (!text) return;
    // A negative length counts as empty.
    std::string value = utf8Prefix(fieldText(text, static_cast<size_t>(std::max(length, 0))), 255);
    std::lock_guard<std::mutex> g(stateLock_);
    m_sDeviceTypeName_ = value;
}

void Plugins::SetDevAllInfo(const char* text, int length) {
    if (!text) return;
    std::string value = utf8Prefix(fieldText(text, static_cast<size_t>(std::max(length, 0))), 999);
    std::lock_guard<std::mutex> g(stateLock_);
    m_sDevInfoAll_ = value;
}

bool Plugins::strDevName(const char* text, int length) {
    if (!text || length < 0 || length > 255) return false;
    std::lock_guard<std::mutex> g(stateLock_);
    // The whole 256-byte buffer is zeroed first, so a copy of at most 255 bytes always ends in a
    // NUL.
    std::memset(mDevName_, 0, sizeof mDevName_);
    std::memcpy(mDevName_, text, static_cast<size_t>(length));
    return true;
}

void Plugins::clearDevName() {
    std::lock_guard<std::mutex> g(stateLock_);
    std::memset(mDevName_, 0, sizeof mDevName_);
}

void Plugins::clearInitMsg() {
    // All the camera's records are reset under one lock, so a reader never copies a mix of old and
    // new; the MAC, device name and type name are kept.
    std::lock_guard<std::mutex> g(stateLock_);
    mInitMsg_ = tagInitInfoMsg{};
    mInitMsg_.result = -1;
    m_veloBabyInitMsg_ = tagVeloBabyInitInfoMsg{};
    m_sDevInfoAll_.clear();
    m_allProductInfo_ = tagAllProductInfo{};
}

}  // namespace plugin
}  // namespace kestrova
