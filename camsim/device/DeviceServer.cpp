/*
 * Runs the device side of the binary channel. Two accept threads, one for TCP and one for UDT,
 * wake every 10 ms to check for a stop, and hand each socket to startConn, which creates a
 * DeviceConn and a serving thread. serve collects bytes, strips an optional SERVERPUSH preamble,
 * cuts messages at their headers, decrypts them, logs each one in received_ and passes it to the
 * role chosen by the first command that is not a key exchange. handleKeyExchange installs the
 * session key, and from then on sendMessage encrypts and serve decrypts. stop must join the accept
 * threads before it collects the connections.
 */
#include "DeviceServer.h"

#include "h264/Encrypt.h"
#include "h264/MsgHead.h"
#include "h264/Security.h"
#include "runtime/clock.h"
#include "runtime/wire.h"
#include "transport/UdtStartup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace camsim {

namespace {

// Both the poll timeout and the UDT receive timeout; it bounds how long any thread takes to notice
// stopping_ and sets the pace of onTick when a connection is idle.
constexpr int kWaitMs = 10;
// Far above any real message; a client that claims more is broken and is dropped.
constexpr int32_t kMaxClientMessage = 4 << 20;
constexpr char kPreambleStart[] = "SERVERPUSH";

// Compares only up to the shorter length, so a partial start such as "SERV" already counts as a
// match and serve keeps waiting for the rest instead of treating the bytes as a message.
bool isPrefixOf(const std::string& have, const char* full) {
    size_t n = std::min(have.size(), std::strlen(full));
    return have.compare(0, n, full, n) == 0;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

DeviceConn::DeviceConn(int id, bool udt, int handle) : id_(id), udt_(udt), handle_(handle), enc_(new CEncrypt()) {}

DeviceConn::~DeviceConn() { close(); }

// The exchange lets only the first caller release the handle, so the destructor after an explicit
// close does nothing; holding lock_ keeps the release from running while a send holds the
// descriptor.
void DeviceConn::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_.exchange(false)) return;
    if (udt_)
        UDT::close(handle_);
    else
        ::shutdown(handle_, SHUT_RDWR), ::close(handle_);
}

// Shutting down without closing keeps the descriptor number in use, so it cannot be reused while
// the serving thread still reads from it; UDT sockets get nothing here and rely on their own
// timeouts.
void DeviceConn::interrupt() {
    std::lock_guard<std::mutex> g(lock_);
    if (open_ && !udt_) ::shutdown(handle_, SHUT_RDWR);
}

// Gives the 16 key bytes once a key is set, and an empty string before.
std::string DeviceConn::sessionKey() const {
    std::lock_guard<std::mutex> g(lock_);
    return std::string(enc_->GetAESKey(), enc_->HasAESKey() ? 16 : 0);
}

std::string DeviceConn::preamble() const {
    std::lock_guard<std::mutex> g(lock_);
    return preamble_;
}

// Returning 0 on an idle wait lets serve run onTick and recheck stopping_; a peer's orderly close
// (recv gives 0) is reported as closed.
int DeviceConn::recvSome(char* buf, int cap) {
    if (!open_) return -1;
    if (udt_) {
        int n = UDT::recv(handle_, buf, cap, 0);
        if (n == UDT::ERROR) {
            int code = UDT::getlasterror().getErrorCode();
            // acceptUdt sets a 10 ms receive timeout, so a timeout here means idle, not failure.
            return code == UDT::ERRORINFO::ETIMEOUT ? 0 : -1;
        }
        return n;
    }
    pollfd p{handle_, POLLIN, 0};
    int rc = poll(&p, 1, kWaitMs);
    if (rc == 0 || (rc < 0 && errno == EINTR)) return 0;
    if (rc < 0) return -1;
    ssize_t n = ::recv(handle_, buf, size_t(cap), 0);
    if (n == 0) return -1;
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return int(n);
}

// Loops over partial sends and gives up once open_ drops, which returns false because bytes
// remain; a peer that stops reading makes the send fail after the 2 s send timeout set at accept.
bool DeviceConn::sendAll(const char* data, size_t len) {
    while (len > 0 && open_) {
        if (udt_) {
            int n = UDT::send(handle_, data, int(len), 0);
            if (n == UDT::ERROR) return false;
            data += n;
            len -= size_t(n);
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the process.
            ssize_t n = ::send(handle_, data, len, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            len -= size_t(n);
        }
    }
    return len == 0;
}

bool DeviceConn::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    return open_ && sendAll(bytes.data(), bytes.size());
}

