// Arbitrary bytes as a web server's answer, fed to CHttpParser through a local socket pair by a
// writer thread that closes its end when done. The first byte picks the size of the pieces.
#include "http/HttpParser.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    size_t piece = size_t(data[0]) * 16 + 1;
    ++data;
    --size;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread writer([&] {
        for (size_t at = 0; at < size;) {
            size_t n = size - at < piece ? size - at : piece;
            ssize_t sent = send(fds[1], data + at, n, MSG_NOSIGNAL);
            if (sent <= 0) break;
            at += size_t(sent);
        }
        shutdown(fds[1], SHUT_WR);
    });
    {
        CHttpParser p;
        p.adoptSocket(fds[0]);
        int code = p.httpResponse(20);
        if (code != HTTP_SUCCESS && code != HTTP_CLOSED && code != HTTP_ERROR && code != HTTP_TIMEOUT) abort();
        const char* body = p.GetContentData();
        int length = p.GetContentLength();
        if (body) {
            if (length < 0 || size_t(length) > size || body[length] != '\0') abort();
            volatile char sum = 0;
            for (int i = 0; i < length; ++i) sum = char(sum + body[i]);
        }
        if (p.GetHeader().size() > kHttpMaxHeader) abort();
    }  // closes our end, which ends a writer blocked on a full socket
    writer.join();
    close(fds[1]);
    return 0;
}
