/*
 * Carries out the camera's secure-session steps around one CEncrypt. VlDecideProbe reads the
 * getSWFlag answer, and VlBuildKeyExchange sends the client's public key. VlHandleKeyReply
 * decrypts the device's reply with the private key and installs the AES key it carries. From then
 * on VlBuildMessage and VlDecryptIncoming seal and open payloads with that key. The key pair must
 * exist before the exchange, and whether an AES key is installed decides whether outgoing payloads
 * are sealed.
 */
#include "Security.h"

#include "MsgHead.h"
#include "../runtime/wire.h"

#include <kestrova/vlrecords.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

const char* VlFind(const char* hay, int len, const char* needle) {
    if (!hay || len <= 0 || !needle) return nullptr;
    size_t n = std::strlen(needle);
    // An empty needle matches at the start of hay.
    if (n == 0) return hay;
    // memmem bounds the search by len, so hay need not be NUL-terminated.
    const void* at = memmem(hay, static_cast<size_t>(len), needle, n);
    return static_cast<const char*>(at);
}

bool VlNeedPreamble(const tagCtrlThreadParam& param) { return param.port == static_cast<int32_t>(param.webPort); }

std::string VlPreamble(const tagCtrlThreadParam& param) {
    char text[256];
    char ip[sizeof param.ip + 1] = {};
    // param.ip may fill its field without a terminator; strnlen bounds the copy and the extra
    // zeroed byte ends the text.
    std::memcpy(ip, param.ip, strnlen(param.ip, sizeof param.ip));
    std::snprintf(text, sizeof text, "SERVERPUSH / HTTP/1.1\r\nHOST:%s:%d\r\nAccept:*/*\r\nConnection: Close\r\n\r\n", ip,
                  static_cast<int>(param.webPort));
    return text;
}

namespace {

// The text between `open` and the first `close` after it; false when either is missing.
bool between(const char* body, int len, const char* open, const char* close, const char** start, int* textLen) {
    const char* a = VlFind(body, len, open);
    if (!a) return false;
    a += std::strlen(open);
    // The closing tag is searched only after the opening one, within what is left of body.
    const char* b = VlFind(a, static_cast<int>(body + len - a), close);
    if (!b) return false;
    *start = a;
    *textLen = static_cast<int>(b - a);
    return true;
}

}  // namespace

VlProbeDecision VlDecideProbe(const char* body, int len, bool overHttps) {
    // With no body, plain HTTP logs in at once, while HTTPS stays undecided.
    if (!body || len <= 0) return overHttps ? PROBE_NEITHER : PROBE_PLAIN;
    // A body without <CGI_Result> is not the CGI answer, so the login is plain.
    if (!VlFind(body, len, "<CGI_Result>")) return PROBE_PLAIN;
    const char* result;
    int resultLen;
    if (!between(body, len, "<result>", "</result>", &result, &resultLen)) return PROBE_NEITHER;
    // The result must be exactly "0"; any other code is treated like a missing body.
    if (!(resultLen == 1 && result[0] == '0')) return overHttps ? PROBE_NEITHER : PROBE_PLAIN;
    const char* flag;
    int flagLen;
    if (!between(body, len, "<flag>", "</flag>", &flag, &flagLen)) return PROBE_NEITHER;
    // Only the second-to-last character of the flag counts: <flag>10</flag> has length 2 and
    // flag[0] == '1', so it encrypts; <flag>1</flag> has length 1 and stays plain.
    if (flagLen < 2 || flag[flagLen - 2] != '1') return PROBE_PLAIN;
    return PROBE_ENCRYPT;
}

char* VlBuildKeyExchange(CEncrypt& enc, int& length) {
    char der[64];
    // derLen is the buffer's capacity on entry and the DER length after the call.
    int derLen = sizeof der;
    if (enc.GetPubKeyFromRsa(der, &derLen) != 0) return nullptr;
    // The payload is 12 bytes (zero, key length, zero) followed by the key; calloc supplies the
    // zeros, and VlraMallocHead turns length into the whole message size.
    length = 12 + derLen;
    char* msg = VlraMallocHead(CTRL_KEY_EXCHANGE, length);
    if (!msg) return nullptr;
    WriteLE32(msg + kVlraHeadSize + 4, static_cast<uint32_t>(derLen));
    std::memcpy(msg + kVlraHeadSize + 12, der, static_cast<size_t>(derLen));
    return msg;
}

