/*
 * Checks the connection security helpers without a network. It covers the decision drawn from the
 * web probe's CGI reply, the preamble sent when the binary port is the web port, and the RSA key
 * exchange in both directions. It also checks AES sealing of outgoing messages and unsealing of
 * incoming ones. A message is a 12-byte header (the command read through VlraCommand, the payload
 * length at offset 8) followed by the payload. deviceKeyReply plays the camera side of the
 * exchange, so the client's key message and its reply handler are tested together.
 */
#include "h264/MsgHead.h"
#include "h264/Records.h"
#include "h264/Security.h"
#include "runtime/wire.h"

#include <gtest/gtest.h>

namespace {

// One probe reply with the decision expected over plain HTTP and over HTTPS.
struct ProbeCase {
    const char* name;
    const char* body;  // null: no response body
    VlProbeDecision http;
    VlProbeDecision https;
};

// From the rows: no body means plain over HTTP but neither over HTTPS, and a reply with no CGI
// block means plain on both. A missing or unclosed result or flag tag means neither. A result
// other than exactly "0" means plain over HTTP only. Encryption is chosen only when the character
// before the last in the flag is '1': "10" and "0110" encrypt, while "01", "0101" and a single
// character stay plain.
TEST(Probe, DecisionTable) {
    const ProbeCase cases[] = {
        {"no body", nullptr, PROBE_PLAIN, PROBE_NEITHER},
        {"empty body", "", PROBE_PLAIN, PROBE_NEITHER},
        {"no CGI block", "<html>404</html>", PROBE_PLAIN, PROBE_PLAIN},
        {"no result", "<CGI_Result><flag>10</flag></CGI_Result>", PROBE_NEITHER, PROBE_NEITHER},
        {"unclosed result", "<CGI_Result><result>0<flag>10</flag></CGI_Result>", PROBE_NEITHER, PROBE_NEITHER},
        {"result -1", "<CGI_Result><result>-1</result><flag>10</flag></CGI_Result>", PROBE_PLAIN, PROBE_NEITHER},
        {"result 00", "<CGI_Result><result>00</result><flag>10</flag></CGI_Result>", PROBE_PLAIN, PROBE_NEITHER},
        {"no flag", "<CGI_Result><result>0</result></CGI_Result>", PROBE_NEITHER, PROBE_NEITHER},
        {"unclosed flag", "<CGI_Result><result>0</result><flag>10</CGI_Result>", PROBE_NEITHER, PROBE_NEITHER},
        {"flag of one char", "<CGI_Result><result>0</result><flag>1</flag></CGI_Result>", PROBE_PLAIN, PROBE_PLAIN},
        {"flag 01", "<CGI_Result><result>0</result><flag>01</flag></CGI_Result>", PROBE_PLAIN, PROBE_PLAIN},
        {"flag 10", "<CGI_Result><result>0</result><flag>10</flag></CGI_Result>", PROBE_ENCRYPT, PROBE_ENCRYPT},
        {"flag 0110", "<CGI_Result><result>0</result><flag>0110</flag></CGI_Result>", PROBE_ENCRYPT, PROBE_ENCRYPT},
        {"flag 0101", "<CGI_Result><result>0</result><flag>0101</flag></CGI_Result>", PROBE_PLAIN, PROBE_PLAIN},
    };
    for (const ProbeCase& c : cases) {
        // A null body goes in with length zero.
        int len = c.body ? int(std::strlen(c.body)) : 0;
        EXPECT_EQ(VlDecideProbe(c.body, len, false), c.http) << c.name;
        EXPECT_EQ(VlDecideProbe(c.body, len, true), c.https) << c.name;
    }
}

TEST(Probe, OnlyTheBytesThatArrivedAreSearched) {
    // The closing tag lies beyond the length: it must not be found.
    std::string body = "<CGI_Result><result>0</result><flag>10</flag></CGI_Result>";
    // The cut ends three bytes into "</flag>", so the closing tag lies outside the length and the
    // flag counts as unclosed.
    int cut = int(body.find("</flag>")) + 3;
    EXPECT_EQ(VlDecideProbe(body.data(), cut, false), PROBE_NEITHER);
}

// The preamble is needed only when port equals webPort; its text is fixed apart from the address
// and port. When ip fills its array with no terminator, the result must still stay short, so the
// copy is bounded by the field.
TEST(Preamble, OnlyWhenTheBinaryPortIsTheWebPort) {
    tagCtrlThreadParam p{};
    std::strcpy(p.ip, "127.0.0.1");
    p.port = 88;
    p.webPort = 88;
    EXPECT_TRUE(VlNeedPreamble(p));
    EXPECT_EQ(VlPreamble(p), "SERVERPUSH / HTTP/1.1\r\nHOST:127.0.0.1:88\r\nAccept:*/*\r\nConnection: Close\r\n\r\n");
    p.webPort = 80;
    EXPECT_FALSE(VlNeedPreamble(p));
    std::memset(p.ip, '9', sizeof p.ip);  // unterminated address text stays bounded
    EXPECT_LT(VlPreamble(p).size(), 256u);
}

// What a camera does with the client's key message: read the DER key, seal the reply.
std::string deviceKeyReply(const char* keyMessage, int32_t result, const std::string& sessionKey, int32_t claimedLen) {
    // In the client's key message the DER length is 4 bytes past the header and the DER itself 12
    // bytes past it. The reply's plain text is result, claimed key length, four zero bytes and the
    // key, zero-padded to whole 16-byte blocks, because raw RSA sealing refuses a partial block.
    int32_t derLen = int32_t(ReadLE32(keyMessage + kVlraHeadSize + 4));
    RSA* pub = nullptr;
    EXPECT_EQ(CEncrypt::GetPublicKeyFromDER(reinterpret_cast<const unsigned char*>(keyMessage + kVlraHeadSize + 12),
                                            derLen, &pub),
              0);
    std::string plain(12, '\0');
    WriteLE32(&plain[0], uint32_t(result));
    WriteLE32(&plain[4], uint32_t(claimedLen));
    plain += sessionKey;
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    std::string sealed(plain.size(), '\0');
    int outLen = 0;
    EXPECT_EQ(CEncrypt::RSA_Encode(pub, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()),
                                   reinterpret_cast<unsigned char*>(&sealed[0]), outLen),
              0);
    RSA_free(pub);
    return sealed;
}

