// The session crypto against the openssl command line as an independent peer.
#include "h264/Encrypt.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cctype>
#include <cstring>
#include <random>

namespace {

// Deterministic filler: each byte is the low 8 bits of one mt19937 output, so the same seed always
// gives the same bytes and openssl sees exactly the input the test used.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Checks the generated key pair: a 128-bit modulus and exponent 65537. It then checks that the
// public-key export is 26 bytes of PKCS#1 DER that openssl reads back with the same modulus. The
// 26 follows from DER: the sequence header is 2 bytes. The modulus integer is 2 + 17 bytes,
// because a full 128-bit value has its top bit set and needs a leading zero byte. The exponent
// integer is 2 + 3 bytes.
TEST(Crypto, KeyPairIs128BitsWithExponent65537AndItsDerReadsInOpenssl) {
    CEncrypt enc;
    ASSERT_TRUE(enc.RsaCreateRootCert());
    const BIGNUM *n, *e, *d;
    // The get0 accessor hands back pointers owned by the RSA object, so none of them is freed
    // here.
    RSA_get0_key(enc.rsa(), &n, &e, &d);
    EXPECT_EQ(BN_num_bits(n), 128);
    EXPECT_EQ(BN_get_word(e), 65537u);

    char der[64];
    // The length is in/out: the buffer capacity goes in and the number of DER bytes written comes
    // out.
    int len = sizeof der;
    ASSERT_EQ(enc.GetPubKeyFromRsa(der, &len), 0);
    EXPECT_EQ(len, 26);
    TempDir dir;
    dir.write("pub.der", std::string(der, size_t(len)));
    int status = -1;
    // -RSAPublicKey_in makes openssl parse the bare PKCS#1 key rather than a SubjectPublicKeyInfo
    // wrapper; 2>&1 puts its error text into the assertion message.
    std::string text = RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + dir.file("pub.der") +
                                      " -noout -text 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("128 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("65537"), std::string::npos) << text;
    // BN_bn2hex gives uppercase hex without leading zeros, the same form openssl prints after
    // "Modulus=", so a substring match is enough; its buffer must go back through OPENSSL_free.
    char* hex = BN_bn2hex(n);
    std::string ours(hex);
    OPENSSL_free(hex);
    std::string mod = RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + dir.file("pub.der") + " -noout -modulus");
    EXPECT_NE(mod.find(ours), std::string::npos) << mod << " vs " << ours;

    // A too small output area is refused rather than overrun.
    int small = 10;
    // Ten bytes is below the 26 the key needs, so the export returns -1; a null buffer or a null
    // length pointer gives -1 as well.
    EXPECT_EQ(enc.GetPubKeyFromRsa(der, &small), -1);
    EXPECT_EQ(enc.GetPubKeyFromRsa(nullptr, &len), -1);
    EXPECT_EQ(enc.GetPubKeyFromRsa(der, nullptr), -1);
}

TEST(Crypto, RawRsaBlocksRoundTripThroughTheDerPublicKey) {
    CEncrypt client;
    ASSERT_TRUE(client.RsaCreateRootCert());
    char der[64];
    int len = sizeof der;
    ASSERT_EQ(client.GetPubKeyFromRsa(der, &len), 0);
    RSA* pub = nullptr;
    // The parsed key is a new RSA object owned by the test and released with RSA_free once the
    // block checks are done.
    ASSERT_EQ(CEncrypt::GetPublicKeyFromDER(reinterpret_cast<unsigned char*>(der), len, &pub), 0);

    // Printable text always lies below a 128-bit modulus.
    std::string plain = "0000abcdefghijklmnopqrstuvwxyzABCDEF0123456789abcd";
    // The literal is 50 characters; resizing to 48 cuts it to three 16-byte raw RSA blocks. Every
    // byte is below 0x80, so each block is below 2^127, while a 128-bit modulus is at least 2^127.
    plain.resize(48, 'x');
    std::string sealed(48, '\0'), opened(48, '\0');
    int outLen = 0;
    ASSERT_EQ(CEncrypt::RSA_Encode(pub, reinterpret_cast<const unsigned char*>(plain.data()), 48,
                                   reinterpret_cast<unsigned char*>(&sealed[0]), outLen),
              0);
    // outLen is only written, never read: each 16-byte block seals to 16 bytes, so 48 in gives 48
    // out.
    EXPECT_EQ(outLen, 48);
    EXPECT_NE(sealed, plain);
    ASSERT_EQ(client.RsaDecode(sealed.data(), 48, &opened[0], true), 0);
    EXPECT_EQ(opened, plain);

    // A block not below the modulus, or a partial block, is refused.
    std::string ff(16, '\xff');
    EXPECT_EQ(CEncrypt::RSA_Encode(pub, reinterpret_cast<const unsigned char*>(ff.data()), 16,
                                   reinterpret_cast<unsigned char*>(&sealed[0]), outLen),
              -1);
    // Sixteen 0xff bytes equal 2^128-1, which is not below the modulus. Sealing fails with -1, and
    // opening fails with -3 with the input copied to the output unchanged.
    EXPECT_EQ(client.RsaDecode(ff.data(), 16, &opened[0], true), -3);
    EXPECT_EQ(opened.substr(0, 16), ff);  // failure leaves the input as it was
    // Twenty bytes is not a whole number of 16-byte blocks, which also gives -3.
    EXPECT_EQ(client.RsaDecode(sealed.data(), 20, &opened[0], true), -3);
    RSA_free(pub);

    // Only out[0] starts as 'x' and the rest are zero, so a zeroed out[0] after the zero-length
    // call shows the output was cleared.
    char out[4] = {'x'};
    EXPECT_EQ(client.RsaDecode("a", 0, out, true), -1);
    EXPECT_EQ(out[0], 0);
    // With the last flag false the bytes pass through unchanged and the call succeeds.
    EXPECT_EQ(client.RsaEncode("abc", 3, out, false), 0);
    EXPECT_EQ(std::string(out, 3), "abc");
}

