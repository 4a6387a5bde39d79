/* A shared library that is no browser plug-in: it exports none of the entry points. It also
 * shows that the browser-interface header compiles as plain C. */
#include <kestrova/npapi.h>

int kestrova_not_a_plugin(void) {
    NPVariant v;
    NPClass c = {NP_CLASS_STRUCT_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    NPCocoaEvent e;
    e.type = NPCocoaEventScrollWheel;
    e.data.mouse.deltaY = 1.0;
    STRINGZ_TO_NPVARIANT("x", v);
    return (int)v.value.stringValue.UTF8Length + (int)c.structVersion + (int)e.data.mouse.deltaY;
}
