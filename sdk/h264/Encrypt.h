// The session crypto of the H.264 cameras: a throw-away 128-bit RSA key pair per connection, raw
// RSA on 16-byte blocks for the key exchange, and AES-128-CBC with an all-zero IV and zero
// padding for payloads. One object per session; not shared between threads.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

#include <string>

class CEncrypt {
public:
    static constexpr int kRsaBlock = 16;
    static constexpr int kAesBlock = 16;

    CEncrypt() = default;
    ~CEncrypt();
    CEncrypt(const CEncrypt&) = delete;
    CEncrypt& operator=(const CEncrypt&) = delete;

    // A fresh key pair, modulus 128 bits, exponent 65537; the previous pair is discarded.
    bool RsaCreateRootCert();
    void DeleteRootCert();
    RSA* rsa() const { return rsaKey; }

    // DER (PKCS#1 RSAPublicKey) of the public key into out; *len holds out's capacity on entry
    // (0 or less: at least 64 bytes assumed) and the DER length on return. 0 on success, -1 else.
    int GetPubKeyFromRsa(char* out, int* len);
    // Decode a PKCS#1 DER key into *out (freed by the caller with RSA_free). 0 or -1.
    static int GetPublicKeyFromDER(const unsigned char* bytes, int len, RSA** out);
    static int GetPrivateKeyFromDER(const unsigned char* bytes, int len, RSA** out);

    // One raw RSA operation (no padding) on exactly one key-sized block; bytes written or -1.
    static int EncSessionKeyByRsaPubKey(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int* outLen);
    static int DecSessionKeyByRsaPriKey(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int* outLen);

    // Raw RSA block by block: block i goes to out + 16 i; outLen sums what was written. A block
    // that is not whole, or whose value is not below the modulus, fails. 0, or -1 at the first
    // failing block. out must hold len rounded up to 16.
    static int RSA_Encode(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int& outLen);
    int RSA_Decode(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int& outLen);

    // len < 1: out[0] = 0, -1. Off: copy, 0. On: RSA_Encode/RSA_Decode with this pair; on failure
    // the input is copied unchanged and -3 returned.
    int RsaEncode(const char* in, int len, char* out, bool on);
    int RsaDecode(const char* in, int len, char* out, bool on);

    // AES-128-CBC, zero IV, over len bytes (a partial last block is zero-padded, so out must hold
    // len rounded up to 16). Null input or zero length writes one zero byte and returns 0; a key
    // that cannot be used returns -1.
    static int AES_Encode(const unsigned char* in, int len, const unsigned char* key, unsigned char* out);
    // len must be a whole number of blocks, else -1.
    static int AES_Decode(const unsigned char* in, int len, const unsigned char* key, unsigned char* out);

    // len <= 0: out[0] = 0, -1. Off: copy, 0, len unchanged. On: len becomes the zero-padded
    // length; without a key the padded plain bytes are copied and -2 returned; else encrypted, 0
    // (-3 and the padded plain bytes on failure). out must hold len rounded up to 16.
    int AESEncode(const char* in, int& len, char* out, bool on);
    // len <= 0: out[0] = 0, -1. Off: copy, 0. On without a key: copy, -2. Else decrypts (padding
    // kept), 0; a length that is not whole blocks or a failure copies and returns -3.
    int AESDecode(const char* in, int len, char* out, bool on);

    void SetAESKey(const char* key, int len);
    const char* GetAESKey() const { return aesKey; }
    bool HasAESKey() const { return aesKey[0] != 0; }

    // len random characters, each a digit '0'-'8', a letter 'a'-'y' or a letter 'A'-'Y'.
    static void CreateRandAESKey(char* out, unsigned len);

    static std::string Bin2Str(const unsigned char* bytes, int len);
    // Hex text (either case) to bytes; the byte count, or -1 for odd length, a non-hex
    // character or an output too small.
    static int Str2Bin(const char* text, unsigned char* out, int cap);

private:
    // The on/off and failure rules shared by RsaEncode and RsaDecode; the input must not overlap
    // the output when `on`.
    int rsaSwitch(bool encode, const char* in, int len, char* out, bool on);

    RSA* rsaKey = nullptr;
    char aesKey[17] = {};
};