// Compares the static AES calls with openssl's AES-128-CBC with a zero IV and no padding. The
// sizes are whole blocks, and 4096 and 4224 show that the CBC chain runs unbroken across a
// 4096-byte boundary.
TEST(Crypto, AesMatchesOpensslEncWithTheZeroIv) {
    const std::string key = "Ab3Cd4Ef5Gh6Ij7K";
    TempDir dir;
    for (size_t n : {16u, 48u, 4096u, 4224u}) {
        std::string plain = randomBytes(n, unsigned(n));
        dir.write("in.bin", plain);
        // Sixteen key bytes become 32 uppercase hex digits, the form openssl's -K option takes.
        std::string hexKey = CEncrypt::Bin2Str(reinterpret_cast<const unsigned char*>(key.data()), 16);
        int status = -1;
        RunCommand("openssl enc -aes-128-cbc -nopad -K " + hexKey + " -iv 00000000000000000000000000000000 -in " +
                       dir.file("in.bin") + " -out " + dir.file("out.bin"),
                   &status);
        ASSERT_EQ(status, 0);
        std::string reference = dir.read("out.bin");
        std::string ours(n, '\0');
        ASSERT_EQ(CEncrypt::AES_Encode(reinterpret_cast<const unsigned char*>(plain.data()), int(n),
                                       reinterpret_cast<const unsigned char*>(key.data()),
                                       reinterpret_cast<unsigned char*>(&ours[0])),
                  0);
        EXPECT_EQ(ours, reference) << n;
        std::string back(n, '\0');
        ASSERT_EQ(CEncrypt::AES_Decode(reinterpret_cast<const unsigned char*>(ours.data()), int(n),
                                       reinterpret_cast<const unsigned char*>(key.data()),
                                       reinterpret_cast<unsigned char*>(&back[0])),
                  0);
        EXPECT_EQ(back, plain);
    }
}

// AESEncode rounds the length up to whole 16-byte blocks and fills the gap with zeros before
// sealing. So 127 becomes 128, 4223 becomes 4224, 4224 stays 4224, 1 becomes 16 and 164 becomes
// 176. The output buffer is n + 16 to hold that growth.
TEST(Crypto, AesEncodePadsToWholeBlocksWithZeros) {
    CEncrypt enc;
    enc.SetAESKey("Qw3Oa9Wh5Dk6Rs4Q", 16);
    TempDir dir;
    for (int n : {127, 4096 + 127, 4096 + 128, 1, 16, 164}) {
        std::string plain = randomBytes(size_t(n), unsigned(n) * 7);
        int len = n;
        std::string out(size_t(n) + 16, '\0');
        ASSERT_EQ(enc.AESEncode(plain.data(), len, &out[0], true), 0) << n;
        EXPECT_EQ(len, (n + 15) / 16 * 16) << n;
        out.resize(size_t(len));
        std::string padded = plain + std::string(size_t(len - n), '\0');
        dir.write("p.bin", padded);
        RunCommand("openssl enc -aes-128-cbc -nopad -K " +
                   CEncrypt::Bin2Str(reinterpret_cast<const unsigned char*>(enc.GetAESKey()), 16) +
                   " -iv 00000000000000000000000000000000 -in " + dir.file("p.bin") + " -out " + dir.file("c.bin"));
        EXPECT_EQ(out, dir.read("c.bin")) << n;
        std::string back(size_t(len), '\0');
        ASSERT_EQ(enc.AESDecode(out.data(), len, &back[0], true), 0);
        // Decoding keeps the zero padding: the caller has to know the real length on its own.
        EXPECT_EQ(back, padded) << "padding is kept";
    }
}

