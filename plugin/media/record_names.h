// Names of the local recordings: a camera's folder, a file's name by kind and start time, and
// recognising the recorder's own files among whatever else lies in a folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kestrova {
namespace plugin {

// Kinds of alarm recording (m_alarmRecordType); any other value names a plain alarm recording.
enum AlarmRecordType : uint32_t {
    ALARM_RECORD_MOTION = 0,
    ALARM_RECORD_SOUND = 1,
    ALARM_RECORD_IO = 2,
    ALARM_RECORD_TEMPERATURE = 3,
    ALARM_RECORD_HUMIDITY = 4,
};

// A camera's record folder: root, '/', address. The address is the page's text and becomes one
// folder name, so it is refused (false, *folder untouched) when it could name anything but a
// folder right inside root: empty, ".", "..", or containing '/' or a zero byte. An empty root is
// refused too.
bool RecordFolderForCamera(const std::string& root, const std::string& address, std::string* folder);

// The file-name prefix of a kind: "manual_" when not an alarm recording, else "motion_alarm_",
// "sound_alarm_", "io_alarm_", "temperature_alarm_", "humidity_alarm_" or "alarm_".
const char* RecordFilePrefix(bool alarm, uint32_t alarmType);

// folder + '/' + prefix + YYYYMMDDhhmmss of the local start time, without extension.
std::string RecordFileBase(const std::string& folder, bool alarm, uint32_t alarmType, const std::tm& start);

// The n-th candidate name of a file: base + ".avi" for n 1, else base + "_n.avi".
std::string RecordFileCandidate(const std::string& base, int n);

// A file name (no folder) that the recorder itself makes: a prefix above, fourteen digits, an
// optional counter "_2" to "_1000", ".avi". stamp gets the digits, counter 1 when there is none.
struct RecordFileName {
    std::string stamp;
    int counter = 1;
};
bool ParseRecordFileName(const std::string& name, RecordFileName* out);

}  // namespace plugin
}  // namespace kestrova
