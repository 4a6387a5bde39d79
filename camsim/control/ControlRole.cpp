/*
 * Plays the camera end of the control channel: a role object per connection whose first message is
 * a login routes logins, keepalives, CGI requests and upload pieces into ControlCamera, which
 * records each under lock_ for a test to read back and answers them. Every answer goes through
 * send, where the fault chosen with setFault can silence, cut, garble or close a connection.
 * Closes and delayed answers are only queued under lock_; the connection's own onTick carries them
 * out. Tests can also push events, snapshots and raw bytes to the connection of the last accepted
 * login.
 */
#include "ControlRole.h"

#include "h264/MsgHead.h"
#include "runtime/clock.h"
#include "runtime/wire.h"

#include <kestrova/vlrecords.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace camsim {

namespace {

struct SizeRow {
    int command;
    int plain;
};

// Plain payload sizes of the camera's messages on the control channel.
constexpr SizeRow kSizes[] = {
    {28, 76},   {100, 2219}, {102, 1},  {103, 2},  {104, 2},  {105, 2},   {106, 545}, {107, 289},
    {108, 2},   {109, 82},   {110, 6},  {111, 4},  {112, 4},  {113, 4},   {119, 4},   {120, 82},
    {151, 1},   {152, 1},    {153, 1},  {154, 1},  {155, 1},  {156, 130}, {157, 2},   {158, 4},
    {159, 1},   {160, 1},    {162, 4},  {200, 342}, {300, 5}, {303, 32},  {602, 4},   {604, 4},
    {605, 4},
};

// Reads a fixed-size char field that may lack a terminator: it stops at the first NUL or after
// size bytes, whichever comes first.
std::string field(const char* at, size_t size) { return std::string(at, strnlen(at, size)); }

// Returns the value of the first item whose key equals name in an &-separated query, or empty when
// there is none; an item without '=' never matches. For "cmd=getDevInfo&usr=a" and name "usr", the
// first item's key "cmd" fails and the second pass returns "a".
std::string param(const std::string& query, const std::string& name, bool decodeValues) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.compare(0, eq, name) == 0) {
            std::string v = item.substr(eq + 1);
            return decodeValues ? PercentDecode(v) : v;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return std::string();
}

// resultBlock(-2) gives "<CGI_Result>\n<result>-2</result>\n</CGI_Result>"; inner lines go between
// the result and the closing tag.
std::string resultBlock(int result, const std::string& inner = std::string()) {
    return "<CGI_Result>\n<result>" + std::to_string(result) + "</result>\n" + inner + "</CGI_Result>";
}

// Canned bodies for a few commands with result 0; fwUpgrade and importConfig report uploadResult
// and echo the command in flag; any other command gets a bare result 0.
std::string answerFor(const std::string& cmd, int uploadResult) {
    if (cmd == "getDevInfo")
        return resultBlock(0, "<productName>KV-C2 Virtual</productName>\n<serialNo>KV00000000000001</serialNo>\n");
    if (cmd == "getProductAllInfo")
        return resultBlock(0, "<modelName>KV-C2</modelName>\n<motionAreaRows>10</motionAreaRows>\n"
                              "<motionAreaCols>12</motionAreaCols>\n");
    if (cmd == "getPortInfo") return resultBlock(0, "<webPort>88</webPort>\n<httpsPort>443</httpsPort>\n");
    if (cmd == "fwUpgrade" || cmd == "importConfig")
        return resultBlock(uploadResult, "<flag>" + cmd + "</flag>\n");
    return resultBlock(0);
}

}  // namespace

// Linear search over kSizes; a command not listed gives 0, which EventPayload turns into an empty
// payload.
int ControlPlainSize(int command) {
    for (const SizeRow& r : kSizes)
        if (r.command == command) return r.plain;
    return 0;
}

