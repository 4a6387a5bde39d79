/*
 * Reads and writes the record directory, kept as the first line of the configuration file. Writing
 * goes to a file beside it, then fsync and rename, so a reader sees either the whole old content
 * or the whole new one.
 */
#include "script/config.h"

#include "media/record_dir.h"

#include <kp/paths.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace kestrova {
namespace plugin {
namespace config {

std::string recordDirectory() {
    std::ifstream in(kp::configFilePath(), std::ios::binary);
    std::string line;
    if (in) std::getline(in, line);
    // A trailing carriage return, left by a file with CRLF line ends, is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.empty() ? kp::defaultRecordDirectory() : line;
}

bool setRecordDirectory(const std::string& path) {
    const std::string file = kp::configFilePath();
    const size_t slash = file.rfind('/');
    // The configuration file's folder is made first; slash > 0 skips a path whose only slash is
    // the root's.
    if (slash != std::string::npos && slash > 0 && !CreateRecordDir(file.substr(0, slash))) return false;
    const std::string tmp = file + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < path.size()) {
        ssize_t n = ::write(fd, path.data() + done, path.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == path.size() && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always closed before the result
    // is decided.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace config
}  // namespace plugin
}  // namespace kestrova
