/*
 * Serves HTTP on a loopback port, and HTTPS on a second port when asked. An accept thread polls
 * the listening sockets and a wake pipe, and it starts one thread per connection, each kept as a
 * Conn in conns_. Each connection reads one request header, records it in requests_ for tests to
 * read or wait on, and sends one answer built from a copy of config_, which the configured
 * WebFault may alter. A plain header starting with "SERVERPUSH" instead hands the socket to the
 * binary handler. config_, handler_, requests_ and conns_ are read and changed under lock_ once
 * threads run.
 */
#include "web/WebServer.h"

#include "web/TlsIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camsim {

namespace {

// kMaxHead caps a request header and kMaxBody caps an announced body, and kIdleSeconds is both the
// receive and the send timeout on every accepted socket.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;
constexpr int kIdleSeconds = 10;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as is, so "%4" and "%zz" pass through unchanged.
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file of the camera's pages by its path ("/" is index.html); names only, never a folder above.
bool PageFile(const WebConfig& cfg, const std::string& path, std::string* body, std::string* type) {
    // This script is generated rather than read from a file; it hands the pages the binary port,
    // web port, user and password from the current config.
    if (path == "/camera.js") {
        *type = "application/javascript";
        *body = "// This camera, as its pages reach it.\nvar cameraConfig = {address: \"127.0.0.1\", port: " +
                std::to_string(cfg.binaryPort) + ", webPort: " + std::to_string(cfg.facts.webPort) +
                ", user: \"" + cfg.user + "\", password: \"" + cfg.password + "\"};\n";
        return true;
    }
    std::string name = path == "/" ? "index.html" : path.substr(1);
    // Only letters, digits, '.', '-' and '_' pass and a leading '.' is refused, so a name can
    // never hold '/' or start with ".."; only .html, .js and .css are served.
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext == ".html") *type = "text/html; charset=utf-8";
    else if (ext == ".js") *type = "application/javascript; charset=utf-8";
    else if (ext == ".css") *type = "text/css";
    else return false;
    // pagesDir/web/ is tried first, so a page there wins over one of the same name in pagesDir
    // itself.
    for (const std::string& dir : {cfg.pagesDir + "/web/", cfg.pagesDir + "/"}) {
        FILE* f = std::fopen((dir + name).c_str(), "rb");
        if (!f) continue;
        body->clear();
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body->append(buf, n);
        std::fclose(f);
        return true;
    }
    return false;
}

WebRequest ParseRequest(const std::string& head, bool tls) {
    WebRequest req;
    req.tls = tls;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    // The request line is split at its first two spaces, so "GET /a?b=1 HTTP/1.1" gives method
    // "GET" and target "/a?b=1"; with no second space the target runs to the end of the line.
    size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    if (sp1 != std::string::npos)
        req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t at = 0;
    while (at < req.query.size()) {
        size_t amp = req.query.find('&', at);
        std::string item = req.query.substr(at, amp == std::string::npos ? amp : amp - at);
        size_t eq = item.find('=');
        std::string name = UrlDecode(item.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : UrlDecode(item.substr(eq + 1));
        // A parameter without a name is dropped, and for a repeated name the first value is kept:
        // "a=1&a=2" leaves a as "1".
        if (!name.empty() && !req.params.count(name)) req.params[name] = value;
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
        size_t colon = line.find(':');
        // Lines without a colon are skipped, the blank line that ends the header among them; names
        // and values are trimmed but keep their case.
        if (line.empty() || colon == std::string::npos) continue;
        req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return req;
}

int Listen(unsigned short port, unsigned short* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; an interrupted send is
        // retried, while any other failure or a zero return gives false.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

// Reads a plain request header through its blank line and not a byte further, so that whatever
// follows (a body, or the binary protocol after a preamble) stays in the socket.
bool ReadPlainHead(int fd, std::string& head) {
    char buf[4096];
    while (head.size() < kMaxHead) {
        // The data is peeked first to learn how much of it belongs to the header, and exactly that
        // much is then taken. The search starts 3 bytes back, so if head ends in "\r\n\r" and the
        // peek begins with "\n", end is head.size()-3 and take is 1.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) return false;
        size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        std::string seen = head + std::string(buf, size_t(n));
        size_t end = seen.find("\r\n\r\n", from);
        size_t take = end == std::string::npos ? size_t(n) : end + 4 - head.size();
        ssize_t got = recv(fd, buf, take, MSG_WAITALL);
        // A short read, the receive timeout included, ends the connection.
        if (got != ssize_t(take)) return false;
        head.append(buf, take);
        if (end != std::string::npos) return true;
    }
    // A header that reaches kMaxHead without its blank line is refused.
    return false;
}

bool DiscardBody(int fd, WebRequest& req) {
    // A missing or unparsable Content-Length counts as 0; the body is read and thrown away, so
    // only its length is kept.
    size_t length = size_t(std::strtoull(req.header("Content-Length").c_str(), nullptr, 10));
    if (length > kMaxBody) return false;
    req.bodyLength = length;
    char buf[4096];
    while (length > 0) {
        ssize_t n = recv(fd, buf, length < sizeof buf ? length : sizeof buf, 0);
        if (n <= 0) return false;
        length -= size_t(n);
    }
    return true;
}

}  // namespace

// Names compare without regard to ASCII case and the first match wins; a missing header gives an
// empty string.
std::string WebRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (EqualsNoCase(h.first, name)) return h.second;
    return "";
}

std::string WebRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
}

