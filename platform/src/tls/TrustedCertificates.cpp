#include "tls/TrustedCertificates.h"

#include "tls/TrustFileState.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace korvana::platform::detail {

namespace {

/// Files kept at once: the system's bundle and the few a process configures.
constexpr std::size_t keptFileLimit = 4;

struct KeptFile {
    std::filesystem::path file;
    TrustFileState state;
    std::shared_ptr<const TrustedCertificates> certificates;
};

} // namespace

TrustedCertificates::~TrustedCertificates()
{
    for (X509* certificate : certificates_) {
        X509_free(certificate);
    }
    for (X509_CRL* revocation : revocations_) {
        X509_CRL_free(revocation);
    }
}

std::shared_ptr<const TrustedCertificates> TrustedCertificates::of(const std::filesystem::path& file)
{
    static std::mutex mutex;
    static std::vector<KeptFile> kept;

    // The state is taken before the read: a file changed while it is read is
    // read again at the next connection.
    const TrustFileState state = TrustFileState::of(file.c_str());
    {
        std::lock_guard lock(mutex);
        for (const KeptFile& entry : kept) {
            if (entry.file == file && entry.state == state) {
                return entry.certificates;
            }
        }
    }
    if (!state.exists) {
        return nullptr;
    }
    // The store's own file reader, which a TLS library uses for a CA file.
    X509_STORE* reader = X509_STORE_new();
    if (reader == nullptr) {
        return nullptr;
    }
    std::shared_ptr<TrustedCertificates> read;
    if (X509_STORE_load_file(reader, file.c_str()) == 1) {
        read.reset(new TrustedCertificates());
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(reader);
        for (int index = 0; index < sk_X509_OBJECT_num(objects); ++index) {
            X509_OBJECT* object = sk_X509_OBJECT_value(objects, index);
            if (X509* certificate = X509_OBJECT_get0_X509(object); certificate != nullptr) {
                X509_up_ref(certificate);
                read->certificates_.push_back(certificate);
            } else if (X509_CRL* revocation = X509_OBJECT_get0_X509_CRL(object); revocation != nullptr) {
                X509_CRL_up_ref(revocation);
                read->revocations_.push_back(revocation);
            }
        }
        if (read->certificates_.empty()) {
            read.reset();
        }
    }
    X509_STORE_free(reader);
    if (!read) {
        return nullptr;
    }
    std::lock_guard lock(mutex);
    std::erase_if(kept, [&](const KeptFile& entry) { return entry.file == file; });
    if (kept.size() >= keptFileLimit) {
        kept.erase(kept.begin());
    }
    kept.push_back(KeptFile{file, state, read});
    return read;
}

bool TrustedCertificates::addTo(X509_STORE* store) const
{
    // A certificate the store holds already counts as added.
    return std::all_of(certificates_.begin(), certificates_.end(),
                       [&](X509* certificate) { return X509_STORE_add_cert(store, certificate) == 1; }) &&
           std::all_of(revocations_.begin(), revocations_.end(),
                       [&](X509_CRL* revocation) { return X509_STORE_add_crl(store, revocation) == 1; });
}

} // namespace korvana::platform::detail
