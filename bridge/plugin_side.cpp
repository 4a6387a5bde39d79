#include "plugin_side.h"

#include "names.h"
#include "tap.h"

#include <kp/audio.h>
#include <kp/compositor.h>
#include <kp/main_thread.h>
#include <kp/run_loop.h>
#include <kp/ui.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace kestrova {
namespace bridge {

namespace {

constexpr double kRefreshInterval = 0.25;  // seconds between looks for changes that are not pictures
constexpr size_t kMaxQueuedReports = 10000;  // reports kept for a page whose WebSocket is not open yet
constexpr size_t kMaxArgs = 64;
constexpr int kMaxSide = 8192;
constexpr double kForgetMs = 3000;  // pictures a page has not acknowledged for this long count as lost

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void putU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putF64(std::string* out, double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 32-bit FNV-1a over every 7th byte: enough to tell a changed picture from the last one sent.
uint32_t sketch(const std::vector<uint8_t>& bytes) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < bytes.size(); i += 7) h = (h ^ bytes[i]) * 16777619u;
    return h ^ static_cast<uint32_t>(bytes.size());
}

Json errorAnswer(const std::string& why) {
    Json a = Json::makeObject();
    a.set("ok", Json::makeBool(false));
    a.set("error", Json::makeString(why));
    return a;
}

}  // namespace

// True when an Annex B access unit holds an IDR slice or a sequence parameter set.
bool isKeyUnit(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            int type = p[i + 3] & 0x1F;
            if (type == 5 || type == 7) return true;
            i += 2;
        }
    }
    return false;
}

// The instance's compressed pictures on their way to its page, on the session's thread. The page
// says which it has drawn; while it is behind, pictures are dropped up to the next key frame.
class VideoTap : public TapSink {
public:
    explicit VideoTap(int limit) : limit_(limit) {}

    void picture(const uint8_t* data, size_t size, int width, int height) override {
        std::lock_guard<std::mutex> g(lock_);
        if (!link_ || !pageDecodes_ || paused_) return;
        lastPicture_ = nowMs();
        bool key = isKeyUnit(data, size);
        if (needKey_ && !key) return;
        if (static_cast<int>(seq_ - drawn_) >= limit_) {
            needKey_ = true;
            // A page that says nothing for long has lost what it was sent: start again.
            if (lastPicture_ - lastAck_ > kForgetMs) drawn_ = seq_;
            return;
        }
        needKey_ = false;
        std::string msg;
        msg.reserve(48 + size);
        msg.push_back(3);
        msg.push_back(key ? 1 : 0);
        msg.append(2, '\0');
        putU32(&msg, static_cast<uint32_t>(width));
        putU32(&msg, static_cast<uint32_t>(height));
        putU32(&msg, ++seq_);
        putF64(&msg, lastPicture_);
        putF64(&msg, lastPicture_);
        for (float f : zoom_) {
            uint32_t v;
            std::memcpy(&v, &f, sizeof v);
            putU32(&msg, v);
        }
        msg.append(reinterpret_cast<const char*>(data), size);
        link_->sendBinary(std::move(msg));
        if (seq_ - drawn_ == 1) lastAck_ = lastPicture_;  // the wait for the page starts now
    }
    void zoom(float left, float right, float top, float bottom) override {
        std::lock_guard<std::mutex> g(lock_);
        zoom_[0] = left;
        zoom_[1] = right;
        zoom_[2] = top;
        zoom_[3] = bottom;
    }

    // Main thread.
    void setLink(std::shared_ptr<PageLink> link) {
        std::lock_guard<std::mutex> g(lock_);
        link_ = std::move(link);
        needKey_ = true;
    }
    void drawn(uint32_t seq) {
        std::lock_guard<std::mutex> g(lock_);
        if (seq <= seq_ && static_cast<int>(seq - drawn_) > 0) drawn_ = seq;
        lastAck_ = nowMs();
    }
    void pageCannotDecode() {
        std::lock_guard<std::mutex> g(lock_);
        pageDecodes_ = false;
    }
    void setPaused(bool on) {
        std::lock_guard<std::mutex> g(lock_);
        if (paused_ && !on) needKey_ = true;
        paused_ = on;
    }
    // Pictures went to the page this way within the last second.
    bool active() {
        std::lock_guard<std::mutex> g(lock_);
        return link_ && pageDecodes_ && !paused_ && nowMs() - lastPicture_ < 1000;
    }

private:
    std::mutex lock_;
    const int limit_;
    std::shared_ptr<PageLink> link_;
    bool pageDecodes_ = true, paused_ = false, needKey_ = true;
    uint32_t seq_ = 0, drawn_ = 0;
    double lastPicture_ = -1e9;
    double lastAck_ = 0;
    float zoom_[4] = {0, 1, 0, 1};
};

// The plug-in's sound device: what it plays goes to the page of the instance that opened the
// output (or the one used last), what it records comes from the page's microphone. Reached from
// the audio queues' threads, the network thread (the microphone) and the main thread.
class PageSound : public kp::audio::HostDevice {
public:
    static constexpr size_t kMicMax = 16000;  // bytes kept from the microphone: one second

