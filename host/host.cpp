// The host: loading the library, instances with their windows, layers, events and scriptable
// objects, the page's run loop, and the orderly end.
#include "internal.h"

#include <kp/main_thread.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kestrova {
namespace host {

namespace {

// Tokens start at 1 and are unique across the process; registerInstance pairs each NPP with its
// token.
std::atomic<uint64_t> g_nextToken{1};

const char* errorName(NPError e) {
    switch (e) {
    case NPERR_GENERIC_ERROR: return "generic error";
    case NPERR_INVALID_INSTANCE_ERROR: return "invalid instance";
    case NPERR_INVALID_FUNCTABLE_ERROR: return "invalid function table";
    case NPERR_MODULE_LOAD_FAILED_ERROR: return "module load failed";
    case NPERR_OUT_OF_MEMORY_ERROR: return "out of memory";
    case NPERR_INVALID_PLUGIN_ERROR: return "invalid plug-in";
    case NPERR_INVALID_PLUGIN_DIR_ERROR: return "invalid plug-in folder";
    case NPERR_INCOMPATIBLE_VERSION_ERROR: return "incompatible version";
    case NPERR_INVALID_PARAM: return "invalid parameter";
    default: return "error";
    }
}

// The message is truncated to fit 160 bytes, e.g. "NPP_New failed with error 1 (generic error)".
std::string npError(const char* call, NPError e) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s failed with error %d (%s)", call, e, errorName(e));
    return buf;
}

constexpr int kGap = 10;  // points between instances on the page

}  // namespace

// Matches by the address of the embedded npp member; destroyed instances never match, so a stale
// NPP resolves to null.
Instance* Host::Impl::instanceOf(NPP npp) {
    if (!npp) return nullptr;
    for (auto& i : instances)
        if (&i->npp == npp && !i->destroyed) return i.get();
    return nullptr;
}

// The formatted text is passed through "%s", so any % signs in it are not read as format
// directives again.
void Host::Impl::diag(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    diagnostic("%s", buf);
}

// Without a pageLog callback, each line goes to stdout with a newline and is flushed at once.
void Host::Impl::pageLog(const std::string& line) {
    if (opt.pageLog) {
        opt.pageLog(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// Lays live instances out left to right, top-aligned, with a gap only between them. Container
// frames are flipped to bottom-up. Widths 100 and 200 with heights 50 and 80 give x=0 and x=110, a
// 310x80 page, and a first container at y=80-0-50=30.
void Host::Impl::layout() {
    int w = 0, h = 0;
    for (auto& i : instances) {
        if (i->destroyed) continue;
        if (w) w += kGap;
        i->x = w;
        i->y = 0;
        w += i->width;
        h = std::max(h, i->height);
    }
    page->setFrame(kp::Rect(0, 0, w, h));
    for (auto& i : instances) {
        if (i->destroyed || !i->container) continue;
        i->container->setFrame(kp::Rect(i->x, h - i->y - i->height, i->width, i->height));
        if (i->layer) i->layer->setFrame(kp::Rect(0, 0, i->width, i->height));
    }
}

// Only one host may exist. The registries are reset and attached and the browser table is filled
// before any plug-in can load. A script-engine failure is recorded in failed rather than thrown,
// so runScript and runPage report it.
Host::Host(Options options) : impl_(new Impl) {
    KP_ASSERT_MAIN_THREAD("kestrova::host::Host");
    if (g_host) {
        std::fprintf(stderr, "kestrova-host: only one host may exist at a time\n");
        std::abort();
    }
    impl_->self = this;
    impl_->opt = std::move(options);
    resetRegistries();
    attachHost(impl_.get());
    fillBrowserFuncs(&impl_->browser);
    impl_->page = kp::Layer::make();
    impl_->page->setBackgroundColor(kp::Color::rgb(1, 1, 1));
    Impl* h = impl_.get();
    // The queues are guarded by panelLock. Every request is recorded; with no queued answer, a
    // default PanelAnswer is returned, which the message calls a cancel.
    kp::setPanelHandler([h](const kp::PanelRequest& r) {
        kp::PanelAnswer a;
        bool answered = false;
        {
            std::lock_guard<std::mutex> g(h->panelLock);
            h->panelRequests.push_back(r);
            if (!h->panelAnswers.empty()) {
                a = h->panelAnswers.front();
                h->panelAnswers.pop_front();
                answered = true;
            }
        }
        if (!answered)
            h->diag("kestrova-host: %s panel was shown with no answer queued (host.answerPanel): cancelled",
                    r.kind == kp::PanelRequest::Open ? "an open" : "a save");
        return a;
    });
    displayStart(h);
    if (!scriptStart(h)) {
        h->failed = true;
        h->error = "the script engine could not start";
        h->diag("kestrova-host: %s", h->error.c_str());
    }
}

Host::~Host() { shutdown(); }

bool Host::load(const std::string& path) {
    Impl& h = *impl_;
    if (h.library || h.initialized) {
        h.error = "a plug-in is already loaded";
        return false;
    }
    // dlerror() clears any stale error, so the message below belongs to this dlopen. RTLD_NOW
    // makes unresolved symbols fail here rather than later.
    dlerror();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) {
        const char* e = dlerror();
        h.error = "cannot load the plug-in " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    auto getEntry = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(lib, "NP_GetEntryPoints"));
    auto init = reinterpret_cast<NP_InitializeFunc>(dlsym(lib, "NP_Initialize"));
    auto shut = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib, "NP_Shutdown"));
    if (!getEntry || !init || !shut) {
        std::string missing;
        if (!getEntry) missing += " NP_GetEntryPoints";
        if (!init) missing += " NP_Initialize";
        if (!shut) missing += " NP_Shutdown";
        h.error = path + " is not a browser plug-in: it does not export" + missing;
        dlclose(lib);
        return false;
    }
    // On every failure path the library is closed and h.library stays null.
    if (!start(path, getEntry, init, shut)) {
        dlclose(lib);
        return false;
    }
    h.library = lib;
    return true;
}