WebServer::WebServer(WebConfig config) : config_(std::move(config)) {}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(unsigned short httpPort, bool https, unsigned short httpsPort, TlsSettings tls) {
    // A second Start before Stop fails without changing anything.
    if (started_) return false;
    stopping_ = false;
    if (https) {
        const TlsIdentity& id = SharedTlsIdentity();
        tlsContext_ = SSL_CTX_new(TLS_server_method());
        if (!id.key || !tlsContext_ || SSL_CTX_use_certificate(tlsContext_, id.cert) != 1 ||
            SSL_CTX_use_PrivateKey(tlsContext_, id.key) != 1) {
            // Each failure path calls Stop, which releases only what exists (descriptors at or
            // above 0, a non-null context, a non-empty tlsDir_).
            Stop();
            return false;
        }
        // Like an old camera: anything from TLS 1.0 up, unless the test narrows it.
        SSL_CTX_set_security_level(tlsContext_, 0);
        SSL_CTX_set_cipher_list(tlsContext_, "DEFAULT:@SECLEVEL=0");
        // A minVersion of 0 means TLS 1.0; a maxVersion of 0 leaves the upper bound at the highest
        // version OpenSSL supports.
        SSL_CTX_set_min_proto_version(tlsContext_, tls.minVersion ? tls.minVersion : TLS1_VERSION);
        SSL_CTX_set_max_proto_version(tlsContext_, tls.maxVersion);
        const char* tmp = std::getenv("TMPDIR");
        // The PEM files go into a fresh directory made by mkdtemp under TMPDIR, or under /tmp when
        // TMPDIR is unset or empty; Stop removes the files and the directory.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-camsim-XXXXXX";
        if (!mkdtemp(&templ[0]) || !WriteTlsIdentity(id, templ)) {
            Stop();
            return false;
        }
        tlsDir_ = templ;
        httpsFd_ = Listen(httpsPort, &httpsPort_);
        if (httpsFd_ < 0) {
            Stop();
            return false;
        }
    }
    httpFd_ = Listen(httpPort, &httpPort_);
    // The wake pipe lets Stop end the accept thread's poll at once instead of after its 200 ms
    // timeout.
    if (httpFd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        Stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // The facts report the ports actually bound, so with port 0 the CGI answers name the real
        // ones.
        config_.facts.webPort = httpPort_;
        config_.facts.mediaPort = httpPort_;
        if (https) config_.facts.httpsPort = httpsPort_;
    }
    started_ = true;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void WebServer::Stop() {
    // The order matters: joining the accept thread first stops new Conns from appearing, and
    // shutting down open sockets makes their blocked reads return, so that reap(true) can join
    // every connection thread.
    stopping_ = true;
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_)
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
    for (int* fd : {&httpFd_, &httpsFd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (tlsContext_) SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
    if (!tlsDir_.empty()) {
        std::remove((tlsDir_ + "/cert.pem").c_str());
        std::remove((tlsDir_ + "/key.pem").c_str());
        rmdir(tlsDir_.c_str());
        tlsDir_.clear();
    }
    started_ = false;
}

WebConfig WebServer::config() const {
    std::lock_guard<std::mutex> g(lock_);
    return config_;
}

void WebServer::setConfig(const WebConfig& config) {
    std::lock_guard<std::mutex> g(lock_);
    config_ = config;
}

void WebServer::setSwFlag(SwFlagRow row) {
    std::lock_guard<std::mutex> g(lock_);
    config_.swFlag = row;
}

void WebServer::setFault(WebFault fault) {
    std::lock_guard<std::mutex> g(lock_);
    config_.fault = fault;
}

void WebServer::setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(lock_);
    config_.user = user;
    config_.password = password;
}

void WebServer::setCheckUser(CheckUserMode mode) {
    std::lock_guard<std::mutex> g(lock_);
    config_.checkUser = mode;
}

void WebServer::setBinaryHandler(std::function<void(int fd)> handler) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

std::vector<WebRequest> WebServer::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void WebServer::clearRequests() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
}