    void opened(unsigned queue, bool input) override {
        std::lock_guard<std::mutex> g(lock_);
        owners_[queue] = input ? -1 : (kp::isMainThread() ? active_.load() : -1);
    }
    void closed(unsigned queue) override {
        std::lock_guard<std::mutex> g(lock_);
        owners_.erase(queue);
    }
    void play(unsigned queue, const void* bytes, size_t n) override {
        std::shared_ptr<PageLink> link;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = owners_.find(queue);
            int owner = it != owners_.end() && it->second >= 0 ? it->second : active_.load();
            auto l = links_.find(owner);
            if (l != links_.end()) link = l->second;
        }
        if (!link || n == 0 || n > 65536) return;
        if (link->backlog() > (4u << 20)) return;  // the page is far behind: this sound is lost
        std::string msg;
        msg.reserve(8 + n);
        msg.push_back(4);
        msg.append(3, '\0');
        putU32(&msg, static_cast<uint32_t>(n));
        msg.append(static_cast<const char*>(bytes), n);
        link->sendBinary(std::move(msg));
    }
    void record(unsigned, void* bytes, size_t n) override {
        std::lock_guard<std::mutex> g(lock_);
        size_t k = std::min(n, mic_.size());
        std::copy(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(k), static_cast<uint8_t*>(bytes));
        mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(k));
        std::memset(static_cast<uint8_t*>(bytes) + k, 0, n - k);
    }

    // Any thread: samples from a page's microphone (16-bit, 8 kHz, mono).
    void microphone(const uint8_t* bytes, size_t n) {
        std::lock_guard<std::mutex> g(lock_);
        mic_.insert(mic_.end(), bytes, bytes + (n & ~size_t(1)));
        if (mic_.size() > kMicMax) mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(mic_.size() - kMicMax));
    }
    // Main thread.
    void setLink(int id, std::shared_ptr<PageLink> link) {
        std::lock_guard<std::mutex> g(lock_);
        if (link) links_[id] = std::move(link);
        else links_.erase(id);
    }
    void setActive(int id) { active_ = id; }
    void clearLinks() {
        std::map<int, std::shared_ptr<PageLink>> gone;
        {
            std::lock_guard<std::mutex> g(lock_);
            gone.swap(links_);
        }
    }

private:
    std::mutex lock_;
    std::map<unsigned, int> owners_;  // queue -> instance (-1: the active one)
    std::map<int, std::shared_ptr<PageLink>> links_;
    std::deque<uint8_t> mic_;
    std::atomic<int> active_{-1};
};

// One plug-in element of a page.
struct PluginSide::Instance {
    int id = -1;  // the host's instance index
    NPP npp = nullptr;
    std::shared_ptr<PageLink> link;
    std::vector<std::string> early;  // reports made before the page's WebSocket opened
    uint32_t seq = 0;
    uint32_t drawnSeq = 0;  // the newest picture the page has drawn
    double lastSent = 0;    // when the last picture went (ms)
    uint32_t lastSketch = 0;
    bool dirty = false;             // a picture came while the page was behind
    uint32_t overlaySketch = 0;     // the last overlay sent (video mode)
    bool fullScreen = false;
    bool gone = false;
    std::shared_ptr<VideoTap> video;
    std::vector<const void*> contexts;  // the layers' contexts registered for the video tap
};

// Objects the plug-in sees as the page's window and its two report functions.
struct PageObject : NPObject {
    PluginSide::Impl* side = nullptr;
    int id = -1;
    std::string function;  // empty for the window object
};

struct PluginSide::Impl {
    PluginSettings settings;
    std::unique_ptr<host::Host> host;
    const NPNetscapeFuncs* browser = nullptr;
    std::map<int, std::unique_ptr<Instance>> instances;
    int creating = -1;  // the index the host is giving the instance being made
    // Making pictures (compositing) takes the main thread: at most a third of its time goes to it,
    // for all instances and dialogs together, so that calls and messages are never starved.
    double nextComposite = 0;  // ms
    bool mayComposite() const { return nowMs() >= nextComposite; }
    void composited(double start) { nextComposite = start + 2 * (nowMs() - start); }
    int active = -1;    // the instance the page used last (mouse or call): owner of windows it opens
    std::shared_ptr<kp::Timer> refresh;
    std::shared_ptr<PageSound> sound = std::make_shared<PageSound>();
    std::weak_ptr<kp::Window> fullScreenWindow;
    int fullScreenOwner = -1;
    // The plug-in's other windows (the snapshot), shown by the page as dialogs.
    struct Dialog {
        std::weak_ptr<kp::Window> window;
        int owner = -1;
        uint32_t sketch = 0;
    };
    std::map<int, Dialog> dialogs;
    int nextDialog = 1;
    std::string menuChoice;  // the item the page chose for the next context menu
    std::map<std::string, std::string> downloads;  // name -> path
    int nextDownload = 1;

    Instance* find(int id) {
        auto it = instances.find(id);
        return it == instances.end() || it->second->gone ? nullptr : it->second.get();
    }
    NPObject* windowFor(NPP npp);
    void report(int id, const std::string& function, const NPVariant* args, uint32_t count);
    void drawn(int index);
    void sendPicture(Instance& inst, bool onlyIfChanged);
    void sendOverlay(Instance& inst);
    void watchWindows();
    void registerContexts(Instance& inst);
    void watchDialogs(bool pictures);
    void sendDialogPicture(int id, Dialog& dlg, bool onlyIfChanged);
    int menu(const kp::Menu& m);
    void forget(Instance& inst);
    kp::PanelAnswer panel(const kp::PanelRequest& r);
};

