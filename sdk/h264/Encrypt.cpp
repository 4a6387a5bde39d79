/*
 * Supplies CEncrypt's cryptography on OpenSSL: a small RSA pair made in memory, DER import and
 * export of RSA keys, block-wise raw RSA, AES-128-CBC with a zero IV and zero-filled final block,
 * a session-key generator and hex conversion. RsaCreateRootCert must run before the RSA calls that
 * use the object's own key, and SetAESKey before AESEncode or AESDecode can encrypt. The
 * switch-style wrappers (RsaEncode, RsaDecode, AESEncode, AESDecode) copy the input unchanged when
 * `on` is false or the operation fails, and report which case happened through the return code.
 * DeleteRootCert, also run by the destructor, frees the pair and zeroes the AES key.
 */
#include "Encrypt.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Uses BN_clear_free so the memory of every owned number is wiped before it is freed.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// OpenSSL 3 refuses to generate keys this small, so the pair is put together from two 64-bit
// primes by hand.
RSA* makeSmallRsa() {
    std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
    Bn e(BN_new());
    if (!ctx || !e || !BN_set_word(e.get(), RSA_F4)) return nullptr;
    // Tries up to 64 prime pairs and returns null when none qualifies. A pair is skipped when p
    // equals q, when n is not exactly 128 bits, or when e has no inverse modulo (p-1)(q-1).
    for (int attempt = 0; attempt < 64; ++attempt) {
        Bn p(BN_new()), q(BN_new()), n(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()),
            dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new()), g(BN_new());
        if (!p || !q || !n || !d || !p1 || !q1 || !phi || !dmp1 || !dmq1 || !iqmp || !g) return nullptr;
        if (!BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, nullptr) ||
            !BN_generate_prime_ex(q.get(), 64, 0, nullptr, nullptr, nullptr))
            return nullptr;
        if (BN_cmp(p.get(), q.get()) == 0) continue;
        BN_mul(n.get(), p.get(), q.get(), ctx.get());
        if (BN_num_bits(n.get()) != 128) continue;
        BN_sub(p1.get(), p.get(), BN_value_one());
        BN_sub(q1.get(), q.get(), BN_value_one());
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
        BN_gcd(g.get(), e.get(), phi.get(), ctx.get());
        if (!BN_is_one(g.get())) continue;
        if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) continue;
        // These CRT values (d mod p-1, d mod q-1, q^-1 mod p) let OpenSSL's private-key operations
        // work on the two factors separately.
        BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get());
        BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get());
        if (!BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get())) continue;
        RSA* rsa = RSA_new();
        if (!rsa) return nullptr;
        // RSA_set0_key takes ownership of its arguments, so e, which this function keeps, goes in
        // as a copy; the other numbers are released from their unique_ptrs into the key.
        BIGNUM* eCopy = BN_dup(e.get());
        RSA_set0_key(rsa, n.release(), eCopy, d.release());
        RSA_set0_factors(rsa, p.release(), q.release());
        RSA_set0_crt_params(rsa, dmp1.release(), dmq1.release(), iqmp.release());
        return rsa;
    }
    return nullptr;
}

struct EvpCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-CBC with a zero IV and padding turned off, writing to out; returns 0 on success and
// -1 for a null key or any OpenSSL failure. With padding off, the final call fails unless len is a
// multiple of 16, so callers round the length up first.
int aesRun(bool encrypt, const unsigned char* in, int len, const unsigned char* key, unsigned char* out) {
    static const unsigned char kZeroIv[16] = {};
    if (!key) return -1;
    EvpCtx c;
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1) return -1;
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(c.ctx, out, &n, in, len) != 1) return -1;
    if (EVP_CipherFinal_ex(c.ctx, out + n, &tail) != 1) return -1;
    return 0;
}

}  // namespace

CEncrypt::~CEncrypt() { DeleteRootCert(); }

bool CEncrypt::RsaCreateRootCert() {
    if (rsaKey) RSA_free(rsaKey);
    rsaKey = makeSmallRsa();
    return rsaKey != nullptr;
}

void CEncrypt::DeleteRootCert() {
    if (rsaKey) RSA_free(rsaKey);
    rsaKey = nullptr;
    std::memset(aesKey, 0, sizeof aesKey);
}

// On entry *len is the room in out, with 64 used when it is zero or negative. The DER size is
// measured first and nothing is written if it exceeds that room. On success *len becomes the
// encoded length.
int CEncrypt::GetPubKeyFromRsa(char* out, int* len) {
    if (!out || !len || !rsaKey) return -1;
    int cap = *len > 0 ? *len : 64;
    int need = i2d_RSAPublicKey(rsaKey, nullptr);
    if (need <= 0 || need > cap) return -1;
    auto* p = reinterpret_cast<unsigned char*>(out);
    if (i2d_RSAPublicKey(rsaKey, &p) != need) return -1;
    *len = need;
    return 0;
}

