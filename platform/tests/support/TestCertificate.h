#pragma once

#include <string>

namespace korvana::platform::testing {

/// A self-signed certificate for 127.0.0.1 and "localhost", made with OpenSSL
/// when a test asks for it (nothing is kept in the repository).
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    static TestCertificate make();
};

} // namespace korvana::platform::testing
