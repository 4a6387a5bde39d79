#include "server.h"

#include "json.h"
#include "link.h"
#include "names.h"
#include "plugin_side.h"

#include <kp/run_loop.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace kestrova {
namespace bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The session cookie's name; cookiesForCamera strips it before anything is forwarded.
const char kCookie[] = "kestrova_session";
// Paths under this prefix are answered here and never forwarded to the camera.
const char kPrefix[] = "/__kestrova/";

// Each of the 32 rounds adds two hex digits from the low 8 bits of one random_device draw, giving
// 64 characters; the upper bits of each draw go unused.
std::string randomToken() {
    std::random_device rd;
    std::string out;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        unsigned v = rd();
        out += hex[v & 15];
        out += hex[(v >> 4) & 15];
    }
    return out;
}

// Visits every byte instead of stopping at the first difference. Different lengths fail at once,
// and two empty strings never match, so an empty cookie or token never passes.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Calls f with each part ("name=value") of a Cookie header, leading spaces cut, until f says stop.
template <class F>
void forEachCookie(const std::string& header, F f) {
    // "a=1; b=2" gives "a=1" then "b=2". A part of only spaces is skipped, because
    // find_first_not_of then lands at or past its end.
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        size_t a = header.find_first_not_of(' ', pos);
        if (a < end && f(header.substr(a, end - a))) return;
        pos = end + 1;
    }
}

// The value of one cookie in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name) {
    std::string value;
    // The first cookie with this name wins, since returning true stops the walk.
    forEachCookie(header, [&](const std::string& part) {
        if (!startsWith(part, name + "=")) return false;
        value = part.substr(name.size() + 1);
        return true;
    });
    return value;
}

// The Cookie header without the bridge's own cookie: what the camera may see.
std::string cookiesForCamera(const std::string& header) {
    std::string out;
    // "x=1; kestrova_session=s; y=2" becomes "x=1; y=2"; returning false visits every part.
    forEachCookie(header, [&](const std::string& part) {
        if (!startsWith(part, std::string(kCookie) + "=")) out += (out.empty() ? "" : "; ") + part;
        return false;
    });
    return out;
}

// Returns the first match's raw value, with no percent-decoding. The loop runs while pos <= size
// so that a trailing empty part is also examined.
std::string queryParam(const std::string& target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string::npos) return std::string();
    std::string query = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(pos, end - pos);
        if (startsWith(part, name + "=")) return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::string();
}

// Our script, placed before anything else of the page can run: after the opening head tag, else
// after the html tag, else first.
std::string injectScript(const std::string& html) {
    // Only the first 64 KiB is searched. Positions found in the lowercased copy hold for the
    // original, because lowering keeps the length. The check on the next character skips "<header"
    // for "<head"; at the end of the window the next character counts as '>'. "<HTML><Head
    // lang=x>" gets the tag right after "<Head lang=x>".
    const std::string tag = "<script src=\"/__kestrova/bridge.js\"></script>";
    std::string low = lower(html.substr(0, std::min<size_t>(html.size(), 64 * 1024)));
    for (const char* open : {"<head", "<html"}) {
        size_t p = low.find(open);
        while (p != std::string::npos) {
            char next = p + std::strlen(open) < low.size() ? low[p + std::strlen(open)] : '>';
            if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
            p = low.find(open, p + 1);
        }
        if (p == std::string::npos) continue;
        size_t close = low.find('>', p);
        if (close == std::string::npos) continue;
        return html.substr(0, close + 1) + tag + html.substr(close + 1);
    }
    return tag + html;
}

