/*
 * Makes a self-signed RSA certificate and key with OpenSSL, builds it once on first use and keeps
 * it for the process, and can write both out as PEM files into a directory.
 */
#include "web/TlsIdentity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

namespace camsim {

namespace {

TlsIdentity Make() {
    TlsIdentity id;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        // The version field counts from zero, so 2 marks an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts an hour in the past, so a slightly different clock does not see it as
        // not yet valid, and ends ten years ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("camsim"), -1,
                                   -1, 0);
        // Issuer equals subject, and the certificate is signed with its own key.
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    // On any failure both objects are freed, since the OpenSSL free functions accept null, and an
    // identity with null members is returned.
    if (!ok) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return id;
    }
    id.key = key;
    id.cert = cert;
    return id;
}

bool WritePem(const std::string& path, bool isKey, const TlsIdentity& id) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // The private key is written with no cipher and no passphrase.
    bool ok = isKey ? PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                    : PEM_write_X509(f, id.cert) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

const TlsIdentity& SharedTlsIdentity() {
    static TlsIdentity id = Make();
    return id;
}

bool WriteTlsIdentity(const TlsIdentity& id, const std::string& dir) {
    if (!id.key || !id.cert) return false;
    return WritePem(dir + "/cert.pem", false, id) && WritePem(dir + "/key.pem", true, id);
}

}  // namespace camsim