namespace {

NPObject* pageAllocate(NPP, NPClass*) { return new PageObject(); }
void pageDeallocate(NPObject* o) { delete static_cast<PageObject*>(o); }

bool isReportName(NPIdentifier id, const NPNetscapeFuncs* b, std::string* name) {
    if (!b || !b->identifierisstring(id)) return false;
    NPUTF8* n = b->utf8fromidentifier(id);
    if (!n) return false;
    *name = n;
    b->memfree(n);
    return *name == "PluginCallBack" || *name == "PluginCallBackCGI";
}

bool windowHasProperty(NPObject* o, NPIdentifier id) {
    std::string name;
    auto* p = static_cast<PageObject*>(o);
    return p->side && isReportName(id, p->side->browser, &name);
}

NPClass* functionClass();

bool windowGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
    auto* p = static_cast<PageObject*>(o);
    std::string name;
    if (!p->side || !isReportName(id, p->side->browser, &name)) return false;
    PluginSide::Instance* inst = p->side->find(p->id);
    if (!inst) return false;
    NPObject* f = p->side->browser->createobject(inst->npp, functionClass());
    if (!f) return false;
    auto* pf = static_cast<PageObject*>(f);
    pf->side = p->side;
    pf->id = p->id;
    pf->function = name;
    OBJECT_TO_NPVARIANT(f, *result);
    return true;
}

bool windowInvoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* result) {
    auto* p = static_cast<PageObject*>(o);
    std::string name;
    if (!p->side || !isReportName(id, p->side->browser, &name)) return false;
    p->side->report(p->id, name, args, n);
    VOID_TO_NPVARIANT(*result);
    return true;
}

bool windowHasMethod(NPObject* o, NPIdentifier id) { return windowHasProperty(o, id); }

bool functionInvokeDefault(NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
    auto* p = static_cast<PageObject*>(o);
    if (!p->side) return false;
    p->side->report(p->id, p->function, args, n);
    VOID_TO_NPVARIANT(*result);
    return true;
}

NPClass g_windowClass = {NP_CLASS_STRUCT_VERSION, pageAllocate, pageDeallocate, nullptr, windowHasMethod,
                         windowInvoke, nullptr, windowHasProperty, windowGetProperty, nullptr, nullptr,
                         nullptr, nullptr};
NPClass g_functionClass = {NP_CLASS_STRUCT_VERSION, pageAllocate, pageDeallocate, nullptr, nullptr, nullptr,
                           functionInvokeDefault, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
NPClass* functionClass() { return &g_functionClass; }

Json fromVariant(const NPVariant& v) {
    switch (v.type) {
    case NPVariantType_Bool: return Json::makeBool(NPVARIANT_TO_BOOLEAN(v));
    case NPVariantType_Int32: return Json::makeNumber(NPVARIANT_TO_INT32(v));
    case NPVariantType_Double: return Json::makeNumber(NPVARIANT_TO_DOUBLE(v));
    case NPVariantType_String: {
        const NPString& s = NPVARIANT_TO_STRING(v);
        return Json::makeString(s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string());
    }
    default: return Json();
    }
}

// The page's value as a variant pointing into `text` (which must outlive it). False for values a
// plug-in call cannot take (arrays, objects).
bool toVariant(const Json& j, const std::string& text, NPVariant* out) {
    switch (j.type) {
    case Json::Null: NULL_TO_NPVARIANT(*out); return true;
    case Json::Bool: BOOLEAN_TO_NPVARIANT(j.boolean, *out); return true;
    case Json::Number:
        // Whole numbers in range go as int32, as a browser passes them; the rest as doubles.
        if (j.number == std::floor(j.number) && j.number >= INT32_MIN && j.number <= INT32_MAX)
            INT32_TO_NPVARIANT(static_cast<int32_t>(j.number), *out);
        else
            DOUBLE_TO_NPVARIANT(j.number, *out);
        return true;
    case Json::String: STRINGN_TO_NPVARIANT(text.data(), static_cast<uint32_t>(text.size()), *out); return true;
    default: return false;
    }
}

}  // namespace

NPObject* PluginSide::Impl::windowFor(NPP npp) {
    int id = -1;
    for (auto& [k, inst] : instances)
        if (inst->npp == npp) id = k;
    if (id < 0 && creating >= 0) {
        id = creating;
        instances[id]->npp = npp;
    }
    if (id < 0) return nullptr;
    NPObject* w = browser->createobject(npp, &g_windowClass);
    if (!w) return nullptr;
    auto* p = static_cast<PageObject*>(w);
    p->side = this;
    p->id = id;
    return w;  // its one reference goes to the plug-in
}