// A bucket of tokens refilled at `rate` per second, holding at most twice that.
class RateLimit {
public:
    // The bucket starts full, so a burst of twice the rate passes at once: at 400 per second, 800
    // calls, then 400 each second after.
    explicit RateLimit(double rate) : rate_(rate), tokens_(2 * rate), last_(std::chrono::steady_clock::now()) {}
    bool take() {
        auto now = std::chrono::steady_clock::now();
        // Adds rate times the seconds elapsed since the last take, capped at 2 * rate.
        tokens_ = std::min(2 * rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    double rate_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

// Posts to the network thread from other threads, until the server stops (then drops the work).
struct Poster {
    // The lock lets stop clear ioc while other threads are posting; work posted after that is
    // silently discarded.
    std::mutex lock;
    asio::io_context* ioc = nullptr;
    template <class F>
    void post(F&& f) {
        std::lock_guard<std::mutex> g(lock);
        if (ioc) asio::post(*ioc, std::forward<F>(f));
    }
};

struct Server::Impl {
    ServerConfig cfg;
    // Shared with sessions and with queued main-thread work, so any of them can still reach it
    // after stop.
    std::shared_ptr<Poster> poster = std::make_shared<Poster>();
    PluginSide* side = nullptr;
    // The concurrency hint of 1 matches the single thread that runs it.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    unsigned short port = 0;
    // The cookie holds this value, not the entry token; the token only earns the cookie.
    std::string secret = randomToken();  // the session cookie's value
    // Set by the first good enter request; after that the token never opens a session again.
    bool tokenUsed = false;              // network thread
    // Shared by every call and new request of all connections; the constructor replaces it with
    // the configured rate.
    RateLimit calls{400};                // network thread
    // The configured script with the names mark replaced.
    std::string script;
    std::atomic<bool> stopped{false};

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Host must match one of these two exactly, port included; any other name is refused, even one
    // that resolves to loopback.
    bool hostOk(const std::string& host) const {
        return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
    }
    bool originOk(const std::string& origin) const {
        return origin == "http://127.0.0.1:" + std::to_string(port) ||
               origin == "http://localhost:" + std::to_string(port);
    }
    void accept();
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class WsSession;

// Keeps itself alive through shared_from_this captured in each pending handler. A CameraCall's
// page_ or a queued main-thread call holds it while its answer is pending.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Server::Impl* server) : stream_(std::move(socket)), server_(server) {}
    void run() { read(); }

    void reply(unsigned status, const std::string& type, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        // Every answer carries these headers. Extra headers are inserted, not set, so several
        // Set-Cookie lines from the camera all survive.
        auto res = std::make_shared<Response>(static_cast<http::status>(status), version_);
        res->set(http::field::server, "kestrova-bridge");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Referrer-Policy", "no-referrer");
        res->set("Content-Security-Policy", "frame-ancestors 'self'");
        for (auto& [k, v] : headers) res->insert(k, v);
        res->body() = std::move(body);
        // Any status of 400 or above closes the connection after the write.
        res->keep_alive(keepAlive_ && status < 400);
        res->prepare_payload();
        write(res);
    }
    // Clearing keepAlive_ makes the connection close once the refusal is written.
    void refuse(unsigned status, const std::string& why) {
        keepAlive_ = false;
        reply(status, "text/plain; charset=utf-8", why + "\n");
    }

private:
    void read() {
        // A new parser for each request, since a request_parser serves one message; the 120-second
        // deadline covers the whole read.
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(server_->cfg.maxRequestBody);
        stream_.expires_after(std::chrono::seconds(120));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // The request was not fully parsed, so its version is unknown; the answer goes as
        // HTTP/1.1.
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            version_ = 11;
            return refuse(413, "message too large");
        }
        // Timeouts, peer closes and parse errors end the connection with no answer.
        if (ec) return close();
        Request req = parser_->release();
        version_ = req.version();
        keepAlive_ = req.keep_alive();
        handle(std::move(req));
    }

    void handle(Request req);
    void call(Request& req, bool create);
    void download(const std::string& name);
    void proxy(Request req);

    void write(const std::shared_ptr<Response>& res) {
        auto self = shared_from_this();
        // res is captured so the message lives until the write finishes; a kept-alive connection
        // then reads its next request.
        http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
            if (ec || !res->keep_alive()) return self->close();
            self->read();
        });
    }
    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Server::Impl* server_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
};

