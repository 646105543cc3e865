/*
 * Makes the random values and the hash that an OAuth sign-in with PKCE needs: a code verifier, its
 * S256 challenge and a state. The random values come from OpenSSL's generator, and its failure is
 * returned as an error, never replaced by weaker values. The challenge and the state are written
 * as unpadded base64url, so they need no escaping in a URL.
 */
#include <KorvanaPlatform/OAuthPKCE.h>

#include "settings/Base64.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

namespace korvana::platform {
namespace {

constexpr std::string_view unreservedCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string randomFailure()
{
    return fmt::format("the random generator failed (OpenSSL error {:#x})", ERR_get_error());
}

bool fillRandom(std::vector<std::uint8_t>& bytes)
{
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// Turns standard base64 into the URL alphabet and drops the padding: 32 bytes give 44 characters
// ending in one "=", so 43 remain.
std::string base64URL(std::span<const std::uint8_t> bytes)
{
    std::string text = base64::encode(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

} // namespace

std::expected<std::string, std::string> OAuthPKCE::makeCodeVerifier(std::size_t length)
{
    if (length < minimumVerifierLength || length > maximumVerifierLength) {
        return std::unexpected(fmt::format("a code verifier has {} to {} characters, not {}", minimumVerifierLength,
                                           maximumVerifierLength, length));
    }
    // Bytes at or above the largest multiple of the alphabet's size are
    // dropped so that every character is equally likely.
    constexpr std::size_t alphabetSize = unreservedCharacters.size();
    // 256 / 66 is 3, so bytes below 198 are accepted and each character has exactly three byte
    // values.
    constexpr std::size_t acceptedBelow = 256 / alphabetSize * alphabetSize;
    std::string verifier;
    verifier.reserve(length);
    // About 77% of bytes are accepted, so twice the length is usually enough in one round: for 64
    // characters, 128 bytes give 99 on average. Otherwise the loop draws again.
    std::vector<std::uint8_t> bytes(length * 2);
    while (verifier.size() < length) {
        if (!fillRandom(bytes)) {
            return std::unexpected(randomFailure());
        }
        for (const std::uint8_t byte : bytes) {
            if (byte < acceptedBelow && verifier.size() < length) {
                verifier.push_back(unreservedCharacters[byte % alphabetSize]);
            }
        }
    }
    return verifier;
}

std::string OAuthPKCE::codeChallengeS256(std::string_view verifier)
{
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64URL(digest);
}

std::expected<std::string, std::string> OAuthState::make()
{
    std::vector<std::uint8_t> bytes(32);
    if (!fillRandom(bytes)) {
        return std::unexpected(randomFailure());
    }
    return base64URL(bytes);
}

} // namespace korvana::platform
