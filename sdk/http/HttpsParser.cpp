#include "http/HttpsParser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxConnectFailures = 3;
constexpr size_t kReadChunk = 511;
constexpr size_t kMaxText = 4096;

// The protocol choices, tried in order while the server drops our hello.
//
// Cameras range from stacks that know only TLS 1.0 with old ciphers to current servers that speak
// only TLS 1.2 and 1.3. A hello pinned to TLS 1.0 first (what older libraries did) draws an alert
// from the current ones, and OpenSSL 3 allows TLS 1.0/1.1 and SHA-1 only at security level 0.
// So the first hello is version-flexible (TLS 1.0 to 1.3) at level 0 with legacy renegotiation
// allowed: current servers pick 1.2/1.3, old ones pick 1.0. The later choices are for servers
// that drop a hello they do not understand: a plain modern one, one without the TLS 1.3
// extensions, and TLS 1.0 alone for the most version-intolerant stacks. SSL 2/3 and DTLS (which
// cannot run over a TCP stream) are not offered.
struct ProtocolChoice {
    int minVersion;
    int maxVersion;
    bool legacy;  // security level 0, old ciphers, servers without secure renegotiation
};
constexpr ProtocolChoice kChoices[] = {
    {TLS1_VERSION, TLS1_3_VERSION, true},
    {TLS1_2_VERSION, TLS1_3_VERSION, false},
    {TLS1_VERSION, TLS1_2_VERSION, true},
    {TLS1_VERSION, TLS1_VERSION, true},
};

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the peer has
// reset; our callers must not die of that, and the process may not ignore the signal.
int SendNoSignal(BIO* b, const char* in, int len) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    errno = 0;
    ssize_t n = ::send(fd, in, size_t(len), MSG_NOSIGNAL);
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(int(n))) BIO_set_retry_write(b);
    return int(n);
}

BIO_METHOD* gSocketMethod = nullptr;
std::once_flag gInitOnce;

// Once per process; the library's tables stay for the life of the process, since other parsers
// may be running at any moment.
void InitTlsOnce() {
    std::call_once(gInitOnce, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (!m) return;
        BIO_meth_set_write(m, SendNoSignal);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        gSocketMethod = m;
    });
}

bool VersionRefused(unsigned long err) {
    int reason = ERR_GET_REASON(err);
    return reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_UNSUPPORTED_PROTOCOL;
}

bool Past(Clock::time_point deadline) { return Clock::now() >= deadline; }

}  // namespace

CHttpsParser::CHttpsParser() { InitTlsOnce(); }

CHttpsParser::~CHttpsParser() {
    closeHttpsSocket();
    std::free(sendData);
    std::free(contentData);
}

int CHttpsParser::fail(int code) {
    lastError = code;
    return code;
}

int CHttpsParser::failClose(int code) {
    closeHttpsSocket();
    return fail(code);
}

void CHttpsParser::SetTimeouts(int connectMs, int ioMs) {
    connectTimeoutMs = connectMs > 0 ? connectMs : 1;
    ioTimeoutMs = ioMs > 0 ? ioMs : 1;
}

const char* CHttpsParser::GetProtocolVersion() const {
    return tlsConnection ? SSL_get_version(tlsConnection) : "";
}

char* CHttpsParser::setHttpsRequest(const char* path, const char* method, const char* host,
                                    const char* filePath, const char* /*extra*/) {
    httpsFreeSendData();
    std::string request;
    int code = BuildHttpRequest(path, method, host, filePath, request);
    if (code == HTTP_BAD_METHOD || request.size() > size_t(INT_MAX)) {
        fail(code == HTTP_BAD_METHOD ? code : HTTP_ERROR);
        return nullptr;
    }
    if (!httpsMallocSendData(int(request.size()))) {
        fail(HTTP_ERROR);
        return nullptr;
    }
    std::memcpy(sendData, request.data(), request.size());
    sendDataLength = int(request.size());
    if (code != HTTP_SUCCESS) fail(code);
    return sendData;
}

char* CHttpsParser::httpsMallocSendData(int size) {
    httpsFreeSendData();
    if (size < 0) size = 0;
    sendData = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
    return sendData;
}

void CHttpsParser::httpsFreeSendData() {
    std::free(sendData);
    sendData = nullptr;
    sendDataLength = 0;
}

void CHttpsParser::httpsFreeContentData() {
    std::free(contentData);
    contentData = nullptr;
    contentLength = 0;
}

void CHttpsParser::closeHttpsSocket() {
    if (tlsConnection) {
        // Only a connection in good order says goodbye; one call, without waiting for the answer.
        if (!tlsBroken && SSL_is_init_finished(tlsConnection)) SSL_shutdown(tlsConnection);
        SSL_free(tlsConnection);
        tlsConnection = nullptr;
    }
    if (tlsContext) {
        SSL_CTX_free(tlsContext);
        tlsContext = nullptr;
    }
    if (socket >= 0) ::close(socket);
    socket = -1;
    tlsBroken = false;
    ERR_clear_error();
}

int CHttpsParser::waitSlice(int sslError) {
    pollfd p{socket, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int rc = poll(&p, 1, 10);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

int CHttpsParser::tcpConnect(const sockaddr_in& sa) {
    if (socket >= 0) ::close(socket);
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) return 0;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 1;
    if (errno != EINPROGRESS && errno != EINTR) return 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    for (;;) {
        if (userQuit.load()) return -1;
        pollfd p{socket, POLLOUT, 0};
        int rc = poll(&p, 1, 10);
        if (rc < 0 && errno != EINTR) return 0;
        if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            return getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 1 : 0;
        }
        if (Past(deadline)) return 0;
    }
}