void PluginSide::Impl::report(int id, const std::string& function, const NPVariant* args, uint32_t count) {
    Instance* inst = find(id);
    if (!inst) return;
    Json a = Json::makeArray();
    for (uint32_t i = 0; i < count; ++i) a.push(fromVariant(args[i]));
    Json m = Json::makeObject();
    m.set("t", Json::makeString("cb"));
    m.set("f", Json::makeString(function));
    m.set("a", std::move(a));
    std::string text = toJson(m);
    if (inst->link) {
        inst->link->sendText(std::move(text));
    } else if (inst->early.size() < kMaxQueuedReports) {
        inst->early.push_back(std::move(text));
    }
}

// Sends what the instance shows now: its layer tree, or its full-screen window.
void PluginSide::Impl::sendPicture(Instance& inst, bool onlyIfChanged) {
    if (!inst.link) return;
    if (!inst.fullScreen && inst.video && inst.video->active()) return;  // the page decodes the video
    double made = nowMs();
    if (static_cast<int>(inst.seq - inst.drawnSeq) >= settings.picturesInFlight && made - inst.lastSent > kForgetMs)
        inst.drawnSeq = inst.seq;  // a page that says nothing for long has lost them
    if (static_cast<int>(inst.seq - inst.drawnSeq) >= settings.picturesInFlight || !mayComposite()) {
        inst.dirty = true;  // the page is behind, or pictures cost too much: the newest follows later
        return;
    }
    kp::Image img;
    uint8_t kind = 1;
    std::shared_ptr<kp::Window> fs = fullScreenWindow.lock();
    if (inst.fullScreen && fs && fs->isVisible()) {
        img = kp::compositeWindow(*fs);
        kind = 2;
    } else {
        img = host->screenshot(inst.id);
    }
    composited(made);
    if (img.width <= 0 || img.height <= 0) return;
    uint32_t s = sketch(img.rgba);
    if (onlyIfChanged && s == inst.lastSketch) return;
    inst.lastSketch = s;
    inst.dirty = false;
    inst.overlaySketch = 0;  // the page drops its overlay with a whole picture
    std::string msg;
    msg.reserve(32 + img.rgba.size());
    msg.push_back(static_cast<char>(kind));
    msg.append(3, '\0');
    putU32(&msg, static_cast<uint32_t>(img.width));
    putU32(&msg, static_cast<uint32_t>(img.height));
    putU32(&msg, ++inst.seq);
    inst.lastSent = made;
    putF64(&msg, made);
    putF64(&msg, nowMs());
    msg.append(reinterpret_cast<const char*>(img.rgba.data()), img.rgba.size());
    inst.link->sendBinary(std::move(msg));
}

// The contexts of the instance's OpenGL layers name it to the video tap.
void PluginSide::Impl::registerContexts(Instance& inst) {
    if (!inst.video) return;
    std::vector<std::shared_ptr<kp::Layer>> todo{host->layer(inst.id)};
    while (!todo.empty()) {
        std::shared_ptr<kp::Layer> l = todo.back();
        todo.pop_back();
        if (!l) continue;
        if (auto* gl = dynamic_cast<kp::GLLayer*>(l.get())) {
            const void* c = gl->context();
            if (c && std::find(inst.contexts.begin(), inst.contexts.end(), c) == inst.contexts.end()) {
                inst.contexts.push_back(c);
                tapRegister(c, inst.video);
            }
        }
        for (auto& sub : l->sublayers()) todo.push_back(sub);
    }
}

void PluginSide::Impl::forget(Instance& inst) {
    for (const void* c : inst.contexts) tapUnregister(c);
    inst.contexts.clear();
    if (inst.video) inst.video->setLink(nullptr);
}

// While the page draws the video itself, what the instance shows besides the picture (its frame,
// the recording dots, the status text) goes as an overlay: the instance's picture where it differs
// from the video layer's own picture, transparent elsewhere.
void PluginSide::Impl::sendOverlay(Instance& inst) {
    double start = nowMs();
    if (!inst.link || !mayComposite()) return;
    std::shared_ptr<kp::Layer> root = host->layer(inst.id);
    std::shared_ptr<kp::Layer> container = root ? root->superlayer() : nullptr;
    if (!container) return;
    // The first OpenGL layer of the instance: the video.
    std::shared_ptr<kp::Layer> video;
    std::vector<std::shared_ptr<kp::Layer>> todo{root};
    while (!todo.empty() && !video) {
        auto l = todo.back();
        todo.pop_back();
        if (dynamic_cast<kp::GLLayer*>(l.get()) && !l->isHidden()) video = l;
        for (auto& sub : l->sublayers()) todo.push_back(sub);
    }
    // The video layer drawn first (the display passes leave it while the page decodes), so that
    // the instance's picture holds the same frame.
    int vx = 0, vy = 0, vw = 0, vh = 0;
    const uint8_t* pic = nullptr;
    if (video) {
        kp::Rect b = video->bounds();
        vw = static_cast<int>(std::lround(b.width()));
        vh = static_cast<int>(std::lround(b.height()));
        bool force = video->takeNeedsDisplay();
        if (vw <= 0 || vh <= 0 || !static_cast<kp::GLLayer*>(video.get())->render(vw, vh, force, &pic)) pic = nullptr;
    }
    kp::Image img = host->screenshot(inst.id);
    composited(start);
    if (img.width <= 0 || img.height <= 0) return;
    if (video) {
        kp::Rect b = video->bounds();
        kp::Point p0 = b.origin, p1{b.origin.x + b.width(), b.origin.y + b.height()};
        for (auto l = video; l && l != container; l = l->superlayer()) {
            p0 = l->convertToSuperlayer(p0);
            p1 = l->convertToSuperlayer(p1);
        }
        vx = static_cast<int>(std::lround(std::min(p0.x, p1.x)));
        vy = img.height - static_cast<int>(std::lround(std::max(p0.y, p1.y)));
    }
    std::vector<uint8_t>& px = img.rgba;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            uint8_t* a = &px[(static_cast<size_t>(y) * img.width + x) * 4];
            a[3] = 255;
            int gx = x - vx, gy = y - vy;
            if (!pic || gx < 0 || gy < 0 || gx >= vw || gy >= vh) continue;
            const uint8_t* g = &pic[(static_cast<size_t>(vh - 1 - gy) * vw + gx) * 4];
            if (std::abs(a[0] - g[0]) <= 6 && std::abs(a[1] - g[1]) <= 6 && std::abs(a[2] - g[2]) <= 6) a[3] = 0;
        }
    uint32_t s = sketch(px);
    if (s == inst.overlaySketch) return;
    inst.overlaySketch = s;
    std::string msg;
    msg.reserve(32 + px.size());
    msg.push_back(7);
    msg.append(3, '\0');
    putU32(&msg, static_cast<uint32_t>(img.width));
    putU32(&msg, static_cast<uint32_t>(img.height));
    putU32(&msg, 0);
    putF64(&msg, start);
    putF64(&msg, nowMs());
    msg.append(reinterpret_cast<const char*>(px.data()), px.size());
    inst.link->sendBinary(std::move(msg));
}

