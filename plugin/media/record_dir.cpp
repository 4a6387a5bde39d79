/*
 * Creates a directory path one level at a time, like mkdir -p, treating a level that already
 * exists as a folder as success.
 */
#include "media/record_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace kestrova {
namespace plugin {

namespace {
bool isDirectory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool CreateRecordDir(const std::string& path) {
    if (path.empty()) return false;
    std::string p = path;
    if (p.back() != '/') p += '/';
    // Starting at 1 skips the leading slash of an absolute path, so the root itself is never
    // passed to mkdir.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (part.back() == '/') continue;  // "a//b"
        // EEXIST alone is not success: a file of that name must fail, so the existing entry is
        // checked to be a folder.
        if (::mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(part))) return false;
    }
    return true;
}

}  // namespace plugin
}  // namespace kestrova
