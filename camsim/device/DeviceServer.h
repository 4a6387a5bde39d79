// The device side of the H.264 cameras' binary protocol: listeners on 127.0.0.1 for TCP and UDT
// (same port number), one thread per client connection, framing, the device half of the key
// exchange, and payload encryption once a session key is agreed. What a connection does with its
// messages is the job of a role (control or media), chosen by the first command it sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CEncrypt;

namespace camsim {

// How the device answers a client's key message (command 600).
enum class KeyMode {
    Answer,  // a fresh 16-character session key, RSA-wrapped with the client's key
    Refuse,  // a well-formed reply with result 1
    Garble,  // 32 random bytes that decrypt to nothing sensible
    Silent,  // no reply at all
};

// How an outgoing payload is protected once the session is keyed.
enum class Seal {
    Full,   // AES over the whole payload, zero-padded to whole blocks
    Heads,  // only the first 128 bytes of every 4096-byte block (frames, snapshots)
    None,   // never encrypted
};

// One message as the device received it, after decryption.
struct Received {
    int connection;
    int command;
    std::string payload;   // plain, padding kept
    int wireLength;        // the length field as it came
    bool wasEncrypted;
    int64_t atMs;          // GetTickCount when it arrived
};

class DeviceConn {
public:
    DeviceConn(int id, bool udt, int handle);
    ~DeviceConn();
    DeviceConn(const DeviceConn&) = delete;
    DeviceConn& operator=(const DeviceConn&) = delete;

    // Thread-safe. False once the connection is gone.
    bool sendMessage(int command, const std::string& payload, Seal seal = Seal::Full);
    // Bytes exactly as given: for garbage, partial messages and other faults.
    bool sendRaw(const std::string& bytes);
    void close();
    // Wakes whatever waits on the connection (TCP: shuts it down both ways) without closing it.
    void interrupt();

    int id() const { return id_; }
    bool udt() const { return udt_; }
    bool open() const { return open_.load(); }
    bool keyed() const { return keyed_.load(); }
    std::string sessionKey() const;
    // The "SERVERPUSH" preamble the client sent first, if any.
    std::string preamble() const;

private:
    friend class DeviceServer;
    int recvSome(char* buf, int cap);  // >0 bytes, 0 idle, <0 closed
    bool sendAll(const char* data, size_t len);

    int id_;
    bool udt_;
    int handle_;  // TCP descriptor or UDT socket
    std::atomic<bool> open_{true};
    std::atomic<bool> keyed_{false};
    mutable std::mutex lock_;  // sends, the key, the preamble
    std::unique_ptr<CEncrypt> enc_;
    std::string preamble_;
};

// The protocol logic of one connection. Both calls run on the connection's thread.
class DeviceRole {
public:
    virtual ~DeviceRole() = default;
    // One message, decrypted. `payload` may be modified.
    virtual void onMessage(DeviceConn& conn, int command, std::string& payload) = 0;
    // About every 10 ms while the connection is open: to stream or to send queued events.
    virtual void onTick(DeviceConn& /*conn*/) {}
};

// Chooses the role from the first command other than the key exchange (12 login: control;
// 0, 4, 7: media). Null closes the connection.
using RoleFactory = std::function<std::unique_ptr<DeviceRole>(int firstCommand)>;

class DeviceServer {
public:
    DeviceServer();
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) over TCP, and over UDT on the same number when
    // `withUdt`. False when the port cannot be had.
    bool start(unsigned short port = 0, bool withUdt = true);
    void stop();
    unsigned short port() const { return port_; }

    void setRoleFactory(RoleFactory factory);
    void setKeyMode(KeyMode mode) { keyMode_ = mode; }
    // Refuse: close every new connection at once without reading.
    void setRefuseConnections(bool refuse) { refuse_ = refuse; }

    // A TCP connection accepted elsewhere (the web server, when the client's preamble arrived on
    // the web port): served as if it had come in here. `preamble` is what was already read.
    void adoptTcp(int fd, const std::string& preamble);

    // What every connection received, in order of arrival.
    std::vector<Received> received() const;
    void clearReceived();
    // Open connections, newest last.
    std::vector<std::shared_ptr<DeviceConn>> connections() const;
    int connectionCount() const { return accepted_.load(); }
    // Waits until `pred` holds over the received messages, up to `timeoutMs`. True if it held.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeoutMs) const;

private:
    void acceptTcp();
    void acceptUdt();
    void serve(std::shared_ptr<DeviceConn> conn, std::string pending);
    void handleKeyExchange(DeviceConn& conn, const std::string& payload);
    void startConn(bool udt, int handle, std::string pending);

    unsigned short port_ = 0;
    int tcpListen_ = -1;
    int udtListen_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<KeyMode> keyMode_{KeyMode::Answer};
    std::atomic<bool> refuse_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> nextId_{1};
    std::thread tcpThread_, udtThread_;

    mutable std::mutex lock_;  // everything below
    RoleFactory factory_;
    std::vector<std::shared_ptr<DeviceConn>> conns_;
    std::vector<std::thread> connThreads_;
    std::vector<Received> received_;
};

}  // namespace camsim
