#pragma once

#include <string>

namespace korvana::emulator {

// A self-signed P-256 certificate for "localhost" and 127.0.0.1 (subject
// alternative names), usable as its own trust anchor (a CA file) by clients.
struct SelfSignedCertificate {
    std::string certificatePEM;
    std::string privateKeyPEM;

    // Throws std::runtime_error when OpenSSL fails.
    static SelfSignedCertificate generate();
};

} // namespace korvana::emulator
