// Where the plug-in's bundle and its files are. The bundle root is the installed plug-in's
// unless KESTROVA_BUNDLE_DIR moves it (tests, a host running from a build tree).
#pragma once

#include <string>

namespace kp {

std::string bundleRoot();  // "/Library/Internet Plug-Ins/Tarvilo.bundle" by default
std::string configFilePath();  // <bundle root>/Contents/config.ini
std::string defaultRecordDirectory();  // "/IPCamRecord"

}  // namespace kp