TEST(Crypto, AesEncodeAndDecodeResultCodes) {
    CEncrypt enc;
    char out[64] = {'x'};
    int len = 0;
    // A zero length is refused with -1, and the first output byte is cleared.
    EXPECT_EQ(enc.AESEncode("abc", len, out, true), -1);
    EXPECT_EQ(out[0], 0);
    len = 3;
    // With encryption turned off the call succeeds and leaves the length as given.
    EXPECT_EQ(enc.AESEncode("abc", len, out, false), 0);
    EXPECT_EQ(len, 3);
    // No key: the padded plain bytes go out, and nothing is read past the input.
    len = 3;
    EXPECT_EQ(enc.AESEncode("abc", len, out, true), -2);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(std::string(out, 16), std::string("abc") + std::string(13, '\0'));
    EXPECT_EQ(enc.AESDecode("abcdefghijklmnop", 16, out, true), -2);
    // Only the first 16 of the 21 bytes are kept as the key.
    enc.SetAESKey("0123456789abcdefEXTRA", 21);
    EXPECT_EQ(std::string(enc.GetAESKey()), "0123456789abcdef");
    // A payload that is not whole blocks cannot be decrypted and is passed on as it came.
    EXPECT_EQ(enc.AESDecode("abcdefghij", 10, out, true), -3);
    EXPECT_EQ(std::string(out, 10), "abcdefghij");
    // A negative length is refused with -1 before anything else.
    EXPECT_EQ(enc.AESDecode("abc", -1, out, true), -1);
    // Deleting the root certificate also drops the session AES key.
    enc.DeleteRootCert();
    EXPECT_FALSE(enc.HasAESKey());
}

// Draws a large key and counts characters from the three ranges. Each of the 4096 characters must
// come from '0'-'8', 'a'-'y' or 'A'-'Y', so no terminator is written into the buffer.
TEST(Crypto, RandomSessionKeysUseTheDeviceAlphabet) {
    char key[4096];
    CEncrypt::CreateRandAESKey(key, sizeof key);
    int digits = 0, lower = 0, upper = 0;
    for (char c : key) {
        if (c >= '0' && c <= '8')
            ++digits;
        else if (c >= 'a' && c <= 'y')
            ++lower;
        else if (c >= 'A' && c <= 'Y')
            ++upper;
        else
            ADD_FAILURE() << "character " << int(c);
    }
    // Each kind about a third of the time.
    for (int k : {digits, lower, upper}) {
        // A uniform draw over all 59 characters would give digits only about 9 in 59 of the time.
        // The bounds around 1365 (4096/3) therefore check that the kind is chosen first, with
        // equal odds.
        EXPECT_GT(k, 1000);
        EXPECT_LT(k, 1750);
    }
    char a[16], b[16];
    CEncrypt::CreateRandAESKey(a, 16);
    CEncrypt::CreateRandAESKey(b, 16);
    // Two keys drawn one after the other must differ, so the generator is not restarted from the
    // same seed on each call.
    EXPECT_NE(std::string(a, 16), std::string(b, 16));
}

// Bin2Str writes uppercase, and Str2Bin accepts either case and returns the number of bytes
// written. Str2Bin refuses with -1 text that needs more bytes than the capacity (ten digits into
// four), a non-hex digit or an odd number of digits.
TEST(Crypto, HexHelpersRoundTripAndRefuseBadText) {
    const unsigned char bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x0a};
    EXPECT_EQ(CEncrypt::Bin2Str(bytes, 5), "007F80FF0A");
    unsigned char back[5];
    EXPECT_EQ(CEncrypt::Str2Bin("007f80FF0a", back, 5), 5);
    EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
    EXPECT_EQ(CEncrypt::Str2Bin("007F80FF0A", back, 4), -1);
    EXPECT_EQ(CEncrypt::Str2Bin("0G", back, 5), -1);
    EXPECT_EQ(CEncrypt::Str2Bin("123", back, 5), -1);
}

}  // namespace
