// The plug-in's one stored setting: the local record directory, the first line of the
// configuration file in the bundle (kp::configFilePath()).
#pragma once

#include <string>

namespace kestrova {
namespace plugin {
namespace config {

// The first line of the configuration file; the default record directory ("/IPCamRecord") when
// the file is missing, unreadable or its first line is empty.
std::string recordDirectory();
// Replaces the configuration file with the path's bytes (no line end). The file is written beside
// and renamed over the old one, so a failure leaves the old file as it was. Returns false on any
// failure.
bool setRecordDirectory(const std::string& path);

}  // namespace config
}  // namespace plugin
}  // namespace kestrova
