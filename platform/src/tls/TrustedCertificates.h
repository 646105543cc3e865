#pragma once

#include <filesystem>
#include <memory>
#include <vector>

// OpenSSL's types, without its headers.
struct x509_st;
struct X509_crl_st;
struct x509_store_st;

namespace korvana::platform::detail {

/// The certificates (and revocation lists) of one trusted certificates file,
/// parsed once and handed to every new TLS connection that trusts the file.
/// Parsing the system's bundle of well over a hundred certificates costs far
/// more than a connection; adding parsed certificates to a connection's store
/// costs next to nothing.
class TrustedCertificates {
public:
    TrustedCertificates(const TrustedCertificates&) = delete;
    TrustedCertificates& operator=(const TrustedCertificates&) = delete;
    ~TrustedCertificates();

    /// What `file` holds, read as OpenSSL reads a CA file (PEM certificates
    /// and revocation lists): the process's last read while the file still is
    /// as it was then, or a fresh read. None when the file cannot be read or
    /// holds no certificate, as a TLS library then refuses the file.
    static std::shared_ptr<const TrustedCertificates> of(const std::filesystem::path& file);

    /// Adds everything the file holds to `store`; false when OpenSSL refused one.
    bool addTo(x509_store_st* store) const;

    /// Certificates read from the file.
    std::size_t size() const { return certificates_.size(); }

private:
    TrustedCertificates() = default;

    std::vector<x509_st*> certificates_;
    std::vector<X509_crl_st*> revocations_;
};

} // namespace korvana::platform::detail