bool WebServer::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> g(lock_);
    // Returns whether at least n requests have been recorded since the last clearRequests before
    // the timeout ran out.
    return recorded_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

void WebServer::record(const WebRequest& req) {
    {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
    }
    recorded_.notify_all();
}

void WebServer::reap(bool all) {
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            auto next = std::next(it);
            // Finished connections are moved out under the lock and joined outside it, because a
            // connection thread may still need lock_ in serve before it can end.
            if (all || (*it)->done.load()) finished.splice(finished.end(), conns_, it);
            it = next;
        }
    }
    for (auto& c : finished)
        if (c->thread.joinable()) c->thread.join();
}

void WebServer::acceptLoop() {
    // Writes to a client that went away must fail with EPIPE, not kill the process; the
    // connection threads inherit this mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_.load()) {
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {httpFd_, POLLIN, 0}, {httpsFd_, POLLIN, 0}};
        int count = httpsFd_ >= 0 ? 3 : 2;
        int rc = poll(p, nfds_t(count), 200);
        if (rc < 0 && errno != EINTR) break;
        // Either a byte on the wake pipe or stopping_ ends the loop; the 200 ms timeout also makes
        // reap(false) run regularly.
        if (stopping_.load() || (p[0].revents & POLLIN)) break;
        for (int i = 1; i < count; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections_.fetch_add(1);
            timeval tv{kIdleSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->tls = i == 2;
            Conn* raw = conn.get();
            // The thread is started and stored while lock_ is held, so reap, which takes the same
            // lock, never handles this Conn before its thread member is set.
            std::lock_guard<std::mutex> g(lock_);
            conns_.push_back(std::move(conn));
            raw->thread = std::thread([this, raw] { serve(raw); });
        }
        reap(false);
    }
}

void WebServer::serve(Conn* conn) {
    int fd = conn->fd;
    // CloseAtOnce closes the connection without reading or answering.
    if (config().fault != WebFault::CloseAtOnce) {
        if (conn->tls)
            serveTls(fd);
        else
            servePlain(fd);
    }
    {
        // Closed under the lock so that Stop never shuts down a descriptor number reused since.
        std::lock_guard<std::mutex> g(lock_);
        close(fd);
        conn->fd = -1;
    }
    // done is set only after the descriptor is closed, so reap(false) joins only threads whose
    // socket is gone.
    conn->done = true;
}

void WebServer::servePlain(int fd) {
    std::string head;
    if (!ReadPlainHead(fd, head)) return;
    // The request is recorded with preamble set, and the socket, with any bytes after the header
    // still unread, goes to the binary handler; the handler is copied under the lock and called
    // without it, so it may block for the life of the connection.
    if (head.compare(0, 10, "SERVERPUSH") == 0) {
        WebRequest req = ParseRequest(head, false);
        req.preamble = true;
        record(req);
        std::function<void(int)> handler;
        {
            std::lock_guard<std::mutex> g(lock_);
            handler = handler_;
        }
        if (handler) handler(fd);
        return;
    }
    WebRequest req = ParseRequest(head, false);
    // An announced body over kMaxBody or a body cut short ends the connection without recording
    // the request.
    if (!DiscardBody(fd, req)) return;
    record(req);
    answer(req, [fd](const std::string& bytes) { return SendAll(fd, bytes); }, fd);
}

