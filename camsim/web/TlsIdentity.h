// The virtual camera's self-signed TLS identity: an RSA-2048 key and a certificate for
// "camsim", made once per process with OpenSSL and shared by every server in it.
#pragma once

#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace camsim {

struct TlsIdentity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// Null members when OpenSSL failed.
const TlsIdentity& SharedTlsIdentity();
// Writes cert.pem and key.pem into dir; false on failure.
bool WriteTlsIdentity(const TlsIdentity& id, const std::string& dir);

}  // namespace camsim
