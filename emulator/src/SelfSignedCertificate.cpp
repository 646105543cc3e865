/*
 * Makes a new P-256 key and a certificate signed with that same key, and returns both as PEM text.
 * generate() fills the certificate in memory and signs it last, because the signature covers the
 * serial, validity, names, key and extensions set before it. Failures reported by OpenSSL become
 * exceptions through check(), and the unique_ptr deleters then free whatever was built so far. No
 * state is kept between calls, so each one gives a different key and serial.
 */
#include "SelfSignedCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace korvana::emulator {
namespace {

struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct ExtensionFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

// X509_add_ext stores its own copy, so the extension made here is still freed on return. The value
// text doubles as the error message.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, context, nid, value));
    check(extension != nullptr, value);
    check(X509_add_ext(certificate, extension.get(), -1) == 1, value);
}

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO is alive.
std::string readAll(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

SelfSignedCertificate SelfSignedCertificate::generate() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // The field counts from zero: 2 means version 3, which extensions require.
    check(X509_set_version(cert, 2) == 1, "version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7F; // positive
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    check(serialNumber != nullptr, "serial");
    // The result is kept in a flag so that the raw BIGNUM is freed before check() can throw.
    const bool serialSet = BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert)) != nullptr;
    BN_free(serialNumber);
    check(serialSet, "serial");

    // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365) != nullptr, "notAfter");
    check(X509_set_pubkey(cert, key.get()) == 1, "pubkey");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert, name) == 1, "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here. The "hash" key identifier below is computed
    // from its public key, which must therefore be set already.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    addExtension(cert, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &context, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert, &context, NID_ext_key_usage, "serverAuth");
    addExtension(cert, &context, NID_subject_key_identifier, "hash");
    addExtension(cert, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // X509_sign returns the signature's size, not 1, on success.
    check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "sign");

    std::unique_ptr<BIO, BioFree> certificateBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_mem()));
    check(certificateBio && keyBio, "BIO_new");
    check(PEM_write_bio_X509(certificateBio.get(), cert) == 1, "PEM certificate");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    return SelfSignedCertificate{readAll(certificateBio.get()), readAll(keyBio.get())};
}

} // namespace korvana::emulator
