// The virtual camera's web server: the CGI commands the client uses, over HTTP and optionally
// HTTPS, on 127.0.0.1. One request per connection, answered with "Connection: close". Every
// request is recorded for tests. Faults can be switched on at any time.
//
// A connection on the HTTP port that starts with "SERVERPUSH" is the client's preamble for a
// camera whose binary protocol shares the web port: the server reads the preamble through its
// blank line and hands the descriptor to the binary handler.
#pragma once

#include "web/CgiAnswers.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace camsim {

enum class WebFault {
    None,
    NeverAnswer,     // read the request, then hold the connection open without a byte
    SlowAnswer,      // wait slowMs, then send the header and the body in separate pieces slowMs apart
    CloseAtOnce,     // close right after accepting (over HTTPS: before the handshake)
    LengthTooLong,   // announce 100 bytes more than the body, send it, then hold the connection
    LengthTooShort,  // announce half of the body, send all of it, close
};

enum class CheckUserMode {
    Check,   // "var pri=" when user and pwd match, the refusal page otherwise
    Refuse,  // always the refusal page
    NoBody,  // an empty answer
};

struct WebConfig {
    std::string user = "admin";
    std::string password;
    SwFlagRow swFlag = SwFlagRow::FlagNotSet;
    DeviceFacts facts;            // webPort/httpsPort are replaced by the real ports at Start
    int privilege = 2;
    CheckUserMode checkUser = CheckUserMode::Check;
    WebFault fault = WebFault::None;
    int slowMs = 200;
    // The camera's own pages: files of pagesDir/web (then of pagesDir) by name, "/" being
    // index.html, and "/camera.js" telling the pages this camera's address and ports. Empty: none.
    std::string pagesDir;
    unsigned short binaryPort = 0;  // given to the pages in camera.js
};

struct TlsSettings {
    int minVersion = 0;  // 0: the lowest OpenSSL offers (TLS 1.0 at security level 0)
    int maxVersion = 0;  // 0: the highest
};

// One request as it arrived.
struct WebRequest {
    bool tls = false;
    bool preamble = false;   // a "SERVERPUSH" preamble, not a web request
    std::string method;
    std::string target;      // path and query as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> params;  // the query, decoded
    size_t bodyLength = 0;   // bytes of body read after the header (Content-Length)
    // The value of the first header of that name (any case), or "".
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

class WebServer {
public:
    explicit WebServer(WebConfig config = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on 127.0.0.1 (port 0: the kernel chooses). False when a port cannot be opened or
    // the TLS identity cannot be made.
    bool Start(unsigned short httpPort = 0, bool https = false, unsigned short httpsPort = 0,
               TlsSettings tls = {});
    // Stops accepting, ends every connection (handlers blocked on their descriptor are woken by
    // a shutdown) and waits for them.
    void Stop();

    unsigned short httpPort() const { return httpPort_; }
    unsigned short httpsPort() const { return httpsPort_; }
    // The directory holding cert.pem and key.pem while HTTPS runs.
    const std::string& tlsDir() const { return tlsDir_; }

    WebConfig config() const;
    void setConfig(const WebConfig& config);
    void setSwFlag(SwFlagRow row);
    void setFault(WebFault fault);
    void setCredentials(const std::string& user, const std::string& password);
    void setCheckUser(CheckUserMode mode);

    // Called on the connection's own thread with the descriptor positioned just after the
    // preamble's blank line. The descriptor stays the server's: the handler must not close it;
    // it is closed when the handler returns. Without a handler the connection is closed.
    void setBinaryHandler(std::function<void(int fd)> handler);

    std::vector<WebRequest> requests() const;
    void clearRequests();
    // Waits until at least n requests were recorded; false after timeoutMs.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Connections accepted so far (also those closed at once).
    int connections() const { return connections_.load(); }

private:
    struct Conn {
        int fd = -1;
        bool tls = false;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Conn* conn);
    void servePlain(int fd);
    void serveTls(int fd);
    // Routes a parsed request; writes the answer through send. Returns after the fault's hold.
    void answer(const WebRequest& req, const std::function<bool(const std::string&)>& send, int fd);
    void record(const WebRequest& req);
    void holdUntilClosed(int fd);
    void reap(bool all);

    mutable std::mutex lock_;  // guards config_, requests_, handler_, conns_
    mutable std::condition_variable recorded_;
    WebConfig config_;
    std::vector<WebRequest> requests_;
    std::function<void(int)> handler_;
    std::list<std::unique_ptr<Conn>> conns_;

    int httpFd_ = -1;
    int httpsFd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short httpPort_ = 0;
    unsigned short httpsPort_ = 0;
    SSL_CTX* tlsContext_ = nullptr;
    std::string tlsDir_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    bool started_ = false;
};

}  // namespace camsim