void WebServer::serveTls(int fd) {
    SSL* ssl = SSL_new(tlsContext_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        bool complete = false;
        // TLS data cannot be peeked, so reading stops at the blank line or at kMaxHead; bytes
        // after the header are ignored and no body is read.
        while (!complete && head.size() < kMaxHead) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, size_t(n));
            complete = head.find("\r\n\r\n") != std::string::npos;
        }
        if (complete) {
            WebRequest req = ParseRequest(head.substr(0, head.find("\r\n\r\n") + 4), true);
            record(req);
            answer(req,
                   [ssl](const std::string& bytes) {
                       size_t sent = 0;
                       while (sent < bytes.size()) {
                           int n = SSL_write(ssl, bytes.data() + sent, int(bytes.size() - sent));
                           if (n <= 0) return false;
                           sent += size_t(n);
                       }
                       return true;
                   },
                   fd);
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue so errors from this connection do not stay behind
    // for later calls on the thread.
    ERR_clear_error();
}

void WebServer::holdUntilClosed(int fd) {
    char buf[512];
    while (!stopping_.load()) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 50 ms steps so that Stop is noticed, and drops incoming bytes until the peer
        // closes, an error occurs or the server stops.
        int rc = poll(&p, 1, 50);
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

void WebServer::answer(const WebRequest& req, const std::function<bool(const std::string&)>& send, int fd) {
    // The config is copied so the lock is not held while the answer is built and sent.
    WebConfig cfg = config();
    std::string status = "200 OK";
    std::string body;
    std::string type = "text/plain";
    if (req.path == "/cgi-bin/CGIProxy.fcgi") {
        std::string cmd = req.param("cmd");
        // usr must be present, so a request with neither usr nor pwd is not logged in even when
        // the configured user and password are empty.
        bool loggedIn = req.param("usr") == cfg.user && req.param("pwd") == cfg.password &&
                        req.params.count("usr");
        // getSWFlag needs no credentials; the other known commands answer -2 when not logged in,
        // and unknown commands answer -1.
        if (cmd == "getSWFlag")
            body = SwFlagBody(cfg.swFlag);
        else if (cmd == "getDevInfo")
            body = loggedIn ? DevInfoBody(cfg.facts) : ResultBody(-2);
        else if (cmd == "getProductAllInfo")
            body = loggedIn ? ProductAllInfoBody(cfg.facts) : ResultBody(-2);
        else if (cmd == "getPortInfo")
            body = loggedIn ? PortInfoBody(cfg.facts) : ResultBody(-2);
        else
            body = ResultBody(-1);
    } else if (req.path == "/check_user.cgi") {
        // This page reads "user" where CGIProxy reads "usr"; only mode Check with matching
        // credentials is accepted, and every mode other than NoBody gets the refusal text
        // otherwise.
        bool match = req.param("user") == cfg.user && req.param("pwd") == cfg.password;
        if (cfg.checkUser == CheckUserMode::NoBody)
            body.clear();
        else if (cfg.checkUser == CheckUserMode::Check && match)
            body = CheckUserAccepted(cfg.privilege);
        else
            body = CheckUserRefused();
    } else if (!cfg.pagesDir.empty() && PageFile(cfg, req.path, &body, &type)) {
        // a page of the camera's web interface
    } else {
        status = "404 Not Found";
        body = "<html><body>404 Not Found</body></html>\n";
    }

    if (cfg.fault == WebFault::NeverAnswer) {
        holdUntilClosed(fd);
        return;
    }
    size_t announced = body.size();
    // With a 41-byte body, LengthTooLong announces 141 and LengthTooShort announces 20, since the
    // halving rounds down.
    if (cfg.fault == WebFault::LengthTooLong) announced += 100;
    if (cfg.fault == WebFault::LengthTooShort) announced /= 2;
    std::string head = "HTTP/1.1 " + status + "\r\nServer: camsim\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
    if (cfg.fault == WebFault::SlowAnswer) {
        // Sleeps cfg.slowMs in 10 ms steps and stops early when the server stops; the pause comes
        // once before the header and again before the body.
        auto pause = [&] {
            for (int waited = 0; waited < cfg.slowMs && !stopping_.load(); waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        pause();
        if (!send(head)) return;
        pause();
        if (!body.empty()) send(body);
        return;
    }
    if (!send(head + body)) return;
    // After a too-long announcement the connection stays open, so the client waits for the 100
    // missing bytes instead of seeing a close.
    if (cfg.fault == WebFault::LengthTooLong) holdUntilClosed(fd);
}

}  // namespace camsim