bool DeviceConn::sendMessage(int command, const std::string& payload, Seal seal) {
    std::lock_guard<std::mutex> g(lock_);
    if (!open_) return false;
    std::string body = payload;
    // Empty payloads and Seal::None go out plain even on a keyed session.
    if (keyed_ && !body.empty() && seal != Seal::None) {
        if (seal == Seal::Heads) {
            VlEncryptBlockHeads(*enc_, &body[0], int(body.size()));
        } else {
            int len = int(body.size());
            std::string out(body.size() + CEncrypt::kAesBlock, '\0');
            // If AESEncode fails, the payload is sent unencrypted rather than dropped.
            if (enc_->AESEncode(body.data(), len, &out[0], true) == 0) body.assign(out.data(), size_t(len));
        }
    }
    int len = int(body.size());
    char* msg = VlraMallocHead(command, len);
    if (!msg) return false;
    std::memcpy(msg + kVlraHeadSize, body.data(), body.size());
    bool ok = sendAll(msg, size_t(len));
    free(msg);
    return ok;
}

DeviceServer::DeviceServer() = default;

DeviceServer::~DeviceServer() { stop(); }

bool DeviceServer::start(unsigned short port, bool withUdt) {
    // Port 0 lets the kernel choose; getsockname then reads the real number so UDT can bind the
    // same one.
    tcpListen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcpListen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(port);
    if (bind(tcpListen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(tcpListen_, 16) != 0) {
        ::close(tcpListen_);
        tcpListen_ = -1;
        return false;
    }
    socklen_t slen = sizeof sa;
    getsockname(tcpListen_, reinterpret_cast<sockaddr*>(&sa), &slen);
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    tcpThread_ = std::thread(&DeviceServer::acceptTcp, this);
    // A UDT failure leaves the server running on TCP only; start still returns true.
    if (withUdt) {
        UdtStartupOnce();
        udtListen_ = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in ua = loopback(port_);
        bool block = false;
        // A non-blocking listener makes UDT::accept return at once, so acceptUdt can sleep 10 ms
        // and recheck stopping_.
        UDT::setsockopt(udtListen_, 0, UDT_RCVSYN, &block, sizeof block);
        if (UDT::bind(udtListen_, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == UDT::ERROR ||
            UDT::listen(udtListen_, 16) == UDT::ERROR) {
            UDT::close(udtListen_);
            udtListen_ = -1;
        } else {
            udtThread_ = std::thread(&DeviceServer::acceptUdt, this);
        }
    }
    return true;
}

void DeviceServer::stop() {
    // The exchange makes a second call, such as the destructor's after an explicit stop, a no-op.
    if (stopping_.exchange(true)) return;
    // Joining the accept threads first means no startConn can add a connection after conns_ is
    // copied below.
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udtThread_.joinable()) udtThread_.join();
    if (tcpListen_ >= 0) ::close(tcpListen_);
    if (udtListen_ >= 0) UDT::close(udtListen_);
    tcpListen_ = udtListen_ = -1;
    // Each connection's thread sees the stop within its next wait; a send blocked on a client
    // that reads nothing is woken by the shutdown. The descriptors are closed once no thread uses
    // them.
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<DeviceConn>> conns;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_) c->interrupt();
        threads.swap(connThreads_);
        conns = conns_;
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (auto& c : conns) c->close();
}

void DeviceServer::setRoleFactory(RoleFactory factory) {
    std::lock_guard<std::mutex> g(lock_);
    factory_ = std::move(factory);
}

