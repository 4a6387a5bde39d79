// The virtual camera's device side, driven by a bare client: preamble, key exchange in every
// mode, encrypted traffic both ways, roles chosen by the first command, over TCP and UDT.
#include "DeviceServer.h"

#include "h264/MsgHead.h"
#include "h264/Security.h"
#include "runtime/wire.h"
#include "support/vlra_test_channel.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using camsim::DeviceServer;
using camsim::KeyMode;

// Answers each message with its command plus 1000 and the same payload, so every reply shows which
// message it belongs to.
struct EchoRole : camsim::DeviceRole {
    void onMessage(camsim::DeviceConn& conn, int command, std::string& payload) override {
        conn.sendMessage(command + 1000, payload);
    }
};

// A client built from the SDK's own pieces, driven step by step.
struct Client {
    // Decoded replies collect in ch.messages. enc holds the keys once exchangeKeys succeeds, and
    // keyed tells send whether to seal.
    VlraTestChannel ch;
    CEncrypt enc;
    bool keyed = false;

    bool connect(unsigned short port, bool udt) { return ch.connectLoopback(port, udt ? 1 : 0); }
    bool sendRaw(const std::string& bytes) { return ch.SendCmdData(bytes.data(), int(bytes.size()), 100) == 1; }
    bool send(int command, const std::string& payload) {
        int total = 0;
        // Builds the framed message, sealed when keyed is set, and writes its size to total. The
        // returned buffer is released here with free.
        char* m = VlBuildMessage(enc, keyed, command, payload.data(), int(payload.size()), total);
        bool ok = ch.SendCmdData(m, total, 100) == 1;
        free(m);
        return ok;
    }
    // Receives until `count` messages are in or a few seconds pass.
    void receive(size_t count, int ms = 5000) {
        char chunk[CDataBase::kChunkSize];
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ch.messages.size() < count && std::chrono::steady_clock::now() < end) {
            int counter = 0;
            // Each pass reads one chunk, and a negative result from RecvData ends the wait early.
            if (ch.RecvData(chunk, counter) < 0) return;
        }
    }
    // Sends a key exchange built from a fresh root certificate, then waits for one more message
    // and accepts only command 600. VlHandleKeyReply decides whether the key is installed, and
    // keyed records its answer.
    bool exchangeKeys() {
        enc.RsaCreateRootCert();
        int len = 0;
        char* m = VlBuildKeyExchange(enc, len);
        bool ok = ch.SendCmdData(m, len, 100) == 1;
        free(m);
        if (!ok) return false;
        receive(ch.messages.size() + 1);
        if (ch.messages.empty() || ch.messages.back().command != 600) return false;
        std::string reply = ch.messages.back().payload;
        keyed = VlHandleKeyReply(enc, &reply[0], int(reply.size()));
        return keyed;
    }
};

// The parameter chooses the transport: false is TCP, true is UDT.
class Device : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server.setRoleFactory([](int) { return std::make_unique<EchoRole>(); });
        ASSERT_TRUE(server.start());
    }
    DeviceServer server;
};

TEST_P(Device, PlainMessagesReachTheRoleAndItsAnswersComeBack) {
    Client c;
    ASSERT_TRUE(c.connect(server.port(), GetParam()));
    ASSERT_TRUE(c.send(12, std::string(164, 'L')));
    // Without keys, command 12 comes back as 1012 with its payload unchanged, and the server
    // records it as plain.
    c.receive(1);
    ASSERT_EQ(c.ch.messages.size(), 1u);
    EXPECT_EQ(c.ch.messages[0].command, 1012);
    EXPECT_EQ(c.ch.messages[0].payload, std::string(164, 'L'));
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].wasEncrypted);
}

