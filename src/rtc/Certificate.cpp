#include "rtc/Certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace brelin::rtc {

std::shared_ptr<Certificate> Certificate::Generate() {
    std::shared_ptr<Certificate> cert(new Certificate());
    cert->key_ = EVP_EC_gen("P-256");
    if (!cert->key_) throw std::runtime_error("Failed to generate the DTLS key");
    cert->x509_ = X509_new();
    if (!cert->x509_) throw std::runtime_error("Failed to allocate the DTLS certificate");
    X509* x = cert->x509_;
    X509_set_version(x, 2);
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
    // Valid from a day back, so a peer whose clock is a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("brelin"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    if (!X509_set_pubkey(x, cert->key_) || !X509_sign(x, cert->key_, EVP_sha256()))
        throw std::runtime_error("Failed to sign the DTLS certificate");
    cert->fingerprint_ = Fingerprint(x, "sha-256");
    return cert;
}

Certificate::~Certificate() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

std::string Certificate::Fingerprint(X509* cert, const std::string& algorithm) {
    const EVP_MD* md = nullptr;
    if (algorithm == "sha-256")
        md = EVP_sha256();
    else if (algorithm == "sha-1")
        md = EVP_sha1();
    else if (algorithm == "sha-224")
        md = EVP_sha224();
    else if (algorithm == "sha-384")
        md = EVP_sha384();
    else if (algorithm == "sha-512")
        md = EVP_sha512();
    if (!md || !cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, md, digest, &len)) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace brelin::rtc