namespace {

constexpr int kBlockStride = 4096, kSealedHead = 128;

bool blockHeads(CEncrypt& enc, char* payload, int len, bool seal) {
    char out[kSealedHead + CEncrypt::kAesBlock];
    // A block is handled only while 128 bytes remain from its start: with len 4200, the block at 0
    // is sealed, but the one at 4096 has only 104 bytes and is left as is.
    for (int at = 0; payload && len - at >= kSealedHead; at += kBlockStride) {
        int n = kSealedHead;
        // 128 is a whole number of AES blocks, so n stays 128 and no padding is written.
        int rc = seal ? enc.AESEncode(payload + at, n, out, true) : enc.AESDecode(payload + at, n, out, true);
        if (rc != 0) return false;
        // The block is rewritten only after its call succeeded, so a failing block keeps its
        // bytes.
        std::memcpy(payload + at, out, kSealedHead);
    }
    return true;
}

}  // namespace

bool VlDecryptBlockHeads(CEncrypt& enc, char* payload, int len) { return blockHeads(enc, payload, len, false); }
bool VlEncryptBlockHeads(CEncrypt& enc, char* payload, int len) { return blockHeads(enc, payload, len, true); }

bool VlHandleKeyReply(CEncrypt& enc, char* payload, int len) {
    if (!payload || len <= 0 || len > kMaxKeyReply) return false;
    // The extra block gives room for len rounded up to a whole RSA block, which RSA_Decode writes.
    std::vector<char> plain(static_cast<size_t>(len) + CEncrypt::kRsaBlock, 0);
    if (enc.RsaDecode(payload, len, plain.data(), true) != 0) return false;
    // The decrypted bytes replace the payload before the checks, so a rejected reply still leaves
    // them in place.
    std::memcpy(payload, plain.data(), static_cast<size_t>(len));
    if (len < 12) return false;
    // Layout after decryption: result at offset 0, key length at 4, key from 12.
    int32_t result = static_cast<int32_t>(ReadLE32(payload));
    int32_t keyLen = static_cast<int32_t>(ReadLE32(payload + 4));
    if (result != 0) return false;
    // The key must be there in what arrived, and must not start with a zero byte (that would
    // read as "no key").
    if (keyLen <= 0 || keyLen > len - 12 || payload[12] == 0) return false;
    enc.SetAESKey(payload + 12, keyLen);
    // The reply counts as accepted only when the installed key starts with a non-zero byte.
    return enc.HasAESKey();
}

char* VlBuildMessage(CEncrypt& enc, bool encryptOn, int command, const void* payload, int len, int& total) {
    if (len < 0) return nullptr;
    // Empty payloads and sessions without a key go out plain.
    if (encryptOn && len > 0 && enc.HasAESKey()) {
        int padded = len;
        std::vector<char> out(static_cast<size_t>(len) + CEncrypt::kAesBlock);
        // padded becomes len rounded up to 16 (161 becomes 176), and the header carries that
        // length.
        if (enc.AESEncode(static_cast<const char*>(payload), padded, out.data(), true) == 0) {
            total = padded;
            char* msg = VlraMallocHead(command, total);
            if (msg) std::memcpy(msg + kVlraHeadSize, out.data(), static_cast<size_t>(padded));
            // A failed allocation returns null here and does not fall back to a plain message.
            return msg;
        }
    }
    // The plain path is also taken when encryption fails.
    total = len;
    char* msg = VlraMallocHead(command, total);
    if (msg && len > 0) std::memcpy(msg + kVlraHeadSize, payload, static_cast<size_t>(len));
    return msg;
}

bool VlDecryptIncoming(CEncrypt& enc, char* message) {
    int command = VlraCommand(message);
    long long total = VlraTotalLength(message);
    // The length comes from the header, so message must hold the header and that many payload
    // bytes.
    int len = static_cast<int>(total - kVlraHeadSize);
    // The key reply is decrypted with RSA by VlHandleKeyReply, not here; empty payloads need
    // nothing.
    if (command == CTRL_KEY_EXCHANGE || len <= 0) return true;
    char* payload = message + kVlraHeadSize;
    if (command == NET_MSG_SNAPSHOT) return VlDecryptBlockHeads(enc, payload, len);
    // A work area as large as the payload: camera messages can exceed any fixed area.
    std::vector<char> out(static_cast<size_t>(len));
    // AESDecode accepts only whole blocks; on failure the payload keeps its received bytes.
    if (enc.AESDecode(payload, len, out.data(), true) != 0) return false;
    std::memcpy(payload, out.data(), static_cast<size_t>(len));
    return true;
}
