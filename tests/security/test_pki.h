// A certificate authority made in process, and server certificates it signs with a chosen host
// name and validity window: the certificates a fake back office serves in the TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace testpki {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Makes a key on the P-256 curve. The curve must be chosen after keygen_init and before keygen.
// The returned pointer owns the key and frees it.
inline Key NewKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  return Key(k, EVP_PKEY_free);
}

// Adds one extension given in OpenSSL's configuration syntax, such as "critical,CA:TRUE". No
// configuration database is needed, hence the nodb call. X509_add_ext stores a copy, so `ext` is
// freed here.
inline void Extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // `p` points into the BIO's own memory, so the text must be copied before BIO_free.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no password the key is written unencrypted, so a server can load it without
  // a prompt.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline void Save(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class Authority {
 public:
  explicit Authority(const std::string& name) : key_(NewKey()), cert_(X509_new(), X509_free) {
    X509* c = cert_.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key: a
    // self-signed root.
    X509_set_issuer_name(c, n);
    X509_set_pubkey(c, key_.get());
    Extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    Extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(c, key_.get(), EVP_sha256());
  }
  std::string CertPem() const { return Pem(cert_.get()); }

  // A server certificate for `san` ("IP:127.0.0.1", "DNS:other.example"), valid from now +
  // `from` to now + `until`; its PEM and its key's.
  std::pair<std::string, std::string> Issue(const std::string& san, std::chrono::seconds from,
                                            std::chrono::seconds until) {
    Key key = NewKey();
    Cert cert(X509_new(), X509_free);
    X509* c = cert.get();
    X509_set_version(c, 2);
    // Incremented before use: the authority itself has serial 1, so the first certificate issued
    // gets 2.
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
    // Negative offsets lie in the past: from -2 days until -1 day gives an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(until.count()));
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("back office"), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c, key.get());
    // Clients match the host against this name, so the fixed CN above does not matter.
    Extension(c, cert_.get(), NID_subject_alt_name, san.c_str());
    Extension(c, cert_.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the authority's key, not the new one, which is what links it to the root.
    X509_sign(c, key_.get(), EVP_sha256());
    return {Pem(c), Pem(key.get())};
  }

 private:
  Key key_;
  Cert cert_;
  long serial_ = 1;
};

}  // namespace testpki