// One page's WebSocket for one plug-in instance.
class WsSession : public PageLink, public std::enable_shared_from_this<WsSession> {
public:
    // Copies the Poster so that sendText, sendBinary and close from other threads can reach the
    // network thread. Each socket has its own rate limit of callsPerSecond.
    WsSession(tcp::socket socket, Server::Impl* server, int id)
        : ws_(std::move(socket)), server_(server), poster_(server->poster), id_(id),
          rate_(server->cfg.callsPerSecond) {}

    void run(Request req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(server_->cfg.maxSocketMessage);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "kestrova-bridge"); }));
        auto self = shared_from_this();
        // Reading starts without waiting for attach. attach runs on the main thread through a
        // weak_ptr, so a session already gone is not attached; if attach refuses, the socket is
        // closed.
        ws_.async_accept(req, [self](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            PluginSide* side = self->server_->side;
            std::weak_ptr<WsSession> weak = self;
            kp::RunLoop::main().perform(
                [side, weak, id = self->id_] {
                    auto s = weak.lock();
                    if (s && !side->attach(id, s)) s->close();
                },
                false);
            self->read();
        });
    }

    void sendText(std::string json) override { queue(std::move(json), false); }
    void sendBinary(std::string bytes) override { queue(std::move(bytes), true); }
    // Bytes handed to sendText or sendBinary and not yet written; read from any thread.
    size_t backlog() const override { return backlog_.load(); }
    // Runs on the network thread. Closing the socket makes the pending read fail, which leads to
    // ended and so to detach.
    void close() override {
        auto self = shared_from_this();
        poster_->post([self] {
            if (!self->open_ || self->closing_) return;
            self->closing_ = true;
            beast::error_code ec;
            self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
            self->ws_.next_layer().socket().close(ec);
        });
    }

private:
    void queue(std::string msg, bool binary) {
        // Counted on the caller's thread before posting, so the backlog grows at once. The posted
        // step takes the bytes back off when the socket is not yet open or is closing.
        backlog_ += msg.size();
        auto m = std::make_shared<std::string>(std::move(msg));
        auto self = shared_from_this();
        poster_->post([self, m, binary] {
            if (!self->open_ || self->closing_) {
                self->backlog_ -= m->size();
                return;
            }
            self->out_.emplace_back(m, binary);
            // Only an empty queue starts a write; otherwise the running chain reaches the message,
            // so one async_write is in flight at a time.
            if (self->out_.size() == 1) self->writeNext();
        });
    }
    void writeNext() {
        auto self = shared_from_this();
        // The message stays at the queue's front until its write completes, keeping the buffer
        // valid.
        auto& [m, binary] = out_.front();
        ws_.binary(binary);
        ws_.async_write(asio::buffer(*m), [self](beast::error_code ec, size_t) {
            self->backlog_ -= self->out_.front().first->size();
            self->out_.pop_front();
            // After a failed write, everything still queued is dropped and uncounted. closing_
            // then makes later sends drop too.
            if (ec) {
                for (auto& [msg, b] : self->out_) self->backlog_ -= msg->size();
                self->out_.clear();
                self->closing_ = true;
                return;
            }
            if (!self->out_.empty()) self->writeNext();
        });
    }
    void read() {
        auto self = shared_from_this();
        ws_.async_read(in_, [self](beast::error_code ec, size_t) {
            if (ec) return self->ended();
            // The first message over the socket's rate closes it with a policy error, and that
            // message goes unread.
            if (!self->rate_.take()) {
                // Too many messages: the page is broken or hostile.
                self->ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "rate"),
                                      [self](beast::error_code) { self->ended(); });
                return;
            }
            std::string text = beast::buffers_to_string(self->in_.data());
            // The buffer is emptied so the next read starts clean.
            self->in_.consume(self->in_.size());
            if (!self->ws_.got_text()) {
                // The microphone: 16-bit samples after a 4-byte kind (5).
                if (text.size() > 4 && text[0] == 5) self->server_->side->microphone(text.substr(4));
            } else {
                Json msg;
                // Text that does not parse within the limits is dropped without a reply.
                if (parseJson(text, &msg, nullptr, 4, self->server_->cfg.maxSocketMessage)) {
                    PluginSide* side = self->server_->side;
                    kp::RunLoop::main().perform([side, id = self->id_, msg] { side->message(id, msg); }, false);
                }
            }
            self->read();
        });
    }
    void ended() {
        // Runs once even if both the read error and the close completion arrive. The link's
        // address goes to detach with the id; it is only carried, never dereferenced here.
        if (ended_) return;
        ended_ = true;
        closing_ = true;
        PluginSide* side = server_->side;
        const PageLink* me = this;
        kp::RunLoop::main().perform([side, me, id = id_] { side->detach(id, me); }, false);
    }

    websocket::stream<beast::tcp_stream> ws_;
    Server::Impl* server_;  // network thread only
    std::shared_ptr<Poster> poster_;
    int id_;
    RateLimit rate_;
    beast::flat_buffer in_;
    std::deque<std::pair<std::shared_ptr<std::string>, bool>> out_;  // network thread
    std::atomic<size_t> backlog_{0};
    bool open_ = false, closing_ = false, ended_ = false;  // network thread
};