// The key message is the 12-byte header, 12 bytes of fields (0, the DER length 26, 0) and the 26
// DER bytes, 50 in all, with command 600. It is allocated with malloc, so the caller frees it.
// Without a key pair no message is built.
TEST(KeyExchange, ClientKeyMessageLayout) {
    CEncrypt enc;
    ASSERT_TRUE(enc.RsaCreateRootCert());
    int len = 0;
    char* msg = VlBuildKeyExchange(enc, len);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(len, 12 + 12 + 26);
    EXPECT_EQ(VlraCommand(msg), 600);
    EXPECT_EQ(VlraTotalLength(msg), len);
    EXPECT_EQ(ReadLE32(msg + 12), 0u);
    EXPECT_EQ(ReadLE32(msg + 16), 26u);
    EXPECT_EQ(ReadLE32(msg + 20), 0u);
    EXPECT_EQ(uint8_t(msg[24]), 0x30);  // DER sequence
    free(msg);
    CEncrypt none;
    EXPECT_EQ(VlBuildKeyExchange(none, len), nullptr);
}

TEST(KeyExchange, AWellFormedReplyInstallsTheSessionKey) {
    CEncrypt enc;
    ASSERT_TRUE(enc.RsaCreateRootCert());
    int len = 0;
    char* msg = VlBuildKeyExchange(enc, len);
    std::string reply = deviceKeyReply(msg, 0, "Kx2Ge7Do6Jl7Yp2I", 16);
    // The client opens the reply with its private key and installs the 16-byte session key it
    // carries.
    EXPECT_TRUE(VlHandleKeyReply(enc, &reply[0], int(reply.size())));
    EXPECT_EQ(std::string(enc.GetAESKey()), "Kx2Ge7Do6Jl7Yp2I");
    free(msg);
}

