/*
 * Implements the HTTP client declared in HttpParser.h: BuildHttpRequest and UrlEncode produce
 * request text, and CHttpParser runs one exchange as separate steps sharing the socket, the two
 * C-allocated buffers and lastError. A caller opens the socket with createHttpSocket, fills
 * sendData with setRequest, then calls httpConnect, httpRequest and httpResponse in that order;
 * each step records its result through fail(). httpResponse gathers the header in `pending` until
 * the blank line, then handleHeader chooses fixed-length reading from Content-Length or reading
 * until the peer closes.
 */
#include "http/HttpParser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// At the 10 ms wait of timeoutMs, 8 waits give a connect about 80 ms.
constexpr int kConnectWaits = 8;
// Counted over the whole send, not per piece, so progress does not restore the budget.
constexpr int kSendWaits = 7;
// Size of one receive and the smallest buffer, and growth step, for a body read to the end.
constexpr size_t kChunk = 1000;
// An upload must fit the int32 request length with room for the headers.
constexpr long long kMaxUploadFile = 1LL << 30;

// Written into the Content-Type header and into both the opening and closing delimiter lines of
// the body.
const char kBoundary[] = "---------------------------7db18137110688";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Only space and tab; Trim strips a '\r' separately, and only at the end.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// ASCII-only case folding, enough for header field names.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Lines are split on '\n', so a CRLF line still ends in '\r' here.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// What ReadHeaderFacts learned; badLength makes handleHeader reject the response.
struct HeaderFacts {
    bool hasLength = false;
    bool badLength = false;
    size_t length = 0;
    bool hasConnection = false;
};

// Looks at the header's field lines (not the status line). Content-Length must be plain decimal
// digits, at most kHttpMaxBody; several fields must agree.
HeaderFacts ReadHeaderFacts(std::string_view head) {
    HeaderFacts f;
    size_t at = head.find('\n');
    // Starting after the first '\n' skips the status line; the size check stops when nothing
    // follows the last '\n'.
    while (at != std::string_view::npos && at + 1 < head.size()) {
        size_t start = at + 1;
        size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        at = end;
        size_t colon = line.find(':');
        // Lines without a colon, such as a stray blank one, are ignored.
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "connection")) {
            f.hasConnection = true;
        } else if (EqualsNoCase(name, "content-length")) {
            // Example: "0012" gives 12, "12a" or "" is bad; the break once v passes kHttpMaxBody
            // also keeps the multiplication from overflowing.
            size_t v = 0;
            bool ok = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9') {
                    ok = false;
                    break;
                }
                v = v * 10 + size_t(c - '0');
                if (v > kHttpMaxBody) {
                    ok = false;
                    break;
                }
            }
            // A repeated field must carry the same value, so "5" twice is fine but "5" then "6" is
            // bad; once set, badLength stays set.
            if (!ok || (f.hasLength && v != f.length)) f.badLength = true;
            f.hasLength = true;
            f.length = v;
        }
    }
    return f;
}

// Reads a whole regular file; false when it cannot be opened or read, or is too large.
bool ReadFileBytes(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    struct stat st {};
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxUploadFile;
    if (ok) {
        out.resize(size_t(st.st_size));
        // An empty regular file is read without calling fread and counts as success.
        size_t got = out.empty() ? 0 : std::fread(&out[0], 1, out.size(), f);
        ok = got == out.size() && !std::ferror(f);
    }
    std::fclose(f);
    if (!ok) out.clear();
    return ok;
}

}  // namespace

