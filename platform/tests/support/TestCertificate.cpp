/*
 * Makes a fresh P-256 key and a matching self-signed certificate in memory with OpenSSL and
 * returns both as PEM text. The certificate is filled in first and signed last, because the
 * signature covers all its other contents.
 */
#include "TestCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace korvana::platform::testing {

namespace {

// Turns an OpenSSL free function into a deleter type, so objects are also released when `check`
// throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// Takes over `bio`. The text is copied before the free because `data` points into the BIO's own
// memory.
std::string drain(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

} // namespace

TestCertificate TestCertificate::make()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Keeps the number below 2^63, so it fits in eight bytes in DER without a leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starting an hour back tolerates a clock that is slightly behind; the end is one day ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // Clients match the host against the alternative names. The CA flag and `keyCertSign` let a
    // client trust this certificate as its own issuer.
    const std::pair<int, const char*> extensions[] = {
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    };
    for (const auto& [nid, value] : extensions) {
        Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        check(extension != nullptr, "extension");
        // Adds a copy, so `extension` still owns and frees its object.
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signature");

    BIO* certificateBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateBio, certificate.get());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return TestCertificate{drain(certificateBio), drain(keyBio)};
}

} // namespace korvana::platform::testing