int CHttpsParser::createhttpsConnect(const char* ip, short port) {
    userQuit.store(false);
    closeHttpsSocket();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    if (!ip || inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return fail(HTTP_ERROR);
    if (!gSocketMethod) return fail(HTTP_ERROR);

    int connectFailures = 0;
    for (const ProtocolChoice& choice : kChoices) {
        tlsContext = SSL_CTX_new(TLS_client_method());
        if (!tlsContext) return failClose(HTTP_ERROR);
        SSL_CTX_set_min_proto_version(tlsContext, choice.minVersion);
        SSL_CTX_set_max_proto_version(tlsContext, choice.maxVersion);
        SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);
        // A server that closes without close_notify has still ended its answer.
        SSL_CTX_set_options(tlsContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (choice.legacy) {
            SSL_CTX_set_security_level(tlsContext, 0);
            SSL_CTX_set_cipher_list(tlsContext, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_options(tlsContext, SSL_OP_LEGACY_SERVER_CONNECT);
        }

        for (;;) {
            int rc = tcpConnect(sa);
            if (rc > 0) break;
            if (rc < 0) return failClose(HTTP_ABANDONED);
            if (++connectFailures >= kMaxConnectFailures) return failClose(HTTP_TIMEOUT);
        }

        tlsConnection = SSL_new(tlsContext);
        BIO* bio = tlsConnection ? BIO_new(gSocketMethod) : nullptr;
        if (!bio) return failClose(HTTP_ERROR);
        BIO_set_fd(bio, socket, BIO_NOCLOSE);
        SSL_set_bio(tlsConnection, bio, bio);
        SSL_set_mode(tlsConnection, SSL_MODE_ENABLE_PARTIAL_WRITE);

        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMs);
        bool nextChoice = false;
        while (!nextChoice) {
            ERR_clear_error();
            int rc = SSL_connect(tlsConnection);
            if (rc == 1) return fail(HTTP_SUCCESS);
            int err = SSL_get_error(tlsConnection, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (userQuit.load()) return failClose(HTTP_ABANDONED);
                if (Past(deadline)) return failClose(HTTP_TIMEOUT);
                if (waitSlice(err) < 0) return failClose(HTTP_ERROR);
                continue;
            }
            tlsBroken = true;
            if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN ||
                (err == SSL_ERROR_SSL && VersionRefused(ERR_peek_last_error()))) {
                // Dropped, reset or refused our versions: the next choice may suit the server.
                closeHttpsSocket();
                nextChoice = true;
            } else {
                return failClose(HTTP_TIMEOUT);
            }
        }
        if (userQuit.load()) return failClose(HTTP_ABANDONED);
    }
    return fail(HTTP_ERROR);
}

int CHttpsParser::httpsRequest() {
    if (!tlsConnection || !sendData || sendDataLength <= 0) return fail(HTTP_ERROR);
    int sent = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMs);
    while (sent < sendDataLength) {
        if (userQuit.load()) return fail(HTTP_ABANDONED);
        ERR_clear_error();
        int n = SSL_write(tlsConnection, sendData + sent, sendDataLength - sent);
        if (n > 0) {
            sent += n;
            deadline = Clock::now() + std::chrono::milliseconds(ioTimeoutMs);
            continue;
        }
        int err = SSL_get_error(tlsConnection, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (Past(deadline)) return fail(HTTP_TIMEOUT);
            if (waitSlice(err) < 0) return fail(HTTP_ERROR);
            continue;
        }
        tlsBroken = true;
        return fail(HTTP_ERROR);
    }
    return fail(HTTP_SUCCESS);
}

int CHttpsParser::httpsResponse(int errorBudget) {
    httpsFreeContentData();
    if (!tlsConnection) return fail(HTTP_ERROR);
    std::string text;
    char chunk[kReadChunk];
    Clock::time_point start = Clock::now();
    Clock::time_point quiet = start + std::chrono::milliseconds(ioTimeoutMs);
    Clock::time_point whole = start + std::chrono::milliseconds(4LL * ioTimeoutMs);
    for (;;) {
        if (userQuit.load()) return fail(HTTP_ABANDONED);
        if (errorBudget < 0) return fail(HTTP_TIMEOUT);
        ERR_clear_error();
        int n = SSL_read(tlsConnection, chunk, int(sizeof chunk));
        if (n > 0) {
            // A text that would reach the limit drops the chunk: only the start of a long answer
            // is kept.
            if (text.size() + size_t(n) < kMaxText) text.append(chunk, size_t(n));
            quiet = Clock::now() + std::chrono::milliseconds(ioTimeoutMs);
            if (Past(whole)) return fail(HTTP_TIMEOUT);
            continue;
        }
        int err = SSL_get_error(tlsConnection, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (Past(quiet) || Past(whole)) return fail(HTTP_TIMEOUT);
            int ready = waitSlice(err);
            if (ready <= 0) --errorBudget;
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) break;
        // A read error: retrying costs from the budget, so a dead connection cannot loop forever.
        tlsBroken = true;
        --errorBudget;
    }

    size_t open = text.find("<CGI_Result>");
    size_t close = open == std::string::npos ? open : text.find("</CGI_Result>", open);
    if (text.find("200 OK") != std::string::npos && close != std::string::npos) {
        size_t length = close + std::strlen("</CGI_Result>") - open;
        contentData = static_cast<char*>(std::malloc(length + 1));
        if (contentData) {
            std::memcpy(contentData, text.data() + open, length);
            contentData[length] = '\0';
            contentLength = int(length);
        }
    }
    return fail(HTTP_CLOSED);
}