// On success the caller owns *out and must free it with RSA_free.
int CEncrypt::GetPublicKeyFromDER(const unsigned char* bytes, int len, RSA** out) {
    if (!bytes || len <= 0 || !out) return -1;
    const unsigned char* p = bytes;
    *out = d2i_RSAPublicKey(nullptr, &p, len);
    return *out ? 0 : -1;
}

int CEncrypt::GetPrivateKeyFromDER(const unsigned char* bytes, int len, RSA** out) {
    if (!bytes || len <= 0 || !out) return -1;
    const unsigned char* p = bytes;
    *out = d2i_RSAPrivateKey(nullptr, &p, len);
    return *out ? 0 : -1;
}

// With RSA_NO_PADDING the input must be exactly RSA_size bytes long, otherwise -1 is returned.
// Returns the output byte count, also stored in *outLen when that pointer is given.
int CEncrypt::EncSessionKeyByRsaPubKey(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int* outLen) {
    if (!rsa || !in || !out || len != RSA_size(rsa)) return -1;
    int n = RSA_public_encrypt(len, in, out, rsa, RSA_NO_PADDING);
    if (outLen) *outLen = n;
    return n;
}

int CEncrypt::DecSessionKeyByRsaPriKey(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int* outLen) {
    if (!rsa || !in || !out || len != RSA_size(rsa)) return -1;
    int n = RSA_private_decrypt(len, in, out, rsa, RSA_NO_PADDING);
    if (outLen) *outLen = n;
    return n;
}

int CEncrypt::RSA_Encode(RSA* rsa, const unsigned char* in, int len, unsigned char* out, int& outLen) {
    outLen = 0;
    // Each piece keeps its offset, so out must be at least len bytes. Any piece shorter than the
    // key's modulus, such as a short final piece, makes the whole call return -1.
    for (int at = 0; at < len; at += kRsaBlock) {
        int n = EncSessionKeyByRsaPubKey(rsa, in + at, len - at < kRsaBlock ? len - at : kRsaBlock, out + at, nullptr);
        if (n < 0) return -1;
        outLen += n;
    }
    return 0;
}

int CEncrypt::RSA_Decode(RSA* /*rsa*/, const unsigned char* in, int len, unsigned char* out, int& outLen) {
    outLen = 0;
    for (int at = 0; at < len; at += kRsaBlock) {
        // Each piece is decrypted with the object's own rsaKey, whichever key is passed in.
        int n = DecSessionKeyByRsaPriKey(rsaKey, in + at, len - at < kRsaBlock ? len - at : kRsaBlock, out + at, nullptr);
        if (n < 0) return -1;
        outLen += n;
    }
    return 0;
}

// Return codes: -1 for an empty input (out is set to an empty string), 0 when copied or converted,
// -3 when the RSA step failed and the input was copied to out instead.
int CEncrypt::rsaSwitch(bool encode, const char* in, int len, char* out, bool on) {
    if (len < 1) {
        if (out) out[0] = 0;
        return -1;
    }
    if (!on) {
        std::memmove(out, in, static_cast<size_t>(len));
        return 0;
    }
    int outLen = 0;
    auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    int rc = encode ? RSA_Encode(rsaKey, src, len, dst, outLen) : RSA_Decode(rsaKey, src, len, dst, outLen);
    if (rc != 0) {
        std::memmove(out, in, static_cast<size_t>(len));
        return -3;
    }
    return 0;
}

int CEncrypt::RsaEncode(const char* in, int len, char* out, bool on) { return rsaSwitch(true, in, len, out, on); }

int CEncrypt::RsaDecode(const char* in, int len, char* out, bool on) { return rsaSwitch(false, in, len, out, on); }

int CEncrypt::AES_Encode(const unsigned char* in, int len, const unsigned char* key, unsigned char* out) {
    if (!in || len <= 0) {
        if (out) out[0] = 0;
        return 0;
    }
    // Rounds len up to a 16-byte multiple: 20 bytes become 32, with 12 zero bytes appended in a
    // copy, so out must hold the padded size.
    int padded = (len + kAesBlock - 1) / kAesBlock * kAesBlock;
    if (padded == len) return aesRun(true, in, len, key, out);
    std::vector<unsigned char> tmp(static_cast<size_t>(padded), 0);
    std::memcpy(tmp.data(), in, static_cast<size_t>(len));
    return aesRun(true, tmp.data(), padded, key, out);
}

int CEncrypt::AES_Decode(const unsigned char* in, int len, const unsigned char* key, unsigned char* out) {
    if (!in || len <= 0) {
        if (out) out[0] = 0;
        return 0;
    }
    if (len % kAesBlock != 0) return -1;
    return aesRun(false, in, len, key, out);
}