// Order of checks: Host, target shape, then Origin only when present. The enter path comes before
// the cookie check, since it is how the cookie is obtained.
void HttpSession::handle(Request req) {
    Server::Impl& s = *server_;
    const std::string target(req.target());
    const std::string host(req[http::field::host]);
    const std::string origin(req[http::field::origin]);
    if (!s.hostOk(host)) return refuse(403, "refused: this server answers only to its own address");
    if (target.empty() || target[0] != '/') return refuse(400, "refused: only paths of the camera are served");
    if (!origin.empty() && !s.originOk(origin)) return refuse(403, "refused: request from another site");
    const std::string path = target.substr(0, target.find('?'));

    if (path == "/__kestrova/enter") {
        if (req.method() != http::verb::get) return refuse(405, "refused");
        // A failed attempt does not use up the token; only the one success does, with no new token
        // until the bridge restarts.
        if (s.tokenUsed || !sameSecret(queryParam(target, "token"), s.cfg.token))
            return refuse(403, "refused: this link is not valid (each link opens once; restart the bridge for a new one)");
        s.tokenUsed = true;
        keepAlive_ = false;
        // The 303 closes the connection; the browser follows it to / carrying the new cookie,
        // which HttpOnly keeps from page scripts.
        return reply(303, "text/plain", "", {{"Location", "/"},
                                             {"Set-Cookie", std::string(kCookie) + "=" + s.secret +
                                                                "; Path=/; HttpOnly; SameSite=Strict"}});
    }
    if (!sameSecret(cookieValue(std::string(req[http::field::cookie]), kCookie), s.secret))
        return refuse(403, "refused: no session (open the URL the bridge printed)");

    if (websocket::is_upgrade(req)) {
        if (path != "/__kestrova/ws" || origin.empty()) return refuse(403, "refused: bad WebSocket");
        char* end = nullptr;
        std::string idText = queryParam(target, "id");
        long id = std::strtol(idText.c_str(), &end, 10);
        if (idText.empty() || *end || id < 0 || id > 100000) return refuse(400, "refused: bad instance");
        // The socket leaves the HTTP stream, so this HttpSession ends once nothing holds it.
        auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_, static_cast<int>(id));
        ws->run(std::move(req));
        return;
    }
    if (startsWith(path, kPrefix)) {
        if (path == "/__kestrova/bridge.js")
            return reply(200, "application/javascript; charset=utf-8", s.script);
        if (path == "/__kestrova/call" || path == "/__kestrova/new") {
            if (req.method() != http::verb::post) return refuse(405, "refused: calls are POSTs");
            if (origin.empty()) return refuse(403, "refused: a call needs its Origin");
            // A second limit for calls, below the parser's maxRequestBody.
            if (req.body().size() > s.cfg.maxCallBytes) return refuse(413, "refused: call too large");
            // All connections share this limit; a 429 also closes the connection.
            if (!s.calls.take()) return refuse(429, "refused: too many calls");
            return call(req, path == "/__kestrova/new");
        }
        // The rest of the path is the download name as sent, with no decoding. Other methods on
        // this path get the 404 below.
        if (startsWith(path, "/__kestrova/download/") && req.method() == http::verb::get)
            return download(path.substr(std::strlen("/__kestrova/download/")));
        return refuse(404, "not found");
    }
    if (req.method() == http::verb::connect) return refuse(405, "refused: not a proxy");
    // Every other method and path goes to the camera.
    proxy(std::move(req));
}