const std::vector<int>& ControlSizedCommands() {
    // Built once, in table order, on first use; as a function-local static its initialisation is
    // thread-safe.
    static const std::vector<int> all = [] {
        std::vector<int> v;
        for (const SizeRow& r : kSizes) v.push_back(r.command);
        return v;
    }();
    return all;
}

// '+' becomes a space and '%' with two hex digits of either case becomes one byte; a '%' without
// them is copied as it is. "a+b%2Fc" gives "a b/c", "a%zz" stays "a%zz".
std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// True only if the first piece set a positive count, that many pieces arrived, every index was
// marked and no piece was rejected; a duplicate raises piecesReceived and adds an error, so it
// fails too.
bool UploadSeen::complete() const {
    return pieceCount > 0 && piecesReceived == pieceCount &&
           std::all_of(have.begin(), have.end(), [](bool b) { return b; }) && errors.empty();
}

class ControlCamera::Role : public DeviceRole {
public:
    explicit Role(ControlCamera& cam) : cam_(cam) {}

    void onMessage(DeviceConn& conn, int command, std::string& payload) override {
        int len = int(payload.size());
        // Taken as encrypted only on a keyed connection with a nonzero length that is a multiple
        // of 16; upload data never is.
        bool encrypted = conn.keyed() && len > 0 && len % 16 == 0 && command != CTRL_UPLOAD_DATA;
        switch (command) {
        case CTRL_LOGIN:
            cam_.onLogin(conn, payload, len);
            break;
        case CTRL_KEEPALIVE: {
            std::lock_guard<std::mutex> g(cam_.lock_);
            // A keepalive shorter than 4 bytes is recorded with value 0.
            uint32_t v = len >= 4 ? ReadLE32(payload.data()) : 0;
            cam_.keepAlives_.push_back({conn.id(), v, len, encrypted, GetTickCount()});
            break;
        }
        case CTRL_HEAD_ONLY_14: {
            std::lock_guard<std::mutex> g(cam_.lock_);
            cam_.headOnly_.push_back(conn.id());
            break;
        }
        case CTRL_CGI_REQUEST:
            cam_.onCgi(conn, payload);
            break;
        case CTRL_UPLOAD_DATA:
            cam_.onPiece(payload);
            break;
        // Other commands are ignored and leave no record.
        default:
            break;
        }
    }