// The entry points are already in the process; library stays null, so shutdown never calls
// dlclose, while initialized still blocks a second load.
bool Host::loadLinked(NP_GetEntryPointsFunc getEntry, NP_InitializeFunc init, NP_ShutdownFunc shut) {
    Impl& h = *impl_;
    if (h.library || h.initialized) {
        h.error = "a plug-in is already loaded";
        return false;
    }
    if (!getEntry || !init || !shut) {
        h.error = "the linked plug-in lacks an entry point";
        return false;
    }
    return start("(linked)", getEntry, init, shut);
}

bool Host::start(const std::string& path, NP_GetEntryPointsFunc getEntry, NP_InitializeFunc init,
                 NP_ShutdownFunc shut) {
    Impl& h = *impl_;
    std::memset(&h.plugin, 0, sizeof h.plugin);
    // pluginFuncsSize lets the caller offer a smaller table; the version packs major<<8|minor.
    h.plugin.size = h.opt.pluginFuncsSize ? h.opt.pluginFuncsSize : static_cast<uint16_t>(sizeof(NPPluginFuncs));
    h.plugin.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    NPError e = getEntry(&h.plugin);
    if (e != NPERR_NO_ERROR) {
        h.error = "the plug-in " + path + " refused its function table: " + npError("NP_GetEntryPoints", e);
        return false;
    }
    std::string empty;
    if (!h.plugin.newp) empty += " NPP_New";
    if (!h.plugin.destroy) empty += " NPP_Destroy";
    if (!h.plugin.setwindow) empty += " NPP_SetWindow";
    if (!h.plugin.getvalue) empty += " NPP_GetValue";
    // The required entries are checked before NP_Initialize, so a rejected plug-in is never
    // initialized and never gets NP_Shutdown.
    if (!empty.empty()) {
        h.error = "the plug-in " + path + " left required entries empty:" + empty;
        return false;
    }
    e = init(&h.browser);
    if (e != NPERR_NO_ERROR) {
        h.error = "the plug-in " + path + " did not start: " + npError("NP_Initialize", e);
        return false;
    }
    // shutdownFn is set only after a successful NP_Initialize, so shutdown calls NP_Shutdown only
    // in that case.
    h.shutdownFn = shut;
    h.initialized = true;
    return true;
}

const std::string& Host::lastError() const { return impl_->error; }