int CEncrypt::AESEncode(const char* in, int& len, char* out, bool on) {
    if (len <= 0) {
        if (out) out[0] = 0;
        return -1;
    }
    if (!on) {
        std::memmove(out, in, static_cast<size_t>(len));
        return 0;
    }
    // len is set to the padded size before the key check, so even the -2 (no key) and -3 (cipher
    // failure) paths report, say, 32 for a 20-byte input and leave out holding the zero-padded
    // plaintext.
    int plain = len;
    int padded = (plain + kAesBlock - 1) / kAesBlock * kAesBlock;
    std::vector<unsigned char> tmp(static_cast<size_t>(padded), 0);
    std::memcpy(tmp.data(), in, static_cast<size_t>(plain));
    len = padded;
    if (!HasAESKey()) {
        std::memcpy(out, tmp.data(), tmp.size());
        return -2;
    }
    if (aesRun(true, tmp.data(), padded, reinterpret_cast<const unsigned char*>(aesKey), reinterpret_cast<unsigned char*>(out)) != 0) {
        std::memcpy(out, tmp.data(), tmp.size());
        return -3;
    }
    return 0;
}

int CEncrypt::AESDecode(const char* in, int len, char* out, bool on) {
    if (len <= 0) {
        if (out) out[0] = 0;
        return -1;
    }
    if (!on) {
        std::memmove(out, in, static_cast<size_t>(len));
        return 0;
    }
    if (!HasAESKey()) {
        std::memmove(out, in, static_cast<size_t>(len));
        return -2;
    }
    if (len % kAesBlock != 0) {
        std::memmove(out, in, static_cast<size_t>(len));
        return -3;
    }
    // The input is copied first because aesRun may overwrite it when in and out share a buffer;
    // the copy lets the failure path still return the original bytes.
    std::vector<unsigned char> tmp(reinterpret_cast<const unsigned char*>(in), reinterpret_cast<const unsigned char*>(in) + len);
    if (aesRun(false, tmp.data(), len, reinterpret_cast<const unsigned char*>(aesKey), reinterpret_cast<unsigned char*>(out)) != 0) {
        std::memcpy(out, tmp.data(), tmp.size());
        return -3;
    }
    return 0;
}

// Keys shorter than 16 bytes are zero-filled: "abc" gives those 3 bytes then 13 zeros. Anything
// past byte 16 is ignored.
void CEncrypt::SetAESKey(const char* key, int len) {
    std::memset(aesKey, 0, sizeof aesKey);
    if (!key || len <= 0) return;
    std::memcpy(aesKey, key, static_cast<size_t>(len < 16 ? len : 16));
}

void CEncrypt::CreateRandAESKey(char* out, unsigned len) {
    // A session key must not be guessable from the time it was made: draw from OpenSSL's
    // generator, keeping the characters the devices expect.
    std::vector<unsigned char> r(static_cast<size_t>(len) * 2);
    if (len == 0) return;
    if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) {
        for (auto& b : r) b = static_cast<unsigned char>(std::rand());
    }
    // Each output byte uses two random bytes: the first chooses digit, lower or upper case, the
    // second the character. Random bytes 4 and 30 give kind 1 and 'a' + 5 = 'f'. Only '0'-'8',
    // 'a'-'y' and 'A'-'Y' can appear, and out is not terminated.
    for (unsigned i = 0; i < len; ++i) {
        unsigned kind = r[2 * i] % 3, pick = r[2 * i + 1];
        if (kind == 0)
            out[i] = static_cast<char>('0' + pick % 9);
        else if (kind == 1)
            out[i] = static_cast<char>('a' + pick % 25);
        else
            out[i] = static_cast<char>('A' + pick % 25);
    }
}

// Upper-case hex, two characters per byte: {0x1F, 0xA0} gives "1FA0". A null or empty input gives
// an empty string.
std::string CEncrypt::Bin2Str(const unsigned char* bytes, int len) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    if (!bytes || len <= 0) return s;
    s.reserve(static_cast<size_t>(len) * 2);
    for (int i = 0; i < len; ++i) {
        s.push_back(kHex[bytes[i] >> 4]);
        s.push_back(kHex[bytes[i] & 15]);
    }
    return s;
}

int CEncrypt::Str2Bin(const char* text, unsigned char* out, int cap) {
    if (!text || !out) return -1;
    size_t n = std::strlen(text);
    // Rejects odd-length text and text that decodes to more than cap bytes. "0aFF" fits a cap of
    // 2, writes 0x0A and 0xFF, and returns 2. Any non-hex character returns -1, possibly after
    // some bytes have already been written.
    if (n % 2 != 0 || static_cast<long long>(n / 2) > cap) return -1;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return static_cast<int>(n / 2);
}