void HttpSession::call(Request& req, bool create) {
    Json request;
    std::string why;
    // why is filled by parseJson; a body that parses but is not an object gets an empty reason.
    if (!parseJson(req.body(), &request, &why, 6, server_->cfg.maxCallBytes) || !request.isObject())
        return refuse(400, "refused: bad call (" + why + ")");
    // The session waits for its answer: nothing else holds it meanwhile.
    PluginSide* side = server_->side;
    auto self = shared_from_this();
    std::shared_ptr<Poster> poster = server_->poster;
    kp::RunLoop::main().perform(
        [side, self, poster, request, create] {
            // create or call runs on the main thread; the answer is serialised there and posted
            // back, so reply runs on the network thread.
            std::string answer = toJson(create ? side->create(request) : side->call(request));
            poster->post([self, answer] { self->reply(200, "application/json", answer); });
        },
        false);
}

void HttpSession::download(const std::string& name) {
    PluginSide* side = server_->side;
    auto self = shared_from_this();
    std::shared_ptr<Poster> poster = server_->poster;
    // The name is looked up on the main thread, but the file is read on the network thread. An
    // unknown name or unreadable file gives 404, and a found file is read whole into memory.
    kp::RunLoop::main().perform(
        [side, self, poster, name] {
            std::string path = side->downloadPath(name);
            poster->post([self, path, name] {
                std::ifstream in(path, std::ios::binary);
                if (path.empty() || !in) return self->refuse(404, "not found");
                std::ostringstream body;
                body << in.rdbuf();
                self->reply(200, "application/octet-stream", body.str(),
                            {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
            });
        },
        false);
}

// One request passed on to the camera and its answer passed back.
class CameraCall : public std::enable_shared_from_this<CameraCall> {
public:
    // Holding page_ keeps the page's HttpSession alive until done or fail answers it. The stream
    // runs on the server's io_context.
    CameraCall(Server::Impl* server, std::shared_ptr<HttpSession> page)
        : server_(server), page_(std::move(page)), stream_(server->ioc) {}

    // Builds a new request instead of copying the page's: only the listed headers pass. Host names
    // the camera, and the cookies lose the session cookie.
    void run(Request req) {
        const ServerConfig& c = server_->cfg;
        out_.method(req.method());
        out_.target(req.target());
        out_.version(11);
        out_.set(http::field::host, c.cameraHost + ":" + std::to_string(c.cameraPort));
        for (auto f : {http::field::content_type, http::field::accept, http::field::accept_language,
                       http::field::user_agent, http::field::if_modified_since, http::field::if_none_match})
            if (req.count(f)) out_.set(f, req[f]);
        std::string cookies = cookiesForCamera(std::string(req[http::field::cookie]));
        if (!cookies.empty()) out_.set(http::field::cookie, cookies);
        out_.set(http::field::accept_encoding, "identity");  // our script goes into the text
        // With the camera closing after its answer, the read can end at end of stream.
        out_.set(http::field::connection, "close");
        out_.body() = std::move(req.body());
        out_.prepare_payload();
        parser_.body_limit(c.maxCameraAnswer);
        auto self = shared_from_this();
        // One deadline covers resolve, connect, write and read together.
        stream_.expires_after(std::chrono::seconds(c.cameraTimeoutSeconds));
        tcp::resolver resolver(server_->ioc);
        beast::error_code ec;
        // Resolved synchronously on the network thread before connecting.
        auto endpoints = resolver.resolve(c.cameraHost, std::to_string(c.cameraPort), ec);
        if (ec) return fail("the camera's address does not resolve");
        stream_.async_connect(endpoints, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->fail("the camera does not answer");
            http::async_write(self->stream_, self->out_, [self](beast::error_code ec, size_t) {
                if (ec) return self->fail("the camera does not answer");
                http::async_read(self->stream_, self->buffer_, self->parser_, [self](beast::error_code ec, size_t) {
                    // end_of_stream counts as success because the camera was asked to close after
                    // answering.
                    if (ec && ec != http::error::end_of_stream) return self->fail("the camera's answer broke off");
                    self->done();
                });
            });
        });
    }

private:
    // The 502 also closes the page's connection.
    void fail(const std::string& why) { page_->refuse(502, why); }
    void done() {
        http::response<http::string_body> res = parser_.release();
        std::string type(res[http::field::content_type]);
        std::string body = std::move(res.body());
        // HTML is found by Content-Type only, in any letter case.
        if (lower(type).find("text/html") != std::string::npos) body = injectScript(body);
        std::vector<std::pair<std::string, std::string>> headers;
        // Only these camera headers reach the page, Location unchanged; the status code passes
        // through as it is.
        for (auto f : {http::field::location, http::field::last_modified, http::field::etag, http::field::set_cookie})
            for (auto r = res.equal_range(f); r.first != r.second; ++r.first)
                headers.emplace_back(std::string(r.first->name_string()), std::string(r.first->value()));
        page_->reply(res.result_int(), type.empty() ? "application/octet-stream" : type, std::move(body), headers);
    }

    Server::Impl* server_;
    std::shared_ptr<HttpSession> page_;
    beast::tcp_stream stream_;
    http::request<http::string_body> out_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

void HttpSession::proxy(Request req) {
    auto c = std::make_shared<CameraCall>(server_, shared_from_this());
    c->run(std::move(req));
}

}  // namespace

// After an accept error the loop ends once stopping or closed; otherwise it accepts again. Each
// new HttpSession keeps itself alive through its own handlers.
void Server::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (stopped || !acceptor.is_open()) return;
        } else {
            // Pictures leave as soon as they are written, not held back for more (Nagle).
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(std::move(socket), this)->run();
        }
        accept();
    });
}