void PluginSide::Impl::drawn(int index) {
    if (index < 0) {
        watchWindows();
        watchDialogs(true);
        if (Instance* inst = find(fullScreenOwner)) sendPicture(*inst, false);
        return;
    }
    if (Instance* inst = find(index)) {
        if (inst->video && inst->contexts.empty()) registerContexts(*inst);
        if (!inst->fullScreen) sendPicture(*inst, false);
    }
}

// A full-screen window of the plug-in becomes the browser's full screen for the instance that
// opened it, and back.
void PluginSide::Impl::watchWindows() {
    kp::Rect screen = kp::Screen::mainFrame();
    std::shared_ptr<kp::Window> fs;
    for (auto& w : kp::Window::visible()) {
        kp::Rect f = w->frame();
        if (f.width() >= screen.width() && f.height() >= screen.height()) fs = w;
    }
    std::shared_ptr<kp::Window> was = fullScreenWindow.lock();
    // The same window still, or none before and none now (a window that went counts as none).
    if (fs == was && (fs || fullScreenOwner < 0)) return;
    if (Instance* old = find(fullScreenOwner)) {
        old->fullScreen = false;
        if (old->video) old->video->setPaused(false);
        if (old->link) old->link->sendText("{\"t\":\"fullscreen\",\"on\":false}");
        sendPicture(*old, false);
    }
    fullScreenWindow = fs;
    fullScreenOwner = -1;
    if (!fs) return;
    Instance* owner = find(active);
    if (!owner) return;
    fullScreenOwner = owner->id;
    owner->fullScreen = true;
    if (owner->video) owner->video->setPaused(true);
    if (owner->link) owner->link->sendText("{\"t\":\"fullscreen\",\"on\":true}");
}

void PluginSide::Impl::sendDialogPicture(int id, Dialog& dlg, bool onlyIfChanged) {
    auto w = dlg.window.lock();
    Instance* inst = find(dlg.owner);
    if (!w || !inst || !inst->link) return;
    double start = nowMs();
    if (onlyIfChanged && !mayComposite()) return;
    kp::Image img = kp::compositeWindow(*w);
    composited(start);
    if (img.width <= 0 || img.height <= 0) return;
    uint32_t s = sketch(img.rgba);
    if (onlyIfChanged && s == dlg.sketch) return;
    dlg.sketch = s;
    std::string msg;
    msg.reserve(32 + img.rgba.size());
    msg.push_back(6);
    msg.append(3, '\0');
    putU32(&msg, static_cast<uint32_t>(img.width));
    putU32(&msg, static_cast<uint32_t>(img.height));
    putU32(&msg, static_cast<uint32_t>(id));
    putF64(&msg, nowMs());
    putF64(&msg, nowMs());
    msg.append(reinterpret_cast<const char*>(img.rgba.data()), img.rgba.size());
    inst->link->sendBinary(std::move(msg));
}

