/*
 * Checks the PKCE helpers against a published example, at the edges of the allowed lengths and
 * over repeated draws. Makers return a value that may be missing, so a refused length shows up as
 * no value, while the challenge is computed directly from a verifier's text.
 */
#include <KorvanaPlatform/OAuthPKCE.h>

#include <gtest/gtest.h>

#include <set>

namespace korvana::platform::testing {
namespace {

// True for empty text as well, so the caller checks the length separately.
bool allUnreserved(const std::string& text)
{
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") ==
           std::string::npos;
}

TEST(OAuthPKCE, ChallengeMatchesTheRFC7636Example)
{
    EXPECT_EQ(OAuthPKCE::codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(OAuthPKCE::challengeMethod, "S256");
}

TEST(OAuthPKCE, VerifiersHaveTheAskedLengthAndOnlyUnreservedCharacters)
{
    // 43 and 128 are the two ends of the allowed range; 42 and 129, refused in the next test, lie
    // just outside.
    for (const std::size_t length : {std::size_t{43}, std::size_t{64}, std::size_t{128}}) {
        const auto verifier = OAuthPKCE::makeCodeVerifier(length);
        ASSERT_TRUE(verifier.has_value()) << length;
        EXPECT_EQ(verifier->size(), length);
        EXPECT_TRUE(allUnreserved(*verifier)) << *verifier;
        // A challenge is always 32 bytes in base64url: 43 characters, no "=".
        const std::string challenge = OAuthPKCE::codeChallengeS256(*verifier);
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos);
    }
    EXPECT_EQ(OAuthPKCE::makeCodeVerifier()->size(), OAuthPKCE::defaultVerifierLength);
}

TEST(OAuthPKCE, LengthsOutsideTheAllowedRangeAreRefused)
{
    for (const std::size_t length : {std::size_t{0}, std::size_t{42}, std::size_t{129}}) {
        EXPECT_FALSE(OAuthPKCE::makeCodeVerifier(length).has_value()) << length;
    }
}

TEST(OAuthPKCE, VerifiersAndStatesAreFreshAndUseTheWholeAlphabet)
{
    std::set<std::string> verifiers;
    std::set<std::string> states;
    std::set<char> seen;
    for (int i = 0; i < 50; ++i) {
        // value() throws if no verifier was made, which fails the test at once.
        const std::string verifier = OAuthPKCE::makeCodeVerifier(128).value();
        seen.insert(verifier.begin(), verifier.end());
        verifiers.insert(verifier);
        const std::string state = OAuthState::make().value();
        EXPECT_EQ(state.size(), 43u);
        EXPECT_EQ(state.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << state;
        states.insert(state);
    }
    // A set drops duplicates, so 50 entries after 50 rounds mean no value came twice.
    EXPECT_EQ(verifiers.size(), 50u);
    EXPECT_EQ(states.size(), 50u);
    // 6400 draws from 66 characters: every one of them shows up, the four
    // punctuation characters included.
    EXPECT_EQ(seen.size(), 66u);
}

} // namespace
} // namespace korvana::platform::testing