// A non-zero result, a claimed length past the reply or below zero, or an empty key all leave the
// client without an AES key. So do a garbled block and a null reply.
TEST(KeyExchange, BadRepliesAreIgnored) {
    struct Case {
        const char* name;
        int32_t result;
        std::string key;
        int32_t claimed;
    };
    const Case cases[] = {
        {"refused", 1, "Kx2Ge7Do6Jl7Yp2I", 16},
        {"key length beyond the reply", 0, "Kx2Ge7Do6Jl7Yp2I", 200},
        {"negative key length", 0, "Kx2Ge7Do6Jl7Yp2I", -4},
        {"empty key", 0, "", 0},
    };
    for (const Case& c : cases) {
        CEncrypt enc;
        ASSERT_TRUE(enc.RsaCreateRootCert());
        int len = 0;
        char* msg = VlBuildKeyExchange(enc, len);
        std::string reply = deviceKeyReply(msg, c.result, c.key, c.claimed);
        EXPECT_FALSE(VlHandleKeyReply(enc, &reply[0], int(reply.size()))) << c.name;
        EXPECT_FALSE(enc.HasAESKey()) << c.name;
        free(msg);
    }
    CEncrypt enc;
    ASSERT_TRUE(enc.RsaCreateRootCert());
    std::string garbled(32, '\xee');
    EXPECT_FALSE(VlHandleKeyReply(enc, &garbled[0], 32));
    EXPECT_FALSE(VlHandleKeyReply(enc, nullptr, 0));
    // A long key is used by its first 16 bytes; a reply longer than any real one is refused.
    int len = 0;
    char* msg = VlBuildKeyExchange(enc, len);
    // A 1000-byte key makes 12 + 1000 = 1012 bytes, padded to 1024, which is accepted, and only
    // its first 16 bytes become the key. A 3000-byte key pads to 3024 and the reply is refused.
    std::string longKey = deviceKeyReply(msg, 0, std::string(1000, 'k'), 1000);
    ASSERT_LE(longKey.size(), size_t(kMaxKeyReply));
    EXPECT_TRUE(VlHandleKeyReply(enc, &longKey[0], int(longKey.size())));
    EXPECT_EQ(std::string(enc.GetAESKey()), std::string(16, 'k'));
    CEncrypt other;
    ASSERT_TRUE(other.RsaCreateRootCert());
    char* msg2 = VlBuildKeyExchange(other, len);
    std::string tooLong = deviceKeyReply(msg2, 0, std::string(3000, 'k'), 3000);
    EXPECT_FALSE(VlHandleKeyReply(other, &tooLong[0], int(tooLong.size())));
    EXPECT_FALSE(other.HasAESKey());
    free(msg);
    free(msg2);
}