int Host::createInstance(const EmbedAttributes& attributes, int width, int height) {
    Impl& h = *impl_;
    if (!h.initialized) {
        h.error = "no plug-in is loaded";
        return -1;
    }
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
        h.error = "an instance must be between 1 and 16384 points wide and high";
        return -1;
    }
    auto owned = std::make_unique<Instance>();
    Instance* inst = owned.get();
    // The index is the position in instances. Destroyed instances stay in the vector, so indices
    // remain valid; only a refused NPP_New pops its entry.
    inst->index = static_cast<int>(h.instances.size());
    inst->token = g_nextToken++;
    inst->attributes = attributes;
    inst->width = width;
    inst->height = height;
    for (auto& [n, v] : attributes) {
        inst->names.push_back(n);
        inst->values.push_back(v);
    }
    // argn and argv point into the names and values strings, so both vectors are complete before
    // any pointer is taken; a trailing null ends each list.
    for (size_t i = 0; i < inst->names.size(); ++i) {
        inst->argn.push_back(&inst->names[i][0]);
        inst->argv.push_back(&inst->values[i][0]);
    }
    inst->argn.push_back(nullptr);
    inst->argv.push_back(nullptr);
    // The instance is stored and registered before NPP_New, so browser calls made during NPP_New
    // can resolve it.
    inst->npp.ndata = inst;
    h.instances.push_back(std::move(owned));
    registerInstance(&inst->npp, inst->token);

    // A mutable copy, because newp takes a non-const char*.
    std::string mime = h.opt.mimeType;
    NPError e = h.plugin.newp(&mime[0], &inst->npp, NP_EMBED, static_cast<int16_t>(inst->names.size()),
                              inst->argn.data(), inst->argv.data(), nullptr);
    // Undoes everything: registration, any objects made during NPP_New, and the vector slot, which
    // was the last one.
    if (e != NPERR_NO_ERROR) {
        h.error = "the plug-in refused instance " + std::to_string(inst->index) + ": " + npError("NPP_New", e);
        unregisterInstance(&inst->npp);
        invalidateObjectsOf(&inst->npp);
        h.instances.pop_back();
        return -1;
    }
    for (NPPVariable v : {NPPVpluginNameString, NPPVpluginDescriptionString}) {
        const char* text = nullptr;
        if (h.plugin.getvalue(&inst->npp, v, &text) == NPERR_NO_ERROR && text)
            (v == NPPVpluginNameString ? inst->pluginName : inst->pluginDescription) = text;
    }
    // When the recorded models are not Core Animation and Cocoa, the instance still gets
    // SetWindow, but no layer is fetched and sendEvent refuses it.
    if (inst->drawingModel != NPDrawingModelCoreAnimation || inst->eventModel != NPEventModelCocoa)
        h.diag("kestrova-host: instance %d did not select the Core Animation drawing model and the Cocoa event "
               "model; it gets no layer and no events",
               inst->index);

    // Layout runs first so x and y are set before the NPWindow is filled. clipRect is top, left,
    // bottom, right, and the 16384 cap keeps sizes within uint16.
    h.layout();
    inst->window.window = nullptr;
    inst->window.x = inst->x;
    inst->window.y = inst->y;
    inst->window.width = static_cast<uint32_t>(width);
    inst->window.height = static_cast<uint32_t>(height);
    inst->window.clipRect = NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    inst->window.type = NPWindowTypeDrawable;
    e = h.plugin.setwindow(&inst->npp, &inst->window);
    // A SetWindow failure is only logged; the instance is kept.
    if (e != NPERR_NO_ERROR) h.diag("kestrova-host: instance %d: %s", inst->index, npError("NPP_SetWindow", e).c_str());

    if (inst->drawingModel == NPDrawingModelCoreAnimation) {
        void* value = nullptr;
        if (h.plugin.getvalue(&inst->npp, NPPVpluginCoreAnimationLayer, &value) == NPERR_NO_ERROR && value) {
            kp::Layer* raw = static_cast<kp::Layer*>(value);
            try {
                // shared_from_this throws bad_weak_ptr unless a std::shared_ptr already owns the
                // layer.
                inst->layer = raw->shared_from_this();
            } catch (const std::bad_weak_ptr&) {
                h.diag("kestrova-host: instance %d: its layer is not owned by a std::shared_ptr; it is not shown",
                       inst->index);
            }
        } else {
            h.diag("kestrova-host: instance %d gave no Core Animation layer", inst->index);
        }
        // The first layout skipped this instance for lack of a container, so layout runs again to
        // place it.
        if (inst->layer) {
            inst->container = kp::Layer::make();
            inst->container->setName("instance " + std::to_string(inst->index));
            inst->container->addSublayer(inst->layer);
            h.page->addSublayer(inst->container);
            h.layout();
        }
    }

    NPObject* so = nullptr;
    if (h.plugin.getvalue(&inst->npp, NPPVpluginScriptableNPObject, &so) == NPERR_NO_ERROR && so) {
        // Only objects the object registry knows are accepted, so releaseObject later acts on a
        // registered object.
        if (isLiveObject(so))
            inst->scriptable = so;  // the plug-in retained it for the browser
        else
            h.diag("kestrova-host: instance %d: its scriptable object was not made with NPN_CreateObject; ignored",
                   inst->index);
    }
    scriptAddInstance(&h, inst);
    return inst->index;
}