// Windows of the plug-in other than full screen become dialogs of the page that used it last.
void PluginSide::Impl::watchDialogs(bool pictures) {
    kp::Rect screen = kp::Screen::mainFrame();
    std::vector<std::shared_ptr<kp::Window>> shown;
    for (auto& w : kp::Window::visible()) {
        kp::Rect f = w->frame();
        if (f.width() >= screen.width() && f.height() >= screen.height()) continue;
        shown.push_back(w);
    }
    for (auto it = dialogs.begin(); it != dialogs.end();) {
        auto w = it->second.window.lock();
        if (w && w->isVisible() && !w->isClosed()) {
            if (pictures) sendDialogPicture(it->first, it->second, true);
            ++it;
            continue;
        }
        if (Instance* inst = find(it->second.owner); inst && inst->link)
            inst->link->sendText("{\"t\":\"dialog-close\",\"id\":" + std::to_string(it->first) + "}");
        it = dialogs.erase(it);
    }
    for (auto& w : shown) {
        bool known = false;
        for (auto& [id, dlg] : dialogs) known = known || dlg.window.lock() == w;
        if (known) continue;
        Instance* owner = find(active);
        if (!owner)
            for (auto& [id, inst] : instances)
                if (!inst->gone && inst->link) owner = inst.get();
        if (!owner || !owner->link) continue;
        int id = nextDialog++;
        Dialog& dlg = dialogs[id];
        dlg.window = w;
        dlg.owner = owner->id;
        Json m = Json::makeObject();
        m.set("t", Json::makeString("dialog"));
        m.set("id", Json::makeNumber(id));
        m.set("title", Json::makeString(w->title()));
        owner->link->sendText(toJson(m));
        sendDialogPicture(id, dlg, false);
    }
}

// A context menu of the plug-in: the item the page chose, if it is there; else none.
int PluginSide::Impl::menu(const kp::Menu& m) {
    std::string want;
    want.swap(menuChoice);
    const auto& items = m.items();
    for (size_t i = 0; i < items.size(); ++i)
        if (!want.empty() && items[i]->title() == want) return static_cast<int>(i);
    return -1;
}

kp::PanelAnswer PluginSide::Impl::panel(const kp::PanelRequest& r) {
    kp::PanelAnswer a;
    if (r.kind != kp::PanelRequest::Save || settings.downloadDir.empty()) return a;  // open: cancelled
    // A save becomes a download: the file goes to the bridge's folder and the page is told.
    std::string base;
    for (char c : r.nameFieldStringValue)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') base += c;
    if (base.empty() || base[0] == '.') base = "file";
    std::string name = std::to_string(nextDownload++) + "-" + base;
    std::string path = settings.downloadDir + "/" + name;
    a.response = kp::kModalResponseOK;
    a.paths.push_back(path);
    int owner = active;
    // The plug-in writes the file after the panel (maybe later, from its sheet's completion): the
    // page is told once the file is there and has stopped growing (given up after 20 s).
    auto polls = std::make_shared<int>(0);
    auto lastSize = std::make_shared<long long>(-1);
    auto timer = std::make_shared<std::shared_ptr<kp::Timer>>();
    *timer = kp::Timer::schedule(0.1, true, [this, owner, name, path, polls, lastSize, timer] {
        struct stat st {};
        long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        bool ready = size > 0 && size == *lastSize;
        *lastSize = size;
        if (!ready && ++*polls < 200) return;
        (*timer)->invalidate();
        timer->reset();
        if (!ready) return;
        downloads[name] = path;
        if (Instance* inst = find(owner); inst && inst->link) {
            Json m = Json::makeObject();
            m.set("t", Json::makeString("download"));
            m.set("name", Json::makeString(name));
            m.set("url", Json::makeString("/__kestrova/download/" + name));
            inst->link->sendText(toJson(m));
        }
    });
    return a;
}

PluginSide::PluginSide(PluginSettings settings) : impl_(new Impl) {
    KP_ASSERT_MAIN_THREAD("PluginSide");
    Impl* d = impl_.get();
    d->settings = std::move(settings);
    host::Options o;
    o.threadPolicy = host::ThreadPolicy::Refuse;
    o.displayInterval = d->settings.displayInterval;
    o.windowObject = [d](NPP npp) { return d->windowFor(npp); };
    o.instanceDrawn = [d](int index) { d->drawn(index); };
    // While the page decodes an instance's video, drawing its pictures here too would only take
    // the main thread: the overlay draws the video layer when it needs it.
    o.skipOpenGL = [d](int index) {
        Instance* inst = d->find(index);
        return inst && !inst->fullScreen && inst->video && inst->video->active();
    };
    o.pageLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    d->host = std::make_unique<host::Host>(o);
    d->browser = d->host->browserFuncs();
    kp::setPanelHandler([d](const kp::PanelRequest& r) { return d->panel(r); });
    kp::audio::setHostDevice(d->sound);
    kp::setMenuHandler([d](const kp::Menu& m, const kp::View&) { return d->menu(m); });
    d->refresh = kp::Timer::schedule(kRefreshInterval, true, [d] {
        d->watchWindows();
        d->watchDialogs(false);
        for (auto& [id, inst] : d->instances) {
            if (inst->gone) continue;
            d->registerContexts(*inst);
            if (!inst->fullScreen && inst->video && inst->video->active())
                d->sendOverlay(*inst);
            else
                d->sendPicture(*inst, !inst->dirty);
        }
    });
}

PluginSide::~PluginSide() { shutdown(); }

bool PluginSide::load(std::string* error) {
    if (impl_->host->load(impl_->settings.pluginPath)) return true;
    if (error) *error = impl_->host->lastError();
    return false;
}

host::Host* PluginSide::host() { return impl_->host.get(); }

