#include "control/Plugins.h"

#include "script/browser.h"
#include "script/object.h"

namespace kestrova {
namespace plugin {

namespace {
const kp::Color kFrameSelected = kp::Color::rgb(1, 1, 0, 1);
const kp::Color kFrameUnselected = kp::Color::rgb(1, 1, 1, 1);
}  // namespace

std::shared_ptr<Plugins> Plugins::create() { return std::shared_ptr<Plugins>(new Plugins()); }

Plugins::Plugins() : reporter_(ScriptReporter::create(0)), mSuperlayer_(std::make_shared<MyCALayer>()) {
    mSuperlayer_->setAutoresizingMask(kp::kLayerWidthSizable | kp::kLayerHeightSizable);
    mSuperlayer_->setNeedsDisplayOnBoundsChange(true);
    mSuperlayer_->setBorderWidth(1.0);
    mSuperlayer_->setBorderColor(kFrameUnselected);
    mSuperlayer_->setBackgroundColor(kp::Color::rgb(0, 0, 0, 1));
    vl_sigPipe();
}

Plugins::~Plugins() { shut(); }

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

NPObject* Plugins::GetScriptableObject() {
    if (!m_pScriptableObject_) m_pScriptableObject_ = browser::createObject(mpNPInstance_, scriptableClass());
    if (!m_pScriptableObject_) return nullptr;
    return browser::retainObject(m_pScriptableObject_);
}

std::shared_ptr<kp::Layer> Plugins::GetPlayLayer() {
    if (!mSuperlayer_) return nullptr;
    if (m_iSelf_.load() == 0) {
        mSuperlayer_->setBorderColor(kFrameSelected);
        setMbSelect(true);
    }
    return mSuperlayer_;
}

int16_t Plugins::handEvent(const NPCocoaEvent* event) {
    if (!event) return 0;
    switch (event->type) {
    case NPCocoaEventMouseDown:
    case NPCocoaEventMouseUp:
    case NPCocoaEventMouseDragged:
    case NPCocoaEventScrollWheel:
        return 1;
    default:
        return 0;
    }
}

void Plugins::shut() {
    if (shut_) return;
    shut_ = true;
    VL_THREAD thread;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        thread = mMain_;
        mMain_ = nullptr;
    }
    if (thread) {
        vl_postThreadMessage(thread, MAIN_MSG_QUIT, 0, 0);
        vl_waitForSingleObject(thread, 5000);
        vl_QuitThread(thread, 0);
    }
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

void Plugins::setUnSelect() {
    if (mSuperlayer_) mSuperlayer_->setBorderColor(kFrameUnselected);
    setMbSelect(false);
}

void Plugins::setMbSelect(bool on) {
    mbSelect_.store(on);
    reporter_->setSelected(on);
}

void Plugins::setM_iSelf(int n) {
    m_iSelf_.store(n);
    reporter_->setInstanceNumber(n);
}

void Plugins::SetHttpsFlg(long n) {
    if (n == 0) m_bIshttps.store(false);
    if (n == 1) m_bIshttps.store(true);
}

bool Plugins::postToMain(uint32_t msg, int64_t param1, int64_t param2) {
    std::lock_guard<std::mutex> g(stateLock_);
    if (!mMain_) return false;
    vl_postThreadMessage(mMain_, msg, param1, param2);
    return true;
}

void Plugins::recordPathBad() {
    if (!postToMain(MAIN_MSG_RECORD_PATH_BAD, 0, 0)) reporter_->callBack({216}, false);
}

}  // namespace plugin
}  // namespace kestrova
