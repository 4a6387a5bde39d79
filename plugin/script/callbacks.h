// Reports to the page: calls of its "PluginCallBack" and "PluginCallBackCGI" functions.
//
// A report may be made on any thread. It is copied (numbers, owned UTF-8 texts) into its
// instance's queue and delivered on the browser's main thread through the browser's async-call
// entry, in the order the reports were made. Page code runs with no plug-in lock held, so a page
// function may call back into the plug-in or let the main loop turn (and so deliver later reports,
// still in order). Reports queued when the instance goes are dropped.
#pragma once

#include <kestrova/npapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {
namespace plugin {

// One script value of a report: an int32 or a text.
struct ScriptValue {
    bool isText = false;
    int32_t number = 0;
    std::string text;

    ScriptValue(int32_t n) : number(n) {}  // NOLINT: reports are written as lists of values
    ScriptValue(const char* t) : isText(true), text(t ? t : "") {}  // NOLINT
    ScriptValue(std::string t) : isText(true), text(std::move(t)) {}  // NOLINT
};

// The reporting end of one instance, shared by the controller and every thread that reports.
class ScriptReporter : public std::enable_shared_from_this<ScriptReporter> {
public:
    static std::shared_ptr<ScriptReporter> create(int instanceNumber);
    ~ScriptReporter();

    // Main thread. The instance handle (null: reports refused) and the page's window object, with
    // the reference the reporter keeps until detach().
    void attach(NPP npp);
    void setWindowObject(NPObject* window);
    // Main thread: no report is delivered after this; queued ones are freed and the window object
    // released.
    void detach();

    void setInstanceNumber(int n) { instance_.store(n); }
    // Read at each report (any thread).
    void setSelected(bool on) { selected_.store(on); }
    bool selected() const { return selected_.load(); }

    // Any thread. -1 when the instance has no handle, or onlyIfSelected and the instance is not
    // selected (nothing is queued); 0 otherwise.
    int invoke(const char* function, std::vector<ScriptValue> values, bool onlyIfSelected);
    // The same with browser variants (int32 and string; other types go as 0).
    int invoke(const char* function, const NPVariant* args, int count, bool onlyIfSelected);
    int callBack(std::vector<ScriptValue> values, bool onlyIfSelected) {
        return invoke("PluginCallBack", std::move(values), onlyIfSelected);
    }
    int callBackCGI(std::string text, int32_t number, bool onlyIfSelected) {
        return invoke("PluginCallBackCGI", {ScriptValue(std::move(text)), ScriptValue(number)}, onlyIfSelected);
    }

    // Reports made and not yet delivered (tests).
    size_t pending() const;

    struct Report {
        std::string function;
        std::vector<ScriptValue> values;
    };

private:
    explicit ScriptReporter(int instanceNumber);
    static void deliverQueued(void* key);
    void deliver(const Report& r, NPP npp, NPObject* window);

    const uint64_t key_;  // names this reporter in async calls; never reused
    std::atomic<int> instance_;
    std::atomic<bool> selected_{false};
    // Guarded by gMutex.
    NPP npp_ = nullptr;
    NPObject* window_ = nullptr;
    std::deque<Report> queue_;
    bool scheduled_ = false;
    bool detached_ = false;
};

}  // namespace plugin
}  // namespace kestrova