    // Closing belongs to the connection's own thread: a close from another one would race with
    // its receive on the same descriptor.
    void onTick(DeviceConn& conn) override {
        bool close;
        std::vector<std::string> due;
        {
            std::lock_guard<std::mutex> g(cam_.lock_);
            // A close request is consumed here, so it acts once.
            close = cam_.closeRequested_.erase(conn.id()) > 0;
            const int64_t now = GetTickCount();
            auto& d = cam_.delayed_;
            for (auto it = d.begin(); it != d.end();) {
                // Only this connection's answers whose due time has passed; later ones wait for a
                // later tick.
                if (it->connection == conn.id() && it->dueMs <= now) {
                    due.push_back(std::move(it->payload));
                    it = d.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Sent after lock_ is released, because send takes lock_ itself.
        for (auto& payload : due) cam_.send(conn, CTRL_CGI_RESULT, payload, Seal::Full);
        if (close) conn.close();
    }

private:
    ControlCamera& cam_;
};

ControlCamera::ControlCamera(DeviceServer& server) : server_(server) {}

ControlCamera::~ControlCamera() = default;

// Claims only connections whose first command is CTRL_LOGIN; null lets a chained factory, as in
// VirtualCamera, try the media role.
std::unique_ptr<DeviceRole> ControlCamera::makeRole(int firstCommand) {
    if (firstCommand != CTRL_LOGIN) return nullptr;
    return std::make_unique<Role>(*this);
}

// Makes the server create control roles only.
void ControlCamera::install() {
    server_.setRoleFactory([this](int first) { return makeRole(first); });
}

void ControlCamera::setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(lock_);
    user_ = user;
    password_ = password;
}

// Also resets the per-connection send counts, so CloseAfter counts from this call.
void ControlCamera::setFault(ControlFault fault, int count) {
    std::lock_guard<std::mutex> g(lock_);
    fault_ = fault;
    faultCount_ = count;
    sentPerConn_.clear();
}

// The connection of the last accepted login among the server's current connections; null once it
// has gone.
std::shared_ptr<DeviceConn> ControlCamera::current() const {
    int id;
    {
        std::lock_guard<std::mutex> g(lock_);
        id = currentConn_;
    }
    for (auto& c : server_.connections())
        if (c->id() == id) return c;
    return nullptr;
}

// With CloseAfter and faultCount_ 2, the first two messages go out, the second also queues a
// close, and any later one is refused and queues a close again. Silent, or a connection already
// stalled, sends nothing.
bool ControlCamera::send(DeviceConn& conn, int command, const std::string& payload, Seal seal) {
    ControlFault fault;
    bool lastBeforeClose = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        fault = fault_;
        if (fault == ControlFault::Silent || stalled_[conn.id()]) return false;
        // StallMidMessage lets one message partly through and marks the connection, so every later
        // send is refused.
        if (fault == ControlFault::StallMidMessage) stalled_[conn.id()] = true;
        int& sent = sentPerConn_[conn.id()];
        if (fault == ControlFault::CloseAfter) {
            if (sent >= faultCount_) {
                closeRequested_.insert(conn.id());
                return false;
            }
            lastBeforeClose = sent + 1 >= faultCount_;
        }
        ++sent;
    }
    if (fault == ControlFault::Garbage) {
        // No "VLRA" anywhere in it, so the client must skip it byte by byte.
        static const std::string junk = std::string("garbage\x01\x02VLR\0\xff", 13) + "VL" + std::string(7, '\xee');
        conn.sendRaw(junk);
    }
    if (fault == ControlFault::StallMidMessage) {
        // The whole message as it would go out, cut in half; the connection then stays open.
        int len = int(payload.size());
        char* m = VlraMallocHead(command, len);
        if (!m) return false;
        std::memcpy(m + kVlraHeadSize, payload.data(), payload.size());
        std::string bytes(m, size_t(len));
        free(m);
        return conn.sendRaw(bytes.substr(0, std::max<size_t>(kVlraHeadSize + 1, bytes.size() / 2)));
    }
    // Under Garbage the real message still follows the junk.
    bool ok = conn.sendMessage(command, payload, seal);
    // The close is queued only after the last allowed message was handed over, so it follows that
    // message.
    if (lastBeforeClose) {
        std::lock_guard<std::mutex> g(lock_);
        closeRequested_.insert(conn.id());
    }
    return ok;
}

// A negative size takes the table size. INIT_INFO of exactly the record's size gets a real record
// with result 0; anything else is filler (command + 7i) & 0x7f, so command 100 gives bytes 100,
// 107, 114, 121, 0 and so on.
std::string ControlCamera::EventPayload(int command, int size) {
    if (size < 0) size = ControlPlainSize(command);
    if (command == NET_MSG_INIT_INFO && size == int(sizeof(tagInitInfoMsg))) return InitInfoPayload(0);
    std::string p(size_t(std::max(size, 0)), '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = char((command + i * 7) & 0x7f);
    return p;
}

// The whole record is zeroed first, so unset fields and the rest of each name array are zero;
// multi-byte numbers are written little-endian.
std::string ControlCamera::InitInfoPayload(int32_t result) {
    tagInitInfoMsg info;
    std::memset(&info, 0, sizeof info);
    WriteLE32(&info.result, uint32_t(result));
    info.recordState = 0;
    info.volume = 50;
    info.ledState = 1;
    info.presetPointCnt = 2;
    std::strcpy(info.presetPointList[0], "Door");
    std::strcpy(info.presetPointList[1], "Window");
    info.cruiseMapCnt = 1;
    std::strcpy(info.cruiseMapList[0], "Round");
    info.mainStreamType = 0;
    info.brightness = 50;
    info.contrast = 50;
    info.hue = 50;
    info.saturation = 50;
    info.sharpness = 50;
    info.pwrFreq = 1;
    std::memcpy(info.mac, "00626E000001", 12);
    WriteLE32(&info.ver.userRight, 2u);
    return std::string(reinterpret_cast<const char*>(&info), sizeof info);
}

// A short payload is zero-padded into the record, but only a full-size one with matching user and
// password is accepted. Every attempt is logged; an accepted one becomes the current connection.
void ControlCamera::onLogin(DeviceConn& conn, const std::string& payload, int wireLength) {
    tagLoginReqMsg login;
    std::memset(&login, 0, sizeof login);
    std::memcpy(&login, payload.data(), std::min(payload.size(), sizeof login));
    LoginSeen seen;
    seen.connection = conn.id();
    seen.user = field(login.userName, sizeof login.userName);
    seen.password = field(login.password, sizeof login.password);
    seen.userId = ReadLE32(&login.userId);
    seen.accessMode = int32_t(ReadLE32(&login.accessMode));
    seen.wireLength = wireLength;
    seen.encrypted = conn.keyed() && wireLength % 16 == 0;
    seen.atMs = GetTickCount();
    std::string record;
    {
        std::lock_guard<std::mutex> g(lock_);
        seen.accepted = payload.size() >= sizeof login && seen.user == user_ && seen.password == password_;
        logins_.push_back(seen);
        if (seen.accepted) {
            currentConn_ = conn.id();
            accepted_.insert(conn.id());
        }
        record = initInfo_;
    }
    // With answerLogin_ off the login is recorded but not answered.
    if (!answerLogin_) return;
    const int32_t result = seen.accepted ? 0 : refusal_.load();
    // Without a record from setInitInfo a fresh one is built; a set record keeps its own leading
    // result on success and gets the refusal code written over it otherwise, while one under 4
    // bytes goes out unchanged.
    if (record.empty()) {
        record = InitInfoPayload(result);
    } else if (record.size() >= 4) {
        WriteLE32(&record[0], uint32_t(result == 0 ? ReadLE32(record.data()) : uint32_t(result)));
    }
    send(conn, NET_MSG_INIT_INFO, record, Seal::Full);
}

void ControlCamera::onCgi(DeviceConn& conn, const std::string& payload) {
    CgiSeen seen;
    seen.connection = conn.id();
    seen.wire = payload.substr(0, strnlen(payload.data(), payload.size()));  // AES padding is zeros
    seen.encrypted = conn.keyed() && payload.size() % 16 == 0;
    // A request percent-encoded as a whole (the encrypted "getProductAllInfo") does not start with
    // its path's slash: decode it once, then read the query as it stands.
    bool whole = !seen.wire.empty() && seen.wire[0] != '/';
    seen.decoded = whole ? PercentDecode(seen.wire) : seen.wire;
    size_t q = seen.decoded.find('?');
    std::string query = q == std::string::npos ? std::string() : seen.decoded.substr(q + 1);
    // In a request encoded as a whole the values were decoded with it, so they are not decoded a
    // second time.
    seen.command = param(query, "cmd", !whole);
    std::string usr = param(query, "usr", !whole), pwd = param(query, "pwd", !whole);
    bool credentialsOk;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Both credentials must match exactly, otherwise the block has result -2, unless a set
        // answer for the command replaces it.
        credentialsOk = usr == user_ && pwd == password_;
        cgi_.push_back(seen);
    }
    std::string block = credentialsOk ? answerFor(seen.command, uploadResult_.load()) : resultBlock(-2);
    // With trailingNames_ the command name is appended after the block.
    std::string trailing = trailingNames_ ? seen.command : std::string();
    std::string jpeg;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A stored snapshot answers snapPicture with the JPEG; a set answer for it still decides
        // whether and when, since a silent or delayed one returns first.
        if (seen.command == "snapPicture") jpeg = snapshotJpeg_;
        auto it = cgiAnswers_.find(seen.command);
        if (it != cgiAnswers_.end()) {
            if (!it->second.answer) return;
            block = it->second.block;
            if (it->second.delayMs > 0) {
                // Queued with its due time and sent by this connection's onTick.
                delayed_.push_back({conn.id(), GetTickCount() + it->second.delayMs, block + trailing});
                return;
            }
        }
    }
    if (!jpeg.empty()) {
        send(conn, NET_MSG_SNAPSHOT, jpeg, Seal::Heads);
        return;
    }
    send(conn, CTRL_CGI_RESULT, block + trailing, Seal::Full);
}