int Host::instanceCount() const { return static_cast<int>(impl_->instances.size()); }

// Out-of-range indices give a default InstanceInfo; destroyed instances are still reported, and
// the name comes from the first "name" attribute.
InstanceInfo Host::instanceInfo(int index) const {
    InstanceInfo info;
    if (index < 0 || index >= instanceCount()) return info;
    Instance* i = impl_->instances[static_cast<size_t>(index)].get();
    for (auto& [n, v] : i->attributes)
        if (n == "name") {
            info.name = v;
            break;
        }
    info.pluginName = i->pluginName;
    info.pluginDescription = i->pluginDescription;
    info.x = i->x;
    info.y = i->y;
    info.width = i->width;
    info.height = i->height;
    info.drawingModel = i->drawingModel;
    info.eventModel = i->eventModel;
    info.hasLayer = i->layer != nullptr;
    info.hasScriptableObject = i->scriptable != nullptr;
    return info;
}

NPP Host::npp(int index) const {
    if (index < 0 || index >= instanceCount()) return nullptr;
    return &impl_->instances[static_cast<size_t>(index)]->npp;
}

NPObject* Host::scriptableObject(int index) const {
    if (index < 0 || index >= instanceCount()) return nullptr;
    Instance* i = impl_->instances[static_cast<size_t>(index)].get();
    return i->destroyed ? nullptr : i->scriptable;
}

std::shared_ptr<kp::Layer> Host::layer(int index) const {
    if (index < 0 || index >= instanceCount()) return nullptr;
    return impl_->instances[static_cast<size_t>(index)]->layer;
}

