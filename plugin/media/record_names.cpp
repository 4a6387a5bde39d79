/*
 * Builds and recognises the names of recording files. RecordFolderForCamera gives a camera's
 * folder, and RecordFileBase adds a kind prefix and a fourteen-digit start stamp.
 * RecordFileCandidate appends a counter and ".avi", and ParseRecordFileName reads such a name back
 * using the same prefix table.
 */
#include "media/record_names.h"

#include <cstdio>
#include <cstring>

namespace kestrova {
namespace plugin {

namespace {

// Index 0 is the manual prefix, 1 to 5 follow AlarmRecordType offset by one, and 6 is the plain
// alarm prefix used for every other type.
const char* const kPrefixes[] = {
    "manual_", "motion_alarm_", "sound_alarm_", "io_alarm_", "temperature_alarm_", "humidity_alarm_", "alarm_",
};

bool allDigits(const std::string& s, size_t from, size_t count) {
    // The range is checked first, so a name too short for the digits fails instead of being read
    // past its end.
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

bool RecordFolderForCamera(const std::string& root, const std::string& address, std::string* folder) {
    if (root.empty() || address.empty() || address == "." || address == "..") return false;
    if (address.find('/') != std::string::npos || address.find('\0') != std::string::npos) return false;
    if (root.find('\0') != std::string::npos) return false;
    *folder = root + "/" + address;
    return true;
}

const char* RecordFilePrefix(bool alarm, uint32_t alarmType) {
    if (!alarm) return kPrefixes[0];
    // Example: alarmType 2 picks kPrefixes[3], "io_alarm_"; alarmType 7 is above
    // ALARM_RECORD_HUMIDITY and falls to "alarm_".
    return alarmType <= ALARM_RECORD_HUMIDITY ? kPrefixes[1 + alarmType] : kPrefixes[6];
}

std::string RecordFileBase(const std::string& folder, bool alarm, uint32_t alarmType, const std::tm& t) {
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; each later field is
    // zero-padded to two digits.
    std::snprintf(stamp, sizeof stamp, "%4d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return folder + "/" + RecordFilePrefix(alarm, alarmType) + stamp;
}

std::string RecordFileCandidate(const std::string& base, int n) {
    // Any n of 1 or less gives the plain name, so counters in names start at 2, which is what
    // ParseRecordFileName accepts.
    return n <= 1 ? base + ".avi" : base + "_" + std::to_string(n) + ".avi";
}

bool ParseRecordFileName(const std::string& name, RecordFileName* out) {
    size_t at = std::string::npos;
    for (const char* p : kPrefixes) {
        size_t n = std::strlen(p);
        if (name.compare(0, n, p) == 0) {
            at = n;
            break;
        }
    }
    if (at == std::string::npos || !allDigits(name, at, 14)) return false;
    RecordFileName r;
    r.stamp = name.substr(at, 14);
    size_t pos = at + 14;
    if (pos < name.size() && name[pos] == '_') {
        size_t digits = 0;
        while (pos + 1 + digits < name.size() && digits < 5 && allDigits(name, pos + 1 + digits, 1)) ++digits;
        // A leading zero is refused so each counter has one spelling: "_02" fails while "_2"
        // passes.
        if (digits == 0 || name[pos + 1] == '0') return false;
        r.counter = std::stoi(name.substr(pos + 1, digits));
        if (r.counter < 2 || r.counter > 1000) return false;
        pos += 1 + digits;
    }
    // The rest of the name from pos must equal ".avi" exactly, so nothing may follow the
    // extension.
    if (name.compare(pos, std::string::npos, ".avi") != 0) return false;
    if (out) *out = r;
    return true;
}

}  // namespace plugin
}  // namespace kestrova