// Records upload pieces by file name. The first piece of a name fixes size, kind and count; each
// piece is checked against them, and a failing check adds an error and stores nothing. With
// fileSize 2500 and count 3, pieces 0 and 1 carry 1024 bytes each and piece 2 carries 452 at
// offset 2048.
void ControlCamera::onPiece(const std::string& payload) {
    ++pieces_;
    tagUploadPieceMsg piece;
    std::memset(&piece, 0, sizeof piece);
    std::memcpy(&piece, payload.data(), std::min(payload.size(), sizeof piece));
    std::string name = field(piece.fileName, sizeof piece.fileName);
    int32_t size = int32_t(ReadLE32(&piece.fileSize));
    int16_t kind = int16_t(ReadLE16(&piece.kind));
    int count = int16_t(ReadLE16(&piece.pieceCount));
    int index = int16_t(ReadLE16(&piece.pieceIndex));
    int dataLen = int16_t(ReadLE16(&piece.dataLength));

    std::lock_guard<std::mutex> g(lock_);
    // Under CloseOnUpload any piece asks for the current connection to close.
    if (fault_ == ControlFault::CloseOnUpload) closeRequested_.insert(currentConn_);
    auto it = uploads_.find(name);
    if (it == uploads_.end()) {
        UploadSeen u;
        u.name = name;
        u.fileSize = size;
        u.kind = kind;
        u.pieceCount = count;
        // A negative size or count leaves data and have empty.
        if (size >= 0 && count >= 0) {
            u.data.assign(size_t(size), '\0');
            u.have.assign(size_t(count), false);
        }
        it = uploads_.emplace(name, std::move(u)).first;
    }
    UploadSeen& u = it->second;
    ++u.piecesReceived;
    auto fail = [&](const std::string& why) { u.errors.push_back("piece " + std::to_string(index) + ": " + why); };
    // Only a payload of exactly the record's size is accepted.
    if (payload.size() != sizeof piece) return fail("payload of " + std::to_string(payload.size()) + " bytes");
    if (size != u.fileSize || kind != u.kind || count != u.pieceCount) return fail("header differs from piece 0");
    if (index < 0 || index >= count) return fail("index out of range");
    if (dataLen < 1 || dataLen > 1024) return fail("data length " + std::to_string(dataLen));
    long long offset = 1024LL * index;
    if (offset + dataLen > size) return fail("data beyond the file size");
    if (index < count - 1 && dataLen != 1024) return fail("short piece before the last");
    if (u.have[size_t(index)]) return fail("sent twice");
    // Bytes after dataLen in the 1024-byte area must be zero.
    for (int i = dataLen; i < 1024; ++i)
        if (piece.data[i] != 0) return fail("data area not zero after the data");
    u.have[size_t(index)] = true;
    std::memcpy(&u.data[size_t(offset)], piece.data, size_t(dataLen));
}

