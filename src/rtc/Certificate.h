#pragma once

// A fresh self-signed ECDSA P-256 certificate and its key, made for one peer connection.

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace brelin::rtc {

class Certificate {
public:
    // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
    static std::shared_ptr<Certificate> Generate();
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return x509_; }
    EVP_PKEY* key() const { return key_; }
    // "sha-256" fingerprint as SDP writes it: upper-case hexadecimal pairs joined by colons.
    std::string fingerprint() const { return fingerprint_; }

    // The digest of a certificate by an SDP algorithm name ("sha-256", "sha-1", ...); empty when
    // the algorithm is unknown.
    static std::string Fingerprint(X509* cert, const std::string& algorithm);

private:
    Certificate() = default;
    X509* x509_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string fingerprint_;
};

}  // namespace brelin::rtc
