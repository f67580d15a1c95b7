// An ed25519 key pair made in process, for signing test files as a release is signed.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace securitytest {

struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  explicit KeyPair(int type = EVP_PKEY_ED25519) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The curve can only be set between keygen_init and keygen; ed25519 has no such parameter.
    if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key.reset(k);
  }
  std::string PublicPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // p points into memory the BIO owns, so the text is copied before BIO_free.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest stays null because ed25519 does its own hashing and takes the message in one
    // call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    // An ed25519 signature is 64 bytes. EVP_DigestSign reads n as the buffer size and sets it to
    // the length written.
    size_t n = 64;
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }
};

}  // namespace securitytest
