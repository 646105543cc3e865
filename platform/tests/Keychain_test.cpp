/*
 * Runs the KeychainContract suite against the in-memory keychain, whose factory ignores its string
 * argument, and checks that two in-memory instances share no items and that error descriptions
 * read as expected.
 */
#include "KeychainContract.h"

namespace korvana::platform::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(InMemory, KeychainContract,
                         ::testing::Values(KeychainFactory{"InMemory", [](std::string&) { return Keychain::inMemory(); }}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(KeychainInMemory, InstancesAreSeparate)
{
    const auto first = Keychain::inMemory();
    const auto second = Keychain::inMemory();
    ASSERT_TRUE(first->save("s", "a", bytesOf("x")).has_value());
    EXPECT_FALSE(second->fetch("s", "a").has_value());
}

TEST(KeychainError, DescriptionNamesTheCase)
{
    const KeychainError notFound{KeychainError::Code::itemNotFound, "no item"};
    EXPECT_EQ(notFound.description(), "Keychain error (item not found): no item");
    // With no detail text the description ends after the case name, without the colon.
    EXPECT_EQ(KeychainError{KeychainError::Code::accessDenied}.description(), "Keychain error (access denied)");
    // An error built without a status reports -1.
    EXPECT_EQ(KeychainError{KeychainError::Code::serviceUnavailable}.status(), -1);
}

} // namespace
} // namespace korvana::platform::testing
