#pragma once

#include <memory>
#include <string>

namespace korvana::platform {
class Keychain;
}

namespace korvana::business::testing {

/// The desktop's real Secret Service for a test. Run the test program through
/// platform/tests/run-with-secret-service.sh for a private, unlocked one.
struct SecretServiceSession {
    /// None when no usable service is reachable.
    std::shared_ptr<platform::Keychain> keychain;
    /// Why there is none.
    std::string reason;
    /// The wrapper requires the service: a test fails instead of skipping.
    bool required = false;
};

/// Looks for the service on the session bus and probes it once.
SecretServiceSession openSecretService();

} // namespace korvana::business::testing

/// In a fixture's SetUp: `session` names the keychain, or the test skips (or
/// fails, when the wrapper requires the service).
#define KORVANA_REQUIRE_SECRET_SERVICE(session)                                                                        \
    do {                                                                                                               \
        if (!(session).keychain) {                                                                                     \
            if ((session).required) {                                                                                  \
                FAIL() << (session).reason;                                                                            \
            }                                                                                                          \
            GTEST_SKIP() << (session).reason;                                                                          \
        }                                                                                                              \
    } while (false)
