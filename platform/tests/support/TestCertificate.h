#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvana::platform::testing {

/// A self-signed certificate (P-256, CA:TRUE) made with OpenSSL when a test
/// asks for it; nothing is kept in the repository.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    /// `subjectAltNames` in OpenSSL's notation: "IP:127.0.0.1", "DNS:localhost".
    static TestCertificate make(const std::vector<std::string>& subjectAltNames = {"IP:127.0.0.1",
                                                                                   "DNS:localhost"});
};

/// A test certificate and its key as PEM files in a private temporary folder
/// that goes away with the object.
class TestCertificateFiles {
public:
    explicit TestCertificateFiles(const std::vector<std::string>& subjectAltNames = {"IP:127.0.0.1",
                                                                                      "DNS:localhost"});
    ~TestCertificateFiles();
    TestCertificateFiles(const TestCertificateFiles&) = delete;
    TestCertificateFiles& operator=(const TestCertificateFiles&) = delete;

    const std::filesystem::path& certificateFile() const { return certificateFile_; }
    const std::filesystem::path& keyFile() const { return keyFile_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path certificateFile_;
    std::filesystem::path keyFile_;
};

} // namespace korvana::platform::testing