// Layout may move every instance, but only this one gets SetWindow; returns true only if the
// plug-in accepts it.
bool Host::resize(int index, int width, int height) {
    Impl& h = *impl_;
    if (index < 0 || index >= instanceCount() || width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return false;
    Instance* i = h.instances[static_cast<size_t>(index)].get();
    if (i->destroyed) return false;
    i->width = width;
    i->height = height;
    h.layout();
    i->window.x = i->x;
    i->window.y = i->y;
    i->window.width = static_cast<uint32_t>(width);
    i->window.height = static_cast<uint32_t>(height);
    i->window.clipRect = NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    return h.plugin.setwindow(&i->npp, &i->window) == NPERR_NO_ERROR;
}

// Returns -1 for a bad index, a null event, no event entry, a destroyed instance or a non-Cocoa
// instance; otherwise returns the plug-in's answer.
int Host::sendEvent(int index, NPCocoaEvent* event) {
    Impl& h = *impl_;
    if (index < 0 || index >= instanceCount() || !event || !h.plugin.event) return -1;
    Instance* i = h.instances[static_cast<size_t>(index)].get();
    if (i->destroyed || i->eventModel != NPEventModelCocoa) return -1;
    return h.plugin.event(&i->npp, event);
}

int Host::sendMouse(int index, NPCocoaEventType type, double x, double y, int clickCount, double deltaX,
                    double deltaY, int button, uint32_t modifiers) {
    NPCocoaEvent ev;
    // Zeroing leaves every field not set here at 0.
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.version = 0;
    ev.data.mouse.modifierFlags = modifiers;
    ev.data.mouse.pluginX = x;
    ev.data.mouse.pluginY = y;
    ev.data.mouse.buttonNumber = button;
    ev.data.mouse.clickCount = clickCount;
    ev.data.mouse.deltaX = deltaX;
    ev.data.mouse.deltaY = deltaY;
    return sendEvent(index, &ev);
}

kp::Image Host::screenshot(int index) {
    Impl& h = *impl_;
    // A negative index composites the whole page; an instance without a container yields an empty
    // image.
    if (index < 0) return kp::composite(h.page);
    if (index >= instanceCount()) return kp::Image();
    Instance* i = h.instances[static_cast<size_t>(index)].get();
    if (!i->container) return kp::Image();
    return kp::composite(i->container);
}

bool Host::runScript(const std::string& source, const std::string& fileName) {
    Impl& h = *impl_;
    if (h.failed) return false;
    // failed is checked again because the script can set it while running.
    return scriptRun(&h, source, fileName) && !h.failed;
}

bool Host::eval(const std::string& source, std::string* result) { return scriptEval(impl_.get(), source, result); }

// Returns on the first of: exit request, failure, timeout or idle. Idle means no host timers, no
// pending run-loop work and no keepAlive. Work runs in 100 ms slices, so a timeout greater than 0
// is checked at least that often and may be overrun by up to one slice.
int Host::runPage(double timeoutSeconds) {
    Impl& h = *impl_;
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    auto idle = [&h] { return h.timers.empty() && kp::RunLoop::main().pendingCount() == 0 && !h.keepAlive; };
    for (;;) {
        if (h.exitRequested) return h.exitCode;
        if (h.failed) return kExitScriptError;
        if (timeoutSeconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= timeoutSeconds) {
            h.diag("kestrova-host: the page did not finish within %g s", timeoutSeconds);
            return kExitTimeout;
        }
        if (idle()) return kExitOk;
        kp::RunLoop::main().runUntil([&] { return h.exitRequested || h.failed || idle(); },
                                     std::chrono::milliseconds(100));
    }
}

bool Host::exitRequested() const { return impl_->exitRequested; }
// An explicit exit takes precedence; a failure without one reports a script error.
int Host::exitCode() const { return impl_->failed && !impl_->exitRequested ? kExitScriptError : impl_->exitCode; }

// Runs at most once. The display and timers stop first so nothing calls into the plug-in, then the
// instances are destroyed, the script stops, NP_Shutdown runs and the library is closed; the leak
// report and detach come last.
void Host::shutdown() {
    Impl& h = *impl_;
    if (h.shutDown) return;
    h.shutDown = true;
    displayStop(&h);
    for (auto& [id, t] : h.timers) t->invalidate();
    h.timers.clear();
    for (int i = 0; i < static_cast<int>(h.instances.size()); ++i) destroyInstance(i);
    scriptStop(&h);
    if (h.initialized) {
        NPError e = h.shutdownFn();
        if (e != NPERR_NO_ERROR) h.diag("kestrova-host: %s", npError("NP_Shutdown", e).c_str());
        h.initialized = false;
    }
    if (h.library) {
        dlclose(h.library);  // opened with RTLD_NODELETE: the code stays mapped for anything still queued
        h.library = nullptr;
    }
    Stats s = globalStats();
    if (s.liveObjects > 0) h.diag("kestrova-host: %ld scriptable object(s) were never released", s.liveObjects);
    kp::setPanelHandler(nullptr);
    detachHost(&h);
}

// NPP_Destroy runs first. Saved data is freed with memFree, and the host's retain on the
// scriptable object is released. The index stays taken and layout is not rerun, so other instances
// keep their positions. A second call returns false.
bool Host::destroyInstance(int index) {
    Impl& h = *impl_;
    if (index < 0 || index >= static_cast<int>(h.instances.size())) return false;
    Instance* i = h.instances[static_cast<size_t>(index)].get();
    if (i->destroyed) return false;
    NPSavedData* saved = nullptr;
    h.plugin.destroy(&i->npp, &saved);
    if (saved) {
        memFree(saved->buf);
        memFree(saved);
    }
    i->destroyed = true;
    unregisterInstance(&i->npp);
    invalidateObjectsOf(&i->npp);
    if (i->scriptable) {
        releaseObject(i->scriptable);
        i->scriptable = nullptr;
    }
    if (i->container) i->container->removeFromSuperlayer();
    i->container.reset();
    i->layer.reset();
    return true;
}

Stats Host::stats() const { return globalStats(); }
const NPNetscapeFuncs* Host::browserFuncs() const { return &impl_->browser; }
const NPPluginFuncs* Host::pluginFuncs() const { return &impl_->plugin; }

}  // namespace host
}  // namespace kestrova