bool ControlCamera::sendEvent(int command, int size) { return sendPayload(command, EventPayload(command, size)); }

// Goes to the last accepted login's connection; false when it is gone or send refuses.
bool ControlCamera::sendPayload(int command, const std::string& payload, Seal seal) {
    auto c = current();
    return c && send(*c, command, payload, seal);
}

bool ControlCamera::sendSnapshot(const std::string& jpeg) { return sendPayload(NET_MSG_SNAPSHOT, jpeg, Seal::Heads); }

bool ControlCamera::sendCgiResult(const std::string& block, const std::string& trailing) {
    return sendPayload(CTRL_CGI_RESULT, block + trailing, Seal::Full);
}

void ControlCamera::setInitInfo(const std::string& payload) {
    std::lock_guard<std::mutex> g(lock_);
    initInfo_ = payload;
}

void ControlCamera::setCgiAnswer(const std::string& command, const std::string& block, int delayMs, bool answer) {
    std::lock_guard<std::mutex> g(lock_);
    cgiAnswers_[command] = CgiAnswer{block, delayMs, answer};
}

void ControlCamera::setSnapshotJpeg(const std::string& jpeg) {
    std::lock_guard<std::mutex> g(lock_);
    snapshotJpeg_ = jpeg;
}

// Any connection by id, still subject to send's faults.
bool ControlCamera::sendPayloadTo(int connection, int command, const std::string& payload, Seal seal) {
    for (auto& c : server_.connections())
        if (c->id() == connection) return send(*c, command, payload, seal);
    return false;
}