Server::Server(ServerConfig config, PluginSide* side) : impl_(std::make_unique<Impl>()) {
    impl_->cfg = std::move(config);
    // An empty token is replaced so the enter path always needs a real one.
    if (impl_->cfg.token.empty()) impl_->cfg.token = randomToken();
    impl_->calls = RateLimit(impl_->cfg.callsPerSecond);
    impl_->script = impl_->cfg.script;
    const std::string mark = "/*KESTROVA_NAMES*/null";
    size_t at = impl_->script.find(mark);
    // Only the first occurrence of the mark is replaced.
    if (at != std::string::npos) impl_->script.replace(at, mark.size(), namesJson());
    impl_->side = side;
}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
    Impl& s = *impl_;
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.cfg.port);
    s.acceptor.open(at.protocol(), ec);
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(at, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(s.cfg.port) + ": " + ec.message();
        return false;
    }
    s.port = s.acceptor.local_endpoint().port();
    // Posting is enabled before the network thread starts, so answers queued early still run.
    s.poster->ioc = &s.ioc;
    s.accept();
    s.thread = std::thread([&s] { s.ioc.run(); });
    return true;
}

void Server::stop() {
    Impl& s = *impl_;
    // exchange lets only the first call proceed. Clearing the Poster under its lock first means no
    // new work reaches the io_context, and handlers still pending when ioc.stop runs are never
    // run.
    if (s.stopped.exchange(true)) return;
    {
        std::lock_guard<std::mutex> g(s.poster->lock);
        s.poster->ioc = nullptr;
    }
    s.ioc.stop();
    if (s.thread.joinable()) s.thread.join();
    beast::error_code ec;
    s.acceptor.close(ec);
}

unsigned short Server::port() const { return impl_->port; }

std::string Server::entryUrl() const {
    // The link the user opens first; its token turns into the session cookie once.
    return impl_->origin() + "/__kestrova/enter?token=" + impl_->cfg.token;
}

}  // namespace bridge
}  // namespace kestrova
