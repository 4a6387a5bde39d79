// The camera controller: one per plug-in instance. It owns the instance's root layer, its
// scriptable object, the connection parameters shared with every session, the channel player,
// the control road, the LAN search and the supervision thread, and makes every report to the page.
//
// Threads: created, destroyed and driven by the browser's main thread (entry points, script
// methods); the control road's worker, the supervision thread and search threads reach it through
// the SDK's callbacks. Fields those threads share are atomics or guarded by stateLock_.
#pragma once

#include "internal.h"
#include "script/callbacks.h"

#include <kestrova/npapi.h>
#include <kestrova/vlnet.h>
#include <kp/layer.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova {
namespace plugin {

class playCtrl;

// The root layer's class; it adds nothing to a layer.
class MyCALayer : public kp::Layer {};

class Plugins : public std::enable_shared_from_this<Plugins> {
public:
    // `init`: the fields with their first values and the root layer. Main thread.
    static std::shared_ptr<Plugins> create();
    // `dealloc`: runs when the last reference goes (after `shut`).
    ~Plugins();
    Plugins(const Plugins&) = delete;
    Plugins& operator=(const Plugins&) = delete;

    // --- instance lifecycle (main thread) ---
    // Stores the instance and negotiates the drawing and event models: 0, or 8 when the browser
    // lacks Core Animation or Cocoa events.
    int16_t setMpNPInstance(NPP instance);
    // Keeps the window record; the first call allocates the connection parameters and fetches the
    // page's window object.
    bool setWindow(const NPWindow* window);
    // The scriptable object, with one more reference for the caller.
    NPObject* GetScriptableObject();
    // The root layer (the player's view is placed into it), or null.
    std::shared_ptr<kp::Layer> GetPlayLayer();
    // 1 for a handled mouse or scroll event, else 0.
    int16_t handEvent(const NPCocoaEvent* event);
    // Stops every thread, closes road, search and player, frees the parameters. Idempotent.
    void shut();

    // --- reports (any thread) ---
    int InvokeJavaScriptFunc(const char* name, const NPVariant* args, int count, bool onlyIfSelected) {
        return reporter_->invoke(name, args, count, onlyIfSelected);
    }
    ScriptReporter& reporter() { return *reporter_; }

    // --- selection ---
    void setUnSelect();
    bool mbSelect() const { return mbSelect_.load(); }
    void setMbSelect(bool on);

    // --- settings from the page (main thread) ---
    void SetLgNmb(int n) { m_nLg.store(n); }
    int m_nLgValue() const { return m_nLg.load(); }
    void SetHttpsFlg(long n);
    bool m_bIshttpsValue() const { return m_bIshttps.load(); }

    // The record directory could not be made or written: the page hears (216) through the
    // supervision thread, or at once when that thread does not run yet.
    void recordPathBad();
    // Posts to the supervision thread; false (nothing posted) when it does not run.
    bool postToMain(uint32_t msg, int64_t param1, int64_t param2);

    // --- accessors ---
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
    int mWebPort() const { return mWebPort_; }
    void setMWebPort(int port) { mWebPort_ = port; }
    bool isShut() const { return shut_; }

private:
    Plugins();

    std::shared_ptr<ScriptReporter> reporter_;

    // Main-thread fields.
    NPP mpNPInstance_ = nullptr;
    std::shared_ptr<MyCALayer> mSuperlayer_;
    NPObject* m_pScriptableObject_ = nullptr;
    NPWindow m_Window_{};
    bool mbInitialized_ = false;
    int mWebPort_ = 0;
    bool bInitPlay_ = false;
    bool shut_ = false;
    std::unique_ptr<tagCtrlThreadParam> mCtrlParam_;
    std::shared_ptr<playCtrl> mPlayCtrl_;

    // Shared with the controller's other threads.
    std::atomic<int> m_iSelf_{0};
    std::atomic<bool> mbSelect_{false};
    std::atomic<int> m_nLg{2};
    std::atomic<bool> m_bIshttps{false};

    std::mutex stateLock_;
    VL_THREAD mMain_ = nullptr;  // guarded by stateLock_
};

}  // namespace plugin
}  // namespace kestrova