// Open connections are gathered before lock_ is taken; the result is the accepted ones among them.
std::vector<int> ControlCamera::loggedInConnections() const {
    std::set<int> open;
    for (auto& c : server_.connections())
        if (c->open()) open.insert(c->id());
    std::lock_guard<std::mutex> g(lock_);
    std::vector<int> out;
    for (int id : accepted_)
        if (open.count(id)) out.push_back(id);
    return out;
}

// Raw bytes skip send, so no fault applies to them.
bool ControlCamera::sendRawBytes(const std::string& bytes) {
    auto c = current();
    return c && c->sendRaw(bytes);
}

// Only queues the close; the connection's onTick carries it out.
bool ControlCamera::closeCurrent() {
    auto c = current();
    if (!c) return false;
    std::lock_guard<std::mutex> g(lock_);
    closeRequested_.insert(c->id());
    return true;
}

std::vector<LoginSeen> ControlCamera::logins() const {
    std::lock_guard<std::mutex> g(lock_);
    return logins_;
}

std::vector<KeepAliveSeen> ControlCamera::keepAlives() const {
    std::lock_guard<std::mutex> g(lock_);
    return keepAlives_;
}

std::vector<CgiSeen> ControlCamera::cgiRequests() const {
    std::lock_guard<std::mutex> g(lock_);
    return cgi_;
}

std::vector<int> ControlCamera::headOnly14() const {
    std::lock_guard<std::mutex> g(lock_);
    return headOnly_;
}

std::map<std::string, UploadSeen> ControlCamera::uploads() const {
    std::lock_guard<std::mutex> g(lock_);
    return uploads_;
}

// Clears the records, pending delayed answers and the piece count; credentials, fault settings,
// set answers and accepted connections stay.
void ControlCamera::clear() {
    std::lock_guard<std::mutex> g(lock_);
    logins_.clear();
    keepAlives_.clear();
    cgi_.clear();
    headOnly_.clear();
    uploads_.clear();
    delayed_.clear();
    pieces_ = 0;
}

// Gives a loopback port_ whose listen queue is already full. If bind or listen fails, port_ keeps
// its initial value; if the filler's connect fails, it is closed and set to -1.
NeverAcceptPort::NeverAcceptPort() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 0) != 0) return;
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // One queued connection fills a backlog of 0; nobody ever accepts it.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(filler_);
        filler_ = -1;
    }
}

NeverAcceptPort::~NeverAcceptPort() {
    if (filler_ >= 0) ::close(filler_);
    if (listen_ >= 0) ::close(listen_);
}

}  // namespace camsim
