// The page's properties: "Areas", "MotionAreas", "RecordPath", "GetUpdataFilePath".
#include "control/Plugins.h"
#include "media/playCtrl.h"
#include "media/record_dir.h"
#include "script/args.h"
#include "script/config.h"
#include "control/text.h"
#include "script/object.h"
#include "view/PlayView.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrova {
namespace plugin {
namespace script {

namespace {

// The record directory as the page reads it: at most 254 characters of the first line.
constexpr size_t kRecordPathReadMax = 254;
// A record directory must leave room for "/test.ts" and its zero in 128 bytes.
constexpr size_t kRecordPathMax = 128 - 9;
// Texts the page writes into the editors.
constexpr size_t kAreasTextMax = 4096;
// What the camera's CGI leaves out keeps this value (every byte 1).
constexpr int kUnset = 16843009;
constexpr int kUnits = 10000;

std::shared_ptr<PlayView> viewOf(Plugins& c) {
    auto p = c.mPlayCtrl();
    return p ? p->mlayer() : nullptr;
}

bool getRecordPath(Plugins&, std::string* out) {
    *out = utf8Prefix(config::recordDirectory(), kRecordPathReadMax);
    return true;
}

// The directory is made, proved writable with a probe file, then stored; any failure leaves the
// configuration as it was and tells the page (216).
void setRecordPath(Plugins& c, const NPVariant& value) {
    std::string path;
    bool ok = args::toText(value, kRecordPathMax, &path) && !path.empty() && CreateRecordDir(path);
    if (ok) {
        // A probe file of a name nobody else has: a user's own file is never touched.
        std::string probe = path + "/test.ts.XXXXXX";
        int fd = ::mkstemp(&probe[0]);
        ok = fd >= 0;
        if (ok) {
            ::close(fd);
            ::unlink(probe.c_str());
        }
    }
    if (ok) ok = config::setRecordDirectory(path);
    if (!ok) c.recordPathBad();
}

int toUnits(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::max(0.0, std::min(static_cast<double>(kUnits), v)));
}

// The alarm rectangles as the camera's CGI wants them: corners in ten-thousandths, y downward.
bool getAreas(Plugins& c, std::string* out) {
    out->clear();
    auto view = viewOf(c);
    if (!view) return true;
    kp::Rect r[PlayView::kAreaCount];
    const int n = std::min(view->GetAreas(r), PlayView::kAreaCount);
    for (int i = 0; i < n; ++i) {
        int x = toUnits(r[i].origin.x), y = toUnits(r[i].origin.y);
        int w = toUnits(r[i].size.width), h = toUnits(r[i].size.height);
        if (w != 0 && h != 0) y = kUnits - (y + h);
        char part[160];
        std::snprintf(part, sizeof part, "&x1_%d=%d&y1_%d=%d&x2_%d=%d&y2_%d=%d", i, x, i, y, i, w + x, i, h + y);
        *out += part;
    }
    return true;
}

void setAreas(Plugins& c, const NPVariant& value) {
    auto view = viewOf(c);
    std::string text;
    if (!view || !NPVARIANT_IS_STRING(value) || !args::toText(value, kAreasTextMax, &text)) return;
    int v[1 + 16];
    std::fill(std::begin(v), std::end(v), kUnset);
    // A text that is not the camera's answer at all changes nothing.
    const int read = std::sscanf(text.c_str(),
                "<cgi_result><result>%d</result>"
                "<x1_0>%d</x1_0><y1_0>%d</y1_0><x2_0>%d</x2_0><y2_0>%d</y2_0>"
                "<x1_1>%d</x1_1><y1_1>%d</y1_1><x2_1>%d</x2_1><y2_1>%d</y2_1>"
                "<x1_2>%d</x1_2><y1_2>%d</y1_2><x2_2>%d</x2_2><y2_2>%d</y2_2>"
                "<x1_3>%d</x1_3><y1_3>%d</y1_3><x2_3>%d</x2_3><y2_3>%d</y2_3></cgi_result>",
                &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                &v[13], &v[14], &v[15], &v[16]);
    if (read < 1) return;
    kp::Rect r[PlayView::kAreaCount];
    for (int i = 0; i < PlayView::kAreaCount; ++i) {
        // Corners the text leaves out or puts off the picture are kept on it.
        const int x1 = std::clamp(v[1 + 4 * i], 0, kUnits), y1 = std::clamp(v[2 + 4 * i], 0, kUnits);
        const int x2 = std::clamp(v[3 + 4 * i], 0, kUnits), y2 = std::clamp(v[4 + 4 * i], 0, kUnits);
        // Corners given the other way round still make the same rectangle on the picture.
        const int w = std::abs(x2 - x1), h = std::abs(y2 - y1);
        r[i] = kp::Rect(std::min(x1, x2), kUnits - h - std::min(y1, y2), w, h);
    }
    view->SetAreas(r, PlayView::kAreaCount);
}

bool getMotionAreas(Plugins& c, std::string* out) {
    out->clear();
    auto view = viewOf(c);
    if (!view) return true;
    int16_t words[PlayView::kMaxGridRows] = {};
    view->GetMotion(words);
    const int rows = std::min(view->GetMotionRow(), PlayView::kMaxGridRows);
    for (int i = 0; i < rows; ++i) {
        char part[32];
        std::snprintf(part, sizeof part, "&area%d=%d", i, words[i]);
        *out += part;
    }
    return true;
}

void setMotionAreas(Plugins& c, const NPVariant& value) {
    auto view = viewOf(c);
    std::string text;
    if (!view || !NPVARIANT_IS_STRING(value) || !args::toText(value, kAreasTextMax, &text)) return;
    int16_t w[PlayView::kMaxGridRows] = {};
    const int read = std::sscanf(text.c_str(), "%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd,%hd", &w[0],
                &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7], &w[8], &w[9], &w[10], &w[11], &w[12], &w[13], &w[14],
                &w[15], &w[16], &w[17], &w[18], &w[19]);
    if (read < 1) return;
    view->SetMotion(w);
}

bool getUpdataFilePath(Plugins& c, std::string* out) {
    std::optional<std::string> path = c.GetUpdataPath();
    if (!path) return false;
    *out = *path;
    return true;
}

void setNothing(Plugins&, const NPVariant&) {}

const Property kProperties[] = {
    {"Areas", getAreas, setAreas},
    {"MotionAreas", getMotionAreas, setMotionAreas},
    {"RecordPath", getRecordPath, setRecordPath},
    {"GetUpdataFilePath", getUpdataFilePath, setNothing},
};

}  // namespace

const Property* properties(size_t* count) {
    *count = sizeof kProperties / sizeof kProperties[0];
    return kProperties;
}

}  // namespace script
}  // namespace plugin
}  // namespace kestrova