void DeviceServer::acceptTcp() {
    while (!stopping_) {
        pollfd p{tcpListen_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) continue;
        int fd = accept4(tcpListen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A refused socket never reaches startConn, so connectionCount does not count it.
        if (refuse_) {
            ::close(fd);
            continue;
        }
        // A client that stops reading must not hold a sender (and so stop()) forever.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        startConn(false, fd, std::string());
    }
}

void DeviceServer::acceptUdt() {
    while (!stopping_) {
        sockaddr_in peer{};
        int len = sizeof peer;
        UDTSOCKET s = UDT::accept(udtListen_, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s == UDT::INVALID_SOCK) {
            usleep(kWaitMs * 1000);
            continue;
        }
        if (refuse_) {
            UDT::close(s);
            continue;
        }
        // The accepted socket is made blocking with a 10 ms receive timeout so recvSome behaves
        // like the TCP poll, plus the same 2 s send limit as TCP.
        bool block = true;
        int timeout = kWaitMs, sndTimeout = 2000;
        UDT::setsockopt(s, 0, UDT_RCVSYN, &block, sizeof block);
        UDT::setsockopt(s, 0, UDT_RCVTIMEO, &timeout, sizeof timeout);
        UDT::setsockopt(s, 0, UDT_SNDTIMEO, &sndTimeout, sizeof sndTimeout);
        startConn(true, s, std::string());
    }
}

void DeviceServer::adoptTcp(int fd, const std::string& preamble) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    startConn(false, fd, preamble);
}

void DeviceServer::startConn(bool udt, int handle, std::string pending) {
    // Ids start at 1; accepted_ counts both accepted and adopted connections.
    auto conn = std::make_shared<DeviceConn>(nextId_++, udt, handle);
    ++accepted_;
    std::lock_guard<std::mutex> g(lock_);
    conns_.push_back(conn);
    // The thread is registered under lock_ so stop's swap of connThreads_ either sees it or runs
    // before it exists.
    connThreads_.emplace_back(&DeviceServer::serve, this, conn, std::move(pending));
}

// `pending` may already hold bytes read elsewhere (adoptTcp), and they are parsed before the first
// read.
void DeviceServer::serve(std::shared_ptr<DeviceConn> conn, std::string pending) {
    std::unique_ptr<DeviceRole> role;
    bool atStart = true;
    std::vector<char> buf(65536);
    while (!stopping_ && conn->open()) {
        int n = conn->recvSome(buf.data(), int(buf.size()));
        if (n < 0) break;
        pending.append(buf.data(), size_t(n));

        // A client whose binary port is the web port says "SERVERPUSH ..." first.
        if (atStart && !pending.empty()) {
            if (isPrefixOf(pending, kPreambleStart)) {
                size_t end = pending.find("\r\n\r\n");
                // The preamble is kept only once both the full 10-character marker and the blank
                // line that ends it have arrived; more than 4096 bytes without them drops the
                // connection.
                if (pending.size() < sizeof kPreambleStart - 1 || end == std::string::npos) {
                    if (pending.size() > 4096) break;
                    if (role) role->onTick(*conn);
                    continue;
                }
                std::lock_guard<std::mutex> g(conn->lock_);
                conn->preamble_ = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
            }
            // Checked only once: if the first bytes do not look like the marker, a later
            // SERVERPUSH is parsed as ordinary data.
            atStart = false;
        }

        // Bytes that do not start a valid header are dropped one at a time, which moves the parser
        // past garbage until a real header lines up.
        while (pending.size() >= size_t(kVlraHeadSize) && conn->open()) {
            if (!VlraCheck(pending.data())) {
                pending.erase(0, 1);
                continue;
            }
            // A negative or oversized length means framing cannot be trusted, so the connection
            // ends rather than the stream being searched for the next header.
            int32_t len = int32_t(ReadLE32(pending.data() + 8));
            if (len < 0 || len > kMaxClientMessage) {
                conn->close();
                break;
            }
            // Waits for the whole body; the header stays in pending until the rest arrives.
            if (pending.size() < size_t(kVlraHeadSize) + size_t(len)) break;
            int command = VlraCommand(pending.data());
            std::string payload = pending.substr(size_t(kVlraHeadSize), size_t(len));
            pending.erase(0, size_t(kVlraHeadSize) + size_t(len));

            // The key exchange and upload pieces always travel unencrypted; other messages are
            // decrypted only on a keyed session and when they have a body.
            bool decrypt = conn->keyed() && len > 0 && command != CTRL_KEY_EXCHANGE && command != CTRL_UPLOAD_DATA;
            if (decrypt) {
                std::lock_guard<std::mutex> g(conn->lock_);
                if (command == 6) {
                    // Talk data is sealed only when it carries 128 bytes or more after its
                    // 4-byte length field.
                    if (len >= 4 + 128) VlDecryptBlockHeads(*conn->enc_, &payload[0], len);
                } else if (len % CEncrypt::kAesBlock == 0) {
                    std::string out(payload.size(), '\0');
                    if (conn->enc_->AESDecode(payload.data(), len, &out[0], true) == 0) payload = out;
                }
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                // Every message, the key exchange included, is logged before the role sees it, so
                // later changes the role makes to `payload` do not appear here.
                received_.push_back({conn->id(), command, payload, len, decrypt, GetTickCount()});
            }
            if (command == CTRL_KEY_EXCHANGE) {
                handleKeyExchange(*conn, payload);
                continue;
            }
            if (!role) {
                RoleFactory f;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    // The factory is copied under lock_ so setRoleFactory can run on another
                    // thread meanwhile.
                    f = factory_;
                }
                if (f) role = f(command);
                if (!role) {
                    conn->close();
                    break;
                }
            }
            role->onMessage(*conn, command, payload);
        }
        // Runs after each read round, so an idle connection ticks about every 10 ms.
        if (role && conn->open()) role->onTick(*conn);
    }
    conn->close();
}