Json PluginSide::create(const Json& request) {
    Impl& d = *impl_;
    if (!d.host) return errorAnswer("the bridge is stopping");
    size_t live = 0;
    for (auto& [id, inst] : d.instances) live += inst->gone ? 0 : 1;
    if (live >= d.settings.maxInstances) return errorAnswer("too many plug-in instances");
    host::EmbedAttributes attrs;
    const Json& list = request["attrs"];
    if (!list.isArray() || list.items.size() > 64) return errorAnswer("attrs must be a list of [name, value]");
    for (const Json& pair : list.items) {
        if (!pair.isArray() || pair.items.size() != 2 || !pair.items[0].isString() || !pair.items[1].isString() ||
            pair.items[0].text.size() > 256 || pair.items[1].text.size() > 4096)
            return errorAnswer("attrs must be a list of [name, value]");
        attrs.emplace_back(pair.items[0].text, pair.items[1].text);
    }
    int w = request["width"].isNumber() ? static_cast<int>(request["width"].number) : 640;
    int h = request["height"].isNumber() ? static_cast<int>(request["height"].number) : 480;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return errorAnswer("bad size");
    int index = d.host->instanceCount();
    auto inst = std::make_unique<Instance>();
    inst->id = index;
    if (d.settings.video) inst->video = std::make_shared<VideoTap>(d.settings.videoInFlight);
    d.instances[index] = std::move(inst);
    d.creating = index;
    int made = d.host->createInstance(attrs, w, h);
    d.creating = -1;
    if (made != index) {
        d.instances.erase(index);
        return errorAnswer(d.host->lastError());
    }
    d.instances[index]->npp = d.host->npp(index);
    Json a = Json::makeObject();
    a.set("ok", Json::makeBool(true));
    a.set("id", Json::makeNumber(index));
    return a;
}

Json PluginSide::call(const Json& request) {
    Impl& d = *impl_;
    if (!request["id"].isNumber()) return errorAnswer("no instance");
    int id = static_cast<int>(request["id"].number);
    Instance* inst = d.find(id);
    NPObject* obj = d.host ? d.host->scriptableObject(id) : nullptr;
    if (!inst || !obj) return errorAnswer("no such plug-in instance");
    const std::string& op = request["op"].text;
    const std::string& name = request["name"].text;
    bool method = op == "invoke";
    if (method ? !isPluginMethod(name) : (op == "get" || op == "set") ? !isPluginProperty(name) : true)
        return errorAnswer("not a name of the plug-in: " + name);
    const Json& args = request["args"];
    if (!args.isNull() && !args.isArray()) return errorAnswer("args must be a list");
    if (args.items.size() > kMaxArgs) return errorAnswer("too many arguments");
    std::vector<NPVariant> vars(args.items.size());
    for (size_t i = 0; i < args.items.size(); ++i)
        if (!toVariant(args.items[i], args.items[i].text, &vars[i]))
            return errorAnswer("argument " + std::to_string(i + 1) + " is not a number, text, boolean or null");
    d.active = id;
    d.sound->setActive(id);
    // Talking takes the page's microphone; the page asks the user for it.
    if (method && (name == "OpenTalk" || name == "CloseTalk") && inst->link)
        inst->link->sendText(std::string("{\"t\":\"mic\",\"on\":") + (name == "OpenTalk" ? "true" : "false") + "}");
    NPIdentifier ident = d.browser->getstringidentifier(name.c_str());
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok;
    if (method) {
        ok = d.browser->invoke(inst->npp, obj, ident, vars.data(), static_cast<uint32_t>(vars.size()), &result);
    } else if (op == "get") {
        ok = d.browser->getproperty(inst->npp, obj, ident, &result);
    } else {
        if (vars.size() != 1) return errorAnswer("a property takes one value");
        ok = d.browser->setproperty(inst->npp, obj, ident, &vars[0]);
    }
    if (!ok) return errorAnswer("the plug-in refused " + name);
    Json a = Json::makeObject();
    a.set("ok", Json::makeBool(true));
    a.set("value", fromVariant(result));
    d.browser->releasevariantvalue(&result);
    return a;
}

bool PluginSide::attach(int id, std::shared_ptr<PageLink> link) {
    Impl& d = *impl_;
    Instance* inst = d.find(id);
    if (!inst || inst->link) return false;
    inst->link = std::move(link);
    if (inst->video) inst->video->setLink(inst->link);
    d.sound->setLink(id, inst->link);
    for (auto& r : inst->early) inst->link->sendText(std::move(r));
    inst->early.clear();
    d.sendPicture(*inst, false);
    return true;
}

void PluginSide::detach(int id, const PageLink* link) {
    Impl& d = *impl_;
    Instance* inst = d.find(id);
    if (!inst || inst->link.get() != link) return;
    d.forget(*inst);
    d.sound->setLink(id, nullptr);
    inst->link.reset();
    inst->gone = true;
    if (d.fullScreenOwner == id) d.fullScreenOwner = -1;
    if (d.host) d.host->destroyInstance(id);
}

