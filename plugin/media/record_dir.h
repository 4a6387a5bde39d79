// Folders of the record directory.
#pragma once

#include <string>

namespace kestrova {
namespace plugin {

// Creates every missing folder of the path (mode 0777 under the process's umask). A folder that
// exists already is success; a path of which a part exists but is not a folder is failure.
bool CreateRecordDir(const std::string& path);

}  // namespace plugin
}  // namespace kestrova