void DeviceServer::handleKeyExchange(DeviceConn& conn, const std::string& payload) {
    KeyMode mode = keyMode_;
    if (mode == KeyMode::Silent) return;
    // Layout: the DER length sits at offset 4 and the DER key starts at offset 12; for example, a
    // 300-byte payload allows a DER length of at most 288. Malformed input gets no reply at all.
    if (payload.size() < 12) return;
    int32_t derLen = int32_t(ReadLE32(payload.data() + 4));
    if (derLen <= 0 || size_t(derLen) > payload.size() - 12) return;
    RSA* pub = nullptr;
    if (CEncrypt::GetPublicKeyFromDER(reinterpret_cast<const unsigned char*>(payload.data() + 12), derLen, &pub) != 0)
        return;
    std::string sealed(32, '\0');
    char key[16];
    CEncrypt::CreateRandAESKey(key, sizeof key);
    if (mode == KeyMode::Garble) {
        std::random_device rd;
        for (auto& c : sealed) c = char(rd());
    } else {
        // Reply layout: the result at offset 0 (1 for Refuse), the key length 16 at offset 4, and
        // the key at offset 12, padded to 32 bytes before RSA.
        std::string plain(32, '\0');
        WriteLE32(&plain[0], mode == KeyMode::Refuse ? 1u : 0u);
        WriteLE32(&plain[4], 16u);
        std::memcpy(&plain[12], key, 16);
        int outLen = 0;
        CEncrypt::RSA_Encode(pub, reinterpret_cast<const unsigned char*>(plain.data()), 32,
                             reinterpret_cast<unsigned char*>(&sealed[0]), outLen);
    }
    RSA_free(pub);
    // The reply itself goes out before the key takes effect.
    conn.sendMessage(CTRL_KEY_EXCHANGE, sealed, Seal::None);
    // Only Answer installs the key; Refuse and Garble leave the session unkeyed, so later traffic
    // stays plain.
    if (mode == KeyMode::Answer) {
        std::lock_guard<std::mutex> g(conn.lock_);
        conn.enc_->SetAESKey(key, 16);
        conn.keyed_ = true;
    }
}

std::vector<Received> DeviceServer::received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

void DeviceServer::clearReceived() {
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
}

std::vector<std::shared_ptr<DeviceConn>> DeviceServer::connections() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::shared_ptr<DeviceConn>> open;
    // conns_ is never pruned, so the filter is what hides closed connections.
    for (auto& c : conns_)
        if (c->open()) open.push_back(c);
    return open;
}

// The predicate sees a fresh copy every 5 ms and is always tested at least once, even with a
// timeout of 0.
bool DeviceServer::waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeoutMs) const {
    int64_t end = GetTickCount() + timeoutMs;
    for (;;) {
        if (pred(received())) return true;
        if (GetTickCount() > end) return false;
        usleep(5000);
    }
}

}  // namespace camsim
