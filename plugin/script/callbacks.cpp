#include "script/callbacks.h"

#include "internal.h"
#include "script/browser.h"

#include <map>

namespace kestrova {
namespace plugin {

namespace {

// Reporters by key, guarded by gMutex. Async calls carry the key, not a pointer, so a call that
// arrives after its instance went finds nothing.
std::map<uint64_t, std::weak_ptr<ScriptReporter>>& registry() {
    static auto* r = new std::map<uint64_t, std::weak_ptr<ScriptReporter>>;
    return *r;
}
uint64_t gNextKey = 1;  // guarded by gMutex

uint64_t newKey() {
    std::lock_guard<std::mutex> g(gMutex());
    return gNextKey++;
}

constexpr int kLookupTries = 10;

}  // namespace

std::shared_ptr<ScriptReporter> ScriptReporter::create(int instanceNumber) {
    std::shared_ptr<ScriptReporter> r(new ScriptReporter(instanceNumber));
    std::lock_guard<std::mutex> g(gMutex());
    registry()[r->key_] = r;
    return r;
}

ScriptReporter::ScriptReporter(int instanceNumber) : key_(newKey()), instance_(instanceNumber) {}

ScriptReporter::~ScriptReporter() {
    std::lock_guard<std::mutex> g(gMutex());
    registry().erase(key_);
}

void ScriptReporter::attach(NPP npp) {
    std::lock_guard<std::mutex> g(gMutex());
    if (!detached_) npp_ = npp;
}

void ScriptReporter::setWindowObject(NPObject* window) {
    NPObject* old = nullptr;
    {
        std::lock_guard<std::mutex> g(gMutex());
        if (detached_) return;
        old = window_;
        window_ = window;
    }
    if (old) browser::releaseObject(old);
}

void ScriptReporter::detach() {
    NPObject* window = nullptr;
    std::deque<Report> dropped;
    {
        std::lock_guard<std::mutex> g(gMutex());
        detached_ = true;
        npp_ = nullptr;
        window = window_;
        window_ = nullptr;
        dropped.swap(queue_);
        registry().erase(key_);
    }
    if (window) browser::releaseObject(window);
}

size_t ScriptReporter::pending() const {
    std::lock_guard<std::mutex> g(gMutex());
    return queue_.size();
}

int ScriptReporter::invoke(const char* function, std::vector<ScriptValue> values, bool onlyIfSelected) {
    if (!function) return -1;
    std::lock_guard<std::mutex> g(gMutex());
    if (detached_ || !npp_) return -1;
    if (onlyIfSelected && !selected_.load()) return -1;
    queue_.push_back(Report{function, std::move(values)});
    // Asked for under the lock: the instance cannot go (detach takes it) before the browser has
    // the request.
    if (!scheduled_) scheduled_ = browser::asyncCall(npp_, &ScriptReporter::deliverQueued, reinterpret_cast<void*>(key_));
    return 0;
}

int ScriptReporter::invoke(const char* function, const NPVariant* args, int count, bool onlyIfSelected) {
    std::vector<ScriptValue> values;
    for (int i = 0; args && i < count; ++i) {
        const NPVariant& v = args[i];
        if (NPVARIANT_IS_STRING(v)) {
            const NPString& s = NPVARIANT_TO_STRING(v);
            values.emplace_back(std::string(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Characters ? s.UTF8Length : 0));
        } else if (NPVARIANT_IS_INT32(v)) {
            values.emplace_back(NPVARIANT_TO_INT32(v));
        } else {
            values.emplace_back(0);
        }
    }
    return invoke(function, std::move(values), onlyIfSelected);
}

// Main thread: delivers the oldest queued report. The next one is asked for before this one's page
// function runs, so a page function that lets the main loop turn gets the later reports meanwhile,
// still in the order they were made.
void ScriptReporter::deliverQueued(void* key) {
    const uint64_t k = reinterpret_cast<uint64_t>(key);
    std::shared_ptr<ScriptReporter> self;
    Report report;
    NPP npp = nullptr;
    NPObject* window = nullptr;
    {
        std::lock_guard<std::mutex> g(gMutex());
        auto it = registry().find(k);
        if (it == registry().end()) return;
        self = it->second.lock();
        if (!self || self->detached_) return;
        if (self->queue_.empty()) {
            self->scheduled_ = false;
            return;
        }
        report = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->scheduled_ = !self->queue_.empty() && browser::asyncCall(self->npp_, &ScriptReporter::deliverQueued, key);
        npp = self->npp_;
        window = self->window_;
        if (window) browser::retainObject(window);
    }
    self->deliver(report, npp, window);
    if (window) browser::releaseObject(window);
}

void ScriptReporter::deliver(const Report& r, NPP npp, NPObject* window) {
    const int instance = instance_.load();
    NPVariant function;
    VOID_TO_NPVARIANT(function);
    bool found = false;
    for (int i = 0; i < kLookupTries && !found; ++i) {
        PLUGIN_LOG("0000--%d\n", instance);
        NPIdentifier id = browser::stringIdentifier(r.function.c_str());
        if (window && browser::getProperty(npp, window, id, &function)) {
            found = NPVARIANT_IS_OBJECT(function);
            if (!found) browser::releaseVariantValue(&function);
        }
        // No pause between the reads: the page cannot define the function while the main
        // thread, which runs it, waits here.
        if (!found) VOID_TO_NPVARIANT(function);
    }
    if (!found) {
        PLUGIN_LOG("0001--%d\n", instance);
        return;
    }
    std::vector<NPVariant> args(r.values.size());
    for (size_t i = 0; i < r.values.size(); ++i) {
        const ScriptValue& v = r.values[i];
        if (v.isText) {
            STRINGN_TO_NPVARIANT(v.text.data(), v.text.size(), args[i]);
        } else {
            INT32_TO_NPVARIANT(v.number, args[i]);
        }
    }
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    if (browser::invokeDefault(npp, NPVARIANT_TO_OBJECT(function), args.data(), static_cast<uint32_t>(args.size()),
                               &result)) {
        if (NPVARIANT_IS_INT32(result) && NPVARIANT_TO_INT32(result) == 4) PLUGIN_LOG("0002");
        browser::releaseVariantValue(&result);
    }
    browser::releaseVariantValue(&function);
}

}  // namespace plugin
}  // namespace kestrova