TEST_P(Device, KeyExchangeThenEncryptedTrafficBothWays) {
    Client c;
    ASSERT_TRUE(c.connect(server.port(), GetParam()));
    ASSERT_TRUE(c.exchangeKeys());
    ASSERT_TRUE(server.waitFor([](auto&) { return true; }, 100));
    std::string login(164, '\0');
    std::memcpy(&login[0], "admin", 5);
    ASSERT_TRUE(c.send(12, login));
    ASSERT_TRUE(server.waitFor([](const std::vector<camsim::Received>& r) { return r.size() >= 2; }, 5000));
    auto got = server.received();
    EXPECT_EQ(got[1].command, 12);
    // 176 is 164 rounded up to a multiple of 16, the padded size of the encrypted payload.
    EXPECT_EQ(got[1].wireLength, 176);
    EXPECT_TRUE(got[1].wasEncrypted);
    EXPECT_EQ(got[1].payload.substr(0, 164), login);
    // Both sides must hold the same 16-byte AES key.
    EXPECT_EQ(server.connections().at(0)->sessionKey(), std::string(c.enc.GetAESKey(), 16));

    // The echo comes back sealed with the same key; the client opens it.
    c.receive(2);
    ASSERT_EQ(c.ch.messages.size(), 2u);
    // VlraBytes rebuilds the reply's wire bytes so VlDecryptIncoming can open them in place. The
    // payload starts after the 12-byte header.
    std::string wire = VlraBytes(c.ch.messages[1].command, c.ch.messages[1].payload);
    ASSERT_TRUE(VlDecryptIncoming(c.enc, &wire[0]));
    EXPECT_EQ(wire.substr(12, 164), login);
}

INSTANTIATE_TEST_SUITE_P(OverTcpAndUdt, Device, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udt" : "Tcp"; });

TEST(DeviceKeyModes, RefusedGarbledAndSilentRepliesInstallNoKey) {
    for (KeyMode mode : {KeyMode::Refuse, KeyMode::Garble, KeyMode::Silent}) {
        DeviceServer server;
        server.setRoleFactory([](int) { return std::make_unique<EchoRole>(); });
        server.setKeyMode(mode);
        ASSERT_TRUE(server.start(0, false));
        Client c;
        ASSERT_TRUE(c.connect(server.port(), false));
        EXPECT_FALSE(c.exchangeKeys()) << int(mode);
        // Silent sends nothing back. Refuse and Garble each send one reply, and neither side ends
        // up with a key.
        EXPECT_EQ(c.ch.messages.size(), mode == KeyMode::Silent ? 0u : 1u);
        EXPECT_FALSE(server.connections().at(0)->keyed());
    }
}

TEST(DevicePreamble, IsReadOffBeforeTheFirstMessage) {
    DeviceServer server;
    server.setRoleFactory([](int) { return std::make_unique<EchoRole>(); });
    ASSERT_TRUE(server.start(0, false));
    Client c;
    ASSERT_TRUE(c.connect(server.port(), false));
    const std::string preamble = "SERVERPUSH / HTTP/1.1\r\nHOST:127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n";
    // Split across sends, as a slow link would deliver it.
    ASSERT_TRUE(c.sendRaw(preamble.substr(0, 5)));
    // The 30 ms pause makes the first five bytes arrive apart from the rest.
    usleep(30 * 1000);
    // The rest of the preamble and a whole message go in one send, so the server must split them
    // itself.
    ASSERT_TRUE(c.sendRaw(preamble.substr(5) + VlraBytes(12, "x")));
    c.receive(1);
    ASSERT_EQ(c.ch.messages.size(), 1u);
    EXPECT_EQ(server.connections().at(0)->preamble(), preamble);
    EXPECT_EQ(server.received().at(0).command, 12);
}

TEST(DeviceRoles, NoRoleForTheFirstCommandClosesTheConnection) {
    DeviceServer server;
    // Only command 12 has a role, and the test sends 99 first.
    server.setRoleFactory([](int command) -> std::unique_ptr<camsim::DeviceRole> {
        if (command == 12) return std::make_unique<EchoRole>();
        return nullptr;
    });
    ASSERT_TRUE(server.start(0, false));
    Client c;
    ASSERT_TRUE(c.connect(server.port(), false));
    ASSERT_TRUE(c.send(99, "?"));
    char chunk[CDataBase::kChunkSize];
    int rc = 0;
    // Reads until RecvData returns anything but 0, up to 500 tries. The test expects -3, which
    // RecvData returns here after the server drops the connection.
    for (int i = 0; i < 500 && rc == 0; ++i) {
        int counter = 0;
        rc = c.ch.RecvData(chunk, counter);
    }
    EXPECT_EQ(rc, -3);
}

}  // namespace