// Without a key the login goes out plain with its 164 bytes. With a key, and encryption on, it is
// padded to 176 and sealed, with the header's length field showing 176. A 4-byte keep-alive
// becomes 16 bytes, while with encryption off the 4 bytes travel as they are. A message with no
// payload is just the 12-byte header.
TEST(Encryption, OutgoingPayloadsArePaddedAndSealedOnlyWithAKey) {
    CEncrypt enc;
    tagLoginReqMsg login{};
    int total = 0;
    char* plain = VlBuildMessage(enc, true, CTRL_LOGIN, &login, sizeof login, total);
    EXPECT_EQ(total, 12 + 164);  // no key yet: plain
    EXPECT_EQ(ReadLE32(plain + 8), 164u);
    free(plain);

    enc.SetAESKey("Zz8Wh3Hq1Yb0Si2U", 16);
    char* sealed = VlBuildMessage(enc, true, CTRL_LOGIN, &login, sizeof login, total);
    EXPECT_EQ(total, 12 + 176);
    EXPECT_EQ(ReadLE32(sealed + 8), 176u);
    uint32_t userId = 7;
    char* keepAlive = VlBuildMessage(enc, true, CTRL_KEEPALIVE, &userId, 4, total);
    EXPECT_EQ(ReadLE32(keepAlive + 8), 16u);
    char* off = VlBuildMessage(enc, false, CTRL_KEEPALIVE, &userId, 4, total);
    EXPECT_EQ(ReadLE32(off + 8), 4u);
    EXPECT_EQ(ReadLE32(off + 12), 7u);
    char* empty = VlBuildMessage(enc, true, 14, nullptr, 0, total);
    EXPECT_EQ(total, 12);

    // The receiving side gets the plain bytes back, with the padded length kept.
    ASSERT_TRUE(VlDecryptIncoming(enc, sealed));
    // Unsealing works in place: the payload becomes the plain record again, and the padding bytes
    // come back as zeros.
    EXPECT_EQ(std::memcmp(sealed + 12, &login, sizeof login), 0);
    for (int i = 164; i < 176; ++i) EXPECT_EQ(sealed[12 + i], 0);
    for (char* m : {sealed, keepAlive, off, empty}) free(m);
}

// Only the first 128 bytes of each 4096-byte chunk are sealed, and only when the chunk has at
// least 128 bytes. So 127 bytes seal nothing, 4096+127 seals one chunk, 4096+128 seals two and
// 3×4096 seals three. The byte pattern from i*31+7 varies, so a sealed head can't match the
// original by chance.
TEST(Encryption, SnapshotsHaveOnly128BytesOfEach4096Sealed) {
    CEncrypt enc;
    enc.SetAESKey("Sn1Mr8Os5Or5La0I", 16);
    for (int size : {127, 4096 + 127, 4096 + 128, 3 * 4096}) {
        std::string picture(size_t(size), '\0');
        for (int i = 0; i < size; ++i) picture[size_t(i)] = char(i * 31 + 7);
        std::string wire = picture;
        ASSERT_TRUE(VlEncryptBlockHeads(enc, &wire[0], size));
        int sealedBlocks = 0;
        // For the short last chunk, compare clamps the 128 to the bytes that remain.
        for (int at = 0; at < size; at += 4096) sealedBlocks += wire.compare(size_t(at), 128, picture, size_t(at), 128) != 0;
        EXPECT_EQ(sealedBlocks, size == 127 ? 0 : size == 4096 + 127 ? 1 : size == 4096 + 128 ? 2 : 3) << size;
        int len = size;
        // A snapshot message is built around the partly sealed bytes; unsealing it must give back
        // the picture exactly.
        char* msg = VlraMallocHead(NET_MSG_SNAPSHOT, len);
        std::memcpy(msg + 12, wire.data(), wire.size());
        EXPECT_TRUE(VlDecryptIncoming(enc, msg)) << size;
        EXPECT_EQ(std::string(msg + 12, size_t(size)), picture) << size;
        free(msg);
    }
}

// 20000 is a whole number of blocks (1250), so the length stays 20000. Unsealing must cover the
// entire payload, however long.
TEST(Encryption, PayloadsLongerThanAnyFixedAreaDecryptWhole) {
    CEncrypt enc;
    enc.SetAESKey("Lo0Za4Us5Kk0Up2X", 16);
    std::string plain(20000, 'p');
    int len = int(plain.size());
    std::string sealed(plain.size() + 16, '\0');
    ASSERT_EQ(enc.AESEncode(plain.data(), len, &sealed[0], true), 0);
    int total = len;
    char* msg = VlraMallocHead(NET_MSG_CGI_RESULT, total);
    std::memcpy(msg + 12, sealed.data(), size_t(len));
    EXPECT_TRUE(VlDecryptIncoming(enc, msg));
    EXPECT_EQ(std::string(msg + 12, plain.size()), plain);
    free(msg);
}

}  // namespace