void PluginSide::message(int id, const Json& msg) {
    Impl& d = *impl_;
    Instance* inst = d.find(id);
    if (!inst || !d.host) return;
    const std::string& t = msg["t"].text;
    if (t == "size") {
        int w = static_cast<int>(msg["width"].number), h = static_cast<int>(msg["height"].number);
        if (w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide) d.host->resize(id, w, h);
        return;
    }
    if (t == "caps") {
        // The page's browser cannot decode this video: it gets the plug-in's pictures instead.
        if (msg["video"].type == Json::Bool && !msg["video"].boolean && inst->video) inst->video->pageCannotDecode();
        return;
    }
    if (t == "drawn" && msg["video"].type == Json::Bool && msg["video"].boolean) {
        double seq = msg["seq"].number;
        if (inst->video && seq >= 0 && seq < 4294967296.0) inst->video->drawn(static_cast<uint32_t>(seq));
        return;
    }
    if (t == "drawn") {
        // The page drew a picture: room for the newest one if it had to wait.
        double seq = msg["seq"].number;
        if (seq >= 0 && seq <= inst->seq) inst->drawnSeq = std::max(inst->drawnSeq, static_cast<uint32_t>(seq));
        if (inst->dirty) d.sendPicture(*inst, false);
        return;
    }
    if (t == "dialog-menu" || t == "dialog-close") {
        // The page's dialog: an item of the window's context menu, or closing it.
        auto it = d.dialogs.find(static_cast<int>(msg["id"].number));
        auto w = it == d.dialogs.end() ? nullptr : it->second.window.lock();
        if (!w) return;
        if (t == "dialog-close") {
            w->close();
        } else {
            kp::Rect screen = kp::Screen::mainFrame(), f = w->frame();
            double x = f.origin.x - screen.origin.x + f.width() / 2;
            double y = screen.origin.y + screen.height() - (f.origin.y + f.height()) + f.height() / 2;
            // The window offers its menu on a right click (the first one may only install it).
            for (int k = 0; k < 2 && !msg["item"].text.empty(); ++k) {
                d.menuChoice = msg["item"].text;
                d.host->sendScreenMouse(kp::Event::RightMouseDown, x, y);
                d.host->sendScreenMouse(kp::Event::RightMouseUp, x, y);
                if (d.menuChoice.empty()) break;  // a menu took the choice
            }
            d.menuChoice.clear();
        }
        d.watchDialogs(false);
        return;
    }
    if (t == "leave-fullscreen") {
        // The browser left full screen: so does the plug-in, by the double click its window knows.
        d.watchWindows();
        if (!inst->fullScreen) return;
        for (int clicks : {1, 2}) {
            d.host->sendScreenMouse(kp::Event::MouseDown, 10, 10, clicks);
            d.host->sendScreenMouse(kp::Event::MouseUp, 10, 10, clicks);
        }
        d.watchWindows();
        return;
    }
    if (t != "mouse") return;
    d.active = id;
    d.sound->setActive(id);
    const std::string& kind = msg["kind"].text;
    double x = msg["x"].number, y = msg["y"].number;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    int clicks = std::max(1, std::min(3, static_cast<int>(msg["clicks"].number)));
    int button = msg["button"].number == 2 ? 1 : 0;  // the page's right button
    double wheel = msg["deltaY"].number;
    wheel = std::isfinite(wheel) ? std::max(-100.0, std::min(100.0, -wheel)) : 0;
    if (inst->fullScreen) {
        // Full screen: the picture is the window's, at the screen's upper left.
        kp::Event::Type type;
        if (kind == "down") type = button ? kp::Event::RightMouseDown : kp::Event::MouseDown;
        else if (kind == "up") type = button ? kp::Event::RightMouseUp : kp::Event::MouseUp;
        else if (kind == "drag") type = kp::Event::MouseDragged;
        else if (kind == "wheel") type = kp::Event::ScrollWheel;
        else return;
        d.host->sendScreenMouse(type, x, y, clicks, wheel);
    } else {
        NPCocoaEventType type;
        if (kind == "down") type = NPCocoaEventMouseDown;
        else if (kind == "up") type = NPCocoaEventMouseUp;
        else if (kind == "drag") type = NPCocoaEventMouseDragged;
        else if (kind == "wheel") type = NPCocoaEventScrollWheel;
        else if (kind == "move") type = NPCocoaEventMouseMoved;
        else return;
        d.host->sendMouse(id, type, x, y, clicks, 0, kind == "wheel" ? wheel : 0, button);
    }
    // A double click may have opened or closed the full-screen window.
    d.watchWindows();
}

void PluginSide::microphone(const std::string& pcm) { impl_->sound->microphone(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()); }

std::string PluginSide::downloadPath(const std::string& name) const {
    auto it = impl_->downloads.find(name);
    return it == impl_->downloads.end() ? std::string() : it->second;
}

void PluginSide::shutdown() {
    Impl& d = *impl_;
    if (!d.host) return;
    if (d.refresh) d.refresh->invalidate();
    d.refresh.reset();
    kp::audio::setHostDevice(nullptr);
    kp::setMenuHandler(nullptr);
    d.sound->clearLinks();
    for (auto& [id, inst] : d.instances) {
        d.forget(*inst);
        if (inst->link) inst->link->close();
    }
    d.host->shutdown();
    d.instances.clear();
    d.host.reset();
}

}  // namespace bridge
}  // namespace kestrova
