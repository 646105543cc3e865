// The program's business facade, as the facade holder's builder makes it,
// carries the crypto helper over the crypto manager the program hands it: a
// listing shows the plain name of the account's encrypted folder.

#include "support/ShellFacadeFixture.h"

#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::app {
namespace {

class ProgramEncryption : public testing::ShellFacadeFixture {};

// Follows one key pair through the whole chain: its private key goes into the settings, a folder
// encrypted with it goes to the emulator, and the user's listing must turn the encrypted name back
// into "Vault".
TEST_F(ProgramEncryption, TheProgramsListingShowsThePlainNameOfTheEncryptedFolder)
{
    // The fixture's facade is held by a more general type; the components are reached through the
    // concrete one.
    const auto korvana = std::dynamic_pointer_cast<business::KorvanaFacade>(facade);
    ASSERT_TRUE(korvana);
    const auto helper =
        std::dynamic_pointer_cast<business::KorvanaCryptoHelper>(korvana->components()->cryptoHelper());
    ASSERT_TRUE(helper) << "the program hands the business layer a crypto manager";
    const auto manager = helper->cryptoManager();
    const auto pair = manager->keyPairType()->generate();
    ASSERT_TRUE(pair);
    const auto plainKey = (*pair)->exportPlainPrivate();
    ASSERT_TRUE(plainKey);

    // The account's key in its plain stored form, then signed in.
    storeTokens();
    // The account id and key are stored before connectFacade, so they are already in the settings
    // when the user signs in.
    facade->settings()->setAccountId(std::string("alice"));
    facade->settings()->setUserPlainKey(*plainKey);
    connectFacade();
    const auto user = korvana->components()->userManager()->currentUser();
    ASSERT_TRUE(user);

    // The account's top-level encrypted folder with its key file inside.
    const auto top = (*pair)->newRootDirectory("Vault", user->accountId());
    ASSERT_TRUE(top);
    // The key file's name depends on the account id, so it must be derived from the same user as
    // the folder.
    const auto keyName = manager->infoType().directory->topLevelDirectoryKeyName(user->accountId());
    ASSERT_TRUE(keyName);
    api::testing::Results<api::JSONObject> made;
    // Creates the folder directly through the API under its encrypted name, so "Vault" is not part
    // of the request and can only reappear by decryption.
    api::KorvanaManager::shared().createDirectory({{"path", "/" + (*top)->encryptedName()}},
                                                  api::AccessTokenScope::userSpace(), made.completion());
    ASSERT_TRUE(made.one());
    const auto keyData = (*top)->keyData();
    ASSERT_EQ(server.addFiles(userId, "/" + (*top)->encryptedName(),
                              {{*keyName, std::string(keyData.begin(), keyData.end())}}, 1),
              1U);

    business::DirectoryListing::Options options;
    // The folder was made past the user's own directory objects, so the listing is told to skip
    // the cache.
    options.skipOption = business::DirectoryListing::Options::SkipOption::cache;
    // The outer optional tells whether the completion has run, the inner result whether the
    // listing succeeded.
    std::optional<business::BusinessResult<business::DirectoryInfo>> listed;
    user->rootDirectory()->contents(options, business::DirectoryListing::SortOption::nameAscending,
                                    [&](business::BusinessResult<business::DirectoryInfo> result) {
                                        listed = std::move(result);
                                    });
    ASSERT_TRUE(runUntil([&] { return listed.has_value(); }));
    ASSERT_TRUE(*listed) << listed->error().description();
    // Searching by the decrypted name is the real check: an item left encrypted would not match,
    // and the assertion below would stop the test before the iterator is used.
    const auto vault = std::ranges::find_if((*listed)->internalItems, [](const auto& item) {
        return item->name().fullName == "Vault";
    });
    ASSERT_NE(vault, (*listed)->internalItems.end());
    EXPECT_FALSE((*vault)->error());
    // The two names are easily confused: name() holds the decrypted "Vault", while plainName()
    // holds the encrypted name as stored on the server.
    EXPECT_EQ((*vault)->plainName().fullName, (*top)->encryptedName());
}

} // namespace
} // namespace korvana::app
