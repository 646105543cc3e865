#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvana::platform {

/// Proof Key for Code Exchange (RFC 7636) for the authorization-code flow:
/// the client sends `codeChallengeS256(verifier)` with the authorize request
/// and the verifier itself with the token request, so an intercepted code is
/// useless without the verifier.
class OAuthPKCE {
public:
    /// The value of the "code_challenge_method" parameter.
    static constexpr std::string_view challengeMethod = "S256";

    static constexpr std::size_t minimumVerifierLength = 43;
    static constexpr std::size_t maximumVerifierLength = 128;
    static constexpr std::size_t defaultVerifierLength = 64;

    /// A fresh code verifier of `length` characters from the unreserved set
    /// (A-Z, a-z, 0-9, "-", ".", "_", "~"), drawn uniformly from the
    /// system's cryptographic random generator. An error for a length
    /// outside 43...128 or when the generator fails.
    static std::expected<std::string, std::string> makeCodeVerifier(std::size_t length = defaultVerifierLength);

    /// base64url (no padding) of the SHA-256 of the verifier's ASCII bytes.
    static std::string codeChallengeS256(std::string_view verifier);
};

/// The OAuth2 "state" value that ties a redirect to the authorize request
/// that caused it.
class OAuthState {
public:
    /// 32 bytes from the cryptographic random generator, base64url without
    /// padding (43 characters). An error when the generator fails.
    static std::expected<std::string, std::string> make();
};

} // namespace korvana::platform
