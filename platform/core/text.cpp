/*
 * Converts GB18030 text to UTF-8 through iconv, filters pure ASCII, and writes formatted lines to
 * a replaceable sink or to syslog. It also locates the bundle and configuration paths, where an
 * environment variable can replace the default bundle root.
 */
#include <kp/text.h>
#include <kp/ui.h>

#include <iconv.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kp {

std::optional<std::string> gb18030ToUtf8(const char* bytes, size_t length) {
    if (!bytes) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // A GB 18030 character is at most 4 bytes and at most 4 bytes of UTF-8; 2 bytes give at most 3.
    std::vector<char> out(length * 2 + 4);
    char* in = const_cast<char*>(bytes);
    size_t inLeft = length;
    char* o = out.data();
    size_t outLeft = out.size();
    // Success needs iconv to consume every input byte. Invalid input or a full output buffer fails
    // the whole conversion rather than returning a prefix.
    bool ok = iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    // A truncated multibyte sequence at the end is an error too (EINVAL leaves bytes in inLeft).
    if (ok) ok = iconv(cd, nullptr, nullptr, &o, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return std::string(out.data(), static_cast<size_t>(o - out.data()));
}

std::optional<std::string> gb18030ToUtf8(const char* cstring) {
    if (!cstring) return std::nullopt;
    return gb18030ToUtf8(cstring, std::strlen(cstring));
}

// Returns the input unchanged when every byte is below 0x80. Any byte at or above it, which
// includes every byte of a multibyte UTF-8 character, gives nullopt.
std::optional<std::string> utf8ToAscii(const std::string& utf8) {
    for (unsigned char c : utf8)
        if (c >= 0x80) return std::nullopt;
    return utf8;
}

namespace {
std::mutex g_logLock;
std::function<void(const std::string&)> g_logSink;  // guarded by g_logLock
bool g_logOpened = false;  // guarded by g_logLock
}  // namespace

void systemLog(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer lines are cut to 1023 bytes plus the terminator.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_logLock);
    // The sink runs under g_logLock, so a sink that calls systemLog or setSystemLogSink would
    // deadlock.
    if (g_logSink) {
        g_logSink(line);
        return;
    }
    if (!g_logOpened) {
        openlog("kestrova", LOG_PID, LOG_USER);
        g_logOpened = true;
    }
    syslog(LOG_NOTICE, "%s", line);
}

void setSystemLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_logSink = std::move(sink);
}

}  // namespace kp

#include <kp/paths.h>

#include <cstdlib>

namespace kp {

std::string bundleRoot() {
    const char* e = std::getenv("KESTROVA_BUNDLE_DIR");
    if (e && *e) {
        std::string r = e;
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }
    return "/Library/Internet Plug-Ins/Tarvilo.bundle";
}

std::string configFilePath() { return bundleRoot() + "/Contents/config.ini"; }

std::string defaultRecordDirectory() { return "/IPCamRecord"; }

}  // namespace kp