// The header ends in "Connection: Close" so the server closes after answering, which lets
// httpResponse read a response without Content-Length to the end.
int BuildHttpRequest(const char* path, const char* method, const char* host, const char* filePath,
                     std::string& out) {
    out.clear();
    if (!method) return HTTP_BAD_METHOD;
    bool get = std::strcmp(method, "GET") == 0;
    bool post = std::strcmp(method, "POST") == 0;
    if (!get && !post) return HTTP_BAD_METHOD;
    // A null path yields a request line with an empty target between the two spaces.
    if (!path) path = "";

    out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    if (host && *host) out.append("Host: ").append(host).append("\r\n");
    out.append("Accept:*/*\r\nConnection: Close\r\n");
    if (get) {
        out.append("\r\n");
        return HTTP_SUCCESS;
    }

    std::string file;
    int code = HTTP_SUCCESS;
    // A missing or unreadable file still builds the POST, with an empty file part, and reports
    // HTTP_NO_FILE.
    if (!filePath || !*filePath || !ReadFileBytes(filePath, file)) code = HTTP_NO_FILE;
    std::string head = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data;\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    // Content-Length counts the delimiter lines as well: a 100-byte file gives head.size() + 100 +
    // tail.size().
    size_t bodyLength = head.size() + file.size() + tail.size();
    out.append("Content-Type: multipart/form-data; boundary=").append(kBoundary).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n\r\n");
    out.append(head).append(file).append(tail);
    return code;
}

bool UrlEncode(const char* in, char* out, size_t outSize) {
    // With no room even for the zero byte, success only means there was nothing to encode.
    if (!out || outSize == 0) return in == nullptr || *in == '\0';
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in ? in : "");
    for (; *p; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '*' || c == '-' || c == '.' || c == '_';
        size_t need = (plain || c == ' ') ? 1 : 3;
        // The +1 keeps room for the terminating zero; example: "a b/" encodes to "a+b%2F" with
        // outSize 7, but with outSize 6 it stops after "a+b" and returns false.
        if (n + need + 1 > outSize) break;
        if (plain) {
            out[n++] = char(c);
        } else if (c == ' ') {
            out[n++] = '+';
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    out[n] = '\0';
    return *p == '\0';
}

std::string UrlEncode(std::string_view in) {
    std::string s(in);  // the C form stops at a zero byte, which a text value never holds
    // Three bytes per input byte plus the zero is the worst case, so the C form never cuts this
    // output short.
    std::string out(s.size() * 3 + 1, '\0');
    UrlEncode(s.c_str(), &out[0], out.size());
    // Shrinks to the encoded length, dropping the unused zero padding.
    out.resize(std::strlen(out.c_str()));
    return out;
}

CHttpParser::CHttpParser() = default;

CHttpParser::~CHttpParser() {
    std::free(contentData);
    std::free(sendData);
    if (socket >= 0) ::close(socket);
}

// Success is recorded too, so GetLastError reports the most recent step.
int CHttpParser::fail(int code) {
    lastError = code;
    return code;
}

int CHttpParser::failClose(int code) {
    closeHttpSocket();
    return fail(code);
}

int CHttpParser::createHttpSocket() {
    // Cleared first so a quit from an earlier exchange does not abandon this one; a watcher must
    // set it again afterwards. lastError changes here only on failure.
    userQuit.store(false);
    closeHttpSocket();
    timeoutMs = 10;
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) fail(HTTP_ERROR);
    return lastError;
}

