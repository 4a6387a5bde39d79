// The page's properties: "Areas", "MotionAreas", "RecordPath", "GetUpdataFilePath".
#include "control/Plugins.h"
#include "media/record_dir.h"
#include "script/args.h"
#include "script/config.h"
#include "script/object.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrova {
namespace plugin {
namespace script {

namespace {

// The record directory as the page reads it: at most 254 characters of the first line.
constexpr size_t kRecordPathReadMax = 254;
// A record directory must leave room for "/test.ts" and its zero in 128 bytes.
constexpr size_t kRecordPathMax = 128 - 9;

bool getRecordPath(Plugins&, std::string* out) {
    *out = config::recordDirectory();
    if (out->size() > kRecordPathReadMax) out->resize(kRecordPathReadMax);
    return true;
}

// The directory is made, proved writable with a probe file, then stored; any failure leaves the
// configuration as it was and tells the page (216).
void setRecordPath(Plugins& c, const NPVariant& value) {
    std::string path;
    bool ok = args::toText(value, kRecordPathMax, &path) && !path.empty() && CreateRecordDir(path);
    if (ok) {
        const std::string probe = path + "/test.ts";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = fd >= 0;
        if (ok) {
            ::close(fd);
            ::unlink(probe.c_str());
        }
    }
    if (ok) ok = config::setRecordDirectory(path);
    if (!ok) c.recordPathBad();
}

bool getEmpty(Plugins&, std::string* out) {
    out->clear();
    return true;
}

void setNothing(Plugins&, const NPVariant&) {}

bool getRefused(Plugins&, std::string*) { return false; }

const Property kProperties[] = {
    {"Areas", getEmpty, setNothing},
    {"MotionAreas", getEmpty, setNothing},
    {"RecordPath", getRecordPath, setRecordPath},
    {"GetUpdataFilePath", getRefused, setNothing},
};

}  // namespace

const Property* properties(size_t* count) {
    *count = sizeof kProperties / sizeof kProperties[0];
    return kProperties;
}

}  // namespace script
}  // namespace plugin
}  // namespace kestrova
