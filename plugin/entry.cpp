// The library's entry points and the instance functions the browser calls (main thread).
#include "entry.h"

#include "control/Plugins.h"
#include "internal.h"
#include "script/browser.h"

#include <kestrova/npapi.h>
#include <kp/log.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>


namespace kestrova {
namespace plugin {
namespace {

constexpr uint16_t kMinPluginFuncsSize = 160;

// The references that keep each instance's controller; pdata holds the bare pointer. Main thread.
std::map<Plugins*, std::shared_ptr<Plugins>>& controllers() {
    static auto* m = new std::map<Plugins*, std::shared_ptr<Plugins>>;
    return *m;
}

Plugins* controllerOf(NPP instance) { return static_cast<Plugins*>(instance->pdata); }

// The plug-in's own diagnostic lines join the process's (the platform's), where the browser
// catches them.
void forwardLog(const char* line, void*) { kp::logLine(line); }

// The attribute read as a decimal integer, as atoi would, but kept inside the int range.
int decimal(const char* text) {
    long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    std::shared_ptr<Plugins> ctrl = Plugins::create();
    if (!ctrl) return NPERR_OUT_OF_MEMORY_ERROR;
    int number = 100;
    for (int16_t i = 0; argn && argv && i < argc; ++i) {
        if (argn[i] && std::strcmp(argn[i], "name") == 0) {
            number = argv[i] ? decimal(argv[i]) : 0;
            break;
        }
    }
    ctrl->setM_iSelf(number);
    instance->pdata = ctrl.get();
    controllers()[ctrl.get()] = ctrl;
    ctrl->setMpNPInstance(instance);
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    Plugins* ctrl = controllerOf(instance);
    if (!ctrl) return NPERR_NO_ERROR;
    ctrl->shut();
    instance->pdata = nullptr;
    controllers().erase(ctrl);
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    Plugins* ctrl = controllerOf(instance);
    if (!window || !ctrl) return NPERR_GENERIC_ERROR;
    ctrl->setWindow(window);
    return NPERR_NO_ERROR;
}

int16_t NPP_HandleEvent(NPP instance, void* event) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    Plugins* ctrl = controllerOf(instance);
    if (!ctrl) return 0;
    return ctrl->handEvent(static_cast<NPCocoaEvent*>(event));
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    Plugins* ctrl = controllerOf(instance);
    if (!ctrl) return NPERR_GENERIC_ERROR;
    if (!value) return NPERR_GENERIC_ERROR;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = "Kestrova";
        break;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "1.0.1";
        break;
    case NPPVpluginScriptableNPObject:
        *static_cast<NPObject**>(value) = ctrl->GetScriptableObject();
        break;
    case NPPVpluginCoreAnimationLayer:
        *static_cast<void**>(value) = ctrl->GetPlayLayer().get();
        break;
    default:
        // Not a value the plug-in has: say so rather than leave the browser reading nothing.
        return NPERR_INVALID_PARAM;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    return NPERR_NO_ERROR;
}

}  // namespace
}  // namespace plugin
}  // namespace kestrova

using namespace kestrova::plugin;

NPError NP_GetEntryPoints(NPPluginFuncs* table) {
    if (!table || table->size < kMinPluginFuncsSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    table->newp = NPP_New;
    table->destroy = NPP_Destroy;
    table->setwindow = NPP_SetWindow;
    table->event = NPP_HandleEvent;
    table->getvalue = NPP_GetValue;
    table->setvalue = NPP_SetValue;
    // The locks exist from the first use for the life of the process.
    gMutex();
    gMutex2();
    if (controllers().empty()) gDisplayCount.store(0);
    return NPERR_NO_ERROR;
}

NPError NP_Initialize(NPNetscapeFuncs* table) {
    browser::setFuncs(table);
    if (!kp::isPlatformLog(reinterpret_cast<const void*>(&vl_set_log_sink))) vl_set_log_sink(forwardLog, nullptr);
    return NPERR_NO_ERROR;
}

NPError NP_Shutdown() {
    if (!kp::isPlatformLog(reinterpret_cast<const void*>(&vl_set_log_sink))) vl_set_log_sink(nullptr, nullptr);
    browser::setFuncs(nullptr);
    return NPERR_NO_ERROR;
}