// The step loops poll and then read or write without blocking, as with createHttpSocket's socket.
void CHttpParser::adoptSocket(int fd) {
    closeHttpSocket();
    userQuit.store(false);
    socket = fd;
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Safe to repeat: the descriptor becomes -1 after closing.
int CHttpParser::closeHttpSocket() {
    if (socket >= 0) ::close(socket);
    socket = -1;
    return lastError;
}

char* CHttpParser::mallocSendData(int size) {
    freeSendData();
    if (size < 0) size = 0;
    // One spare byte lets the request be NUL-terminated; a negative size is treated as 0.
    sendData = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
    sendCapacity = sendData ? size_t(size) : 0;
    return sendData;
}

void CHttpParser::freeSendData() {
    std::free(sendData);
    sendData = nullptr;
    sendCapacity = 0;
    sendDataLength = 0;
}

void CHttpParser::freeContentData() {
    std::free(contentData);
    contentData = nullptr;
    contentLength = 0;
    bodyCapacity = 0;
}

char* CHttpParser::setRequest(const char* path, const char* method, const char* host,
                              const char* filePath, const char* /*extra*/) {
    std::string request;
    int code = BuildHttpRequest(path, method, host, filePath, request);
    if (code == HTTP_BAD_METHOD) {
        sendDataLength = 0;
        fail(code);
        return nullptr;
    }
    // sendDataLength is an int, so longer requests cannot be described.
    if (request.size() > size_t(INT_MAX)) {
        sendDataLength = 0;
        fail(HTTP_ERROR);
        return nullptr;
    }
    // The caller's buffer may be too small for a long path or host: grow it rather than overrun.
    if (!sendData || sendCapacity < request.size()) {
        if (!mallocSendData(int(request.size()))) {
            fail(HTTP_ERROR);
            return nullptr;
        }
    }
    std::memcpy(sendData, request.data(), request.size());
    sendData[request.size()] = '\0';
    sendDataLength = int(request.size());
    // HTTP_NO_FILE is recorded but the request is still returned and can be sent.
    if (code != HTTP_SUCCESS) fail(code);
    return sendData;
}

// An interrupted poll counts as an empty wait rather than an error.
int CHttpParser::waitFor(short events) {
    pollfd p{socket, events, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

int CHttpParser::httpConnect(const char* ip, short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    if (!ip || inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return fail(HTTP_ERROR);
    if (socket < 0) return fail(HTTP_ERROR);
    // A non-blocking connect can finish at once, for example to a local address.
    if (::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fail(HTTP_SUCCESS);
    // Any other failure, refusal included, closes the socket and reports HTTP_TIMEOUT.
    if (errno != EINPROGRESS && errno != EINTR) return failClose(HTTP_TIMEOUT);
    for (int i = 0; i < kConnectWaits; ++i) {
        // A quit leaves the socket open; the caller closes it or the destructor does.
        if (userQuit.load()) return fail(HTTP_ABANDONED);
        int ready = waitFor(POLLOUT);
        if (ready < 0) return failClose(HTTP_ERROR);
        if (ready > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writability also signals a failed connect, so SO_ERROR decides between the two.
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                return fail(HTTP_SUCCESS);
            return failClose(HTTP_TIMEOUT);
        }
    }
    if (userQuit.load()) return fail(HTTP_ABANDONED);
    return failClose(HTTP_TIMEOUT);
}

int CHttpParser::httpRequest() {
    if (socket < 0) return fail(HTTP_ERROR);
    int sent = 0;
    int waits = 0;
    while (sent < sendDataLength) {
        if (userQuit.load()) return failClose(HTTP_ABANDONED);
        int ready = waitFor(POLLOUT);
        if (ready < 0) return failClose(HTTP_ERROR);
        if (ready == 0) {
            // A timeout leaves the socket open, with part of the request possibly sent.
            if (++waits >= kSendWaits) return fail(HTTP_TIMEOUT);
            SleepMs(10);
            continue;
        }
        // MSG_NOSIGNAL turns a reset connection into an error return instead of SIGPIPE.
        ssize_t n = ::send(socket, sendData + sent, size_t(sendDataLength - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += int(n);
        } else if (n == 0) {
            return failClose(HTTP_CLOSED);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return failClose(HTTP_ERROR);
        }
    }
    return fail(HTTP_SUCCESS);
}

int CHttpParser::handleHeader(size_t headerEnd) {
    // headerEnd is where "\r\n\r\n" starts: for "HTTP/1.1 200 OK\r\nContent-Length:
    // 5\r\n\r\nhello" it is 34, the header keeps the first 36 bytes and the body starts at 38, so
    // all 5 bytes arrive and the step succeeds.
    header.assign(pending, 0, headerEnd + 2);
    std::string_view start(pending);
    start.remove_prefix(headerEnd + 4);
    HeaderFacts facts = ReadHeaderFacts(header);
    if (facts.badLength) return failClose(HTTP_ERROR);
    if (facts.hasLength) {
        // No body buffer is made, so GetContentData stays null.
        if (facts.length == 0) {
            closeHttpSocket();
            return fail(HTTP_SUCCESS);
        }
        bodyWanted = facts.length;
        contentData = static_cast<char*>(std::calloc(bodyWanted + 1, 1));
        if (!contentData) return failClose(HTTP_ERROR);
        bodyCapacity = bodyWanted;
        // Bytes beyond the announced length are not part of this response.
        size_t take = std::min(start.size(), bodyWanted);
        std::memcpy(contentData, start.data(), take);
        contentLength = int(take);
        mode = Mode::Fixed;
        if (take == bodyWanted) {
            closeHttpSocket();
            return fail(HTTP_SUCCESS);
        }
        // Zero tells httpResponse to keep reading in the mode just chosen.
        return 0;
    }
    // Without a length, only a Connection header allows reading until close; a header with neither
    // is rejected.
    if (facts.hasConnection) {
        bodyCapacity = std::max(kChunk, start.size());
        contentData = static_cast<char*>(std::malloc(bodyCapacity + 1));
        if (!contentData) return failClose(HTTP_ERROR);
        std::memcpy(contentData, start.data(), start.size());
        contentData[start.size()] = '\0';
        contentLength = int(start.size());
        mode = Mode::ToEnd;
        return 0;
    }
    return failClose(HTTP_ERROR);
}

int CHttpParser::httpResponse(int idleWaits) {
    // Any body left from an earlier response is released and the header state reset.
    freeContentData();
    header.clear();
    pending.clear();
    mode = Mode::Header;
    bodyWanted = 0;
    if (socket < 0) return fail(HTTP_ERROR);
    int idle = 0;
    char chunk[kChunk];
    for (;;) {
        if (userQuit.load()) return failClose(HTTP_ABANDONED);
        int ready = waitFor(POLLIN);
        if (ready < 0) return failClose(HTTP_ERROR);
        if (ready == 0) {
            SleepMs(10);
            // The idle count is never reset by data, so idleWaits bounds all empty waits of the
            // step; the socket stays open.
            if (++idle > idleWaits) return fail(HTTP_TIMEOUT);
            continue;
        }
        char* into = chunk;
        size_t room = kChunk;
        if (mode == Mode::Fixed) {
            // The room left is the remaining announced length, so bytes after the body are never
            // read.
            into = contentData + contentLength;
            room = bodyWanted - size_t(contentLength);
        } else if (mode == Mode::ToEnd) {
            size_t used = size_t(contentLength);
            // Grows before each read that might not fit: capacity 1000 with 500 used becomes
            // max(1500, 2000) = 2000, capped at kHttpMaxBody.
            if (bodyCapacity - used < kChunk) {
                if (used >= kHttpMaxBody) return failClose(HTTP_ERROR);
                size_t grown = std::min(std::max(used + kChunk, bodyCapacity * 2), kHttpMaxBody);
                char* p = static_cast<char*>(std::realloc(contentData, grown + 1));
                if (!p) return failClose(HTTP_ERROR);
                contentData = p;
                bodyCapacity = grown;
            }
            into = contentData + used;
            room = std::min(kChunk, bodyCapacity - used);
        }
        ssize_t n = ::recv(socket, into, room, 0);
        if (n == 0) {
            // In read-to-end mode the peer closing is the normal end and the body is kept; in the
            // other modes it cuts the response short.
            if (mode == Mode::ToEnd) {
                closeHttpSocket();
                return fail(HTTP_CLOSED);
            }
            return failClose(HTTP_CLOSED);
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return failClose(HTTP_ERROR);
        }
        switch (mode) {
        case Mode::Header: {
            // Restarting the search 3 bytes back finds a blank line split across two reads without
            // rescanning everything.
            size_t from = pending.size() >= 3 ? pending.size() - 3 : 0;
            pending.append(chunk, size_t(n));
            size_t end = pending.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                if (pending.size() > kHttpMaxHeader) return failClose(HTTP_ERROR);
                break;
            }
            if (end > kHttpMaxHeader) return failClose(HTTP_ERROR);
            int rc = handleHeader(end);
            // handleHeader already copied the bytes after the blank line into contentData.
            pending.clear();
            if (rc != 0) return rc;
            break;
        }
        case Mode::Fixed:
            contentLength += int(n);
            // The buffer has one byte beyond bodyWanted or bodyCapacity, so the terminator always
            // fits.
            contentData[contentLength] = '\0';
            if (size_t(contentLength) == bodyWanted) {
                closeHttpSocket();
                return fail(HTTP_SUCCESS);
            }
            break;
        case Mode::ToEnd:
            // Keeps reading until the peer closes or the idle waits run out.
            contentLength += int(n);
            contentData[contentLength] = '\0';
            break;
        }
    }
}
