// The user's crypto key in the real Secret Service, with the real crypto
// implementation's key pairs.

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoKey.h>

#include <support/FacadeDoubles.h>
#include <support/SecretServiceSession.h>

#include <KorvanaCrypto/KeyPair.h>
#include <KorvanaCrypto/QRCode.h>
#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace korvana::business {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// The width and height a JPEG declares; none for anything else.
std::optional<std::pair<unsigned, unsigned>> jpegSize(const Bytes& image)
{
    // The error manager set up below ends the process on a fatal error, so bytes without the JPEG
    // start marker FF D8 are turned away before libjpeg sees them.
    if (image.size() < 4 || image[0] != 0xFF || image[1] != 0xD8) {
        return std::nullopt;
    }
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    // libjpeg reads straight from `image` without copying it, so the bytes must stay alive until
    // the decompressor is destroyed. Only the header is read; no pixels are decoded.
    jpeg_mem_src(&info, image.data(), static_cast<unsigned long>(image.size()));
    const bool read = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    const std::pair<unsigned, unsigned> size{info.image_width, info.image_height};
    jpeg_destroy_decompress(&info);
    return read ? std::optional(size) : std::nullopt;
}

/// Standard Base64 of `data`, as a reader of the key's text expects it.
std::string base64Of(const Bytes& data)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each group of three bytes gives four characters; missing bytes count as zero and their
    // characters become '='. The single byte 0x4D makes the triple 0x4D0000, whose first two
    // six-bit parts, 19 and 16, give "TQ==". Empty data gives an empty text.
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::uint32_t a = data[i];
        const std::uint32_t b = i + 1 < data.size() ? data[i + 1] : 0;
        const std::uint32_t c = i + 2 < data.size() ? data[i + 2] : 0;
        const std::uint32_t triple = (a << 16) | (b << 8) | c;
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += i + 1 < data.size() ? alphabet[(triple >> 6) & 63] : '=';
        text += i + 2 < data.size() ? alphabet[triple & 63] : '=';
    }
    return text;
}

// Two settings managers share one keychain and one account. The code under test gets `settings`,
// while the checks go through `behindTheBack`, so a test sees what really reached the keychain and
// not a cached value. Log lines are collected as well, so that tests can prove a secret was not
// written to the log.
class SecretServiceCryptoKey : public ::testing::Test {
protected:
    // One crypto manager serves the whole suite. gtest calls this before the first SetUp, which
    // takes the key pair type from it, and deletes it only after the last TearDown.
    static void SetUpTestSuite() { cryptoManager = new crypto::KvCryptoManager(); }
    static void TearDownTestSuite()
    {
        delete cryptoManager;
        cryptoManager = nullptr;
    }

    void SetUp() override
    {
        const auto session = testing::openSecretService();
        // When this ends SetUp early, the members below stay empty. gtest still calls TearDown
        // then, which is why it checks `behindTheBack` before using it.
        KORVANA_REQUIRE_SECRET_SERVICE(session);
        // The process id keeps test programs that run at the same time apart. Folder and account
        // must both be set before makeSettings is called, because it reads them.
        folder = std::filesystem::temp_directory_path() / ("business-crypto-key-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // The clock's tick count gives each test an account name of its own, so tests do not find
        // each other's items in a keychain that outlives the process.
        account = "account-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        // The key's own store caches values as the application's does; the
        // second store (another process, or the user in the keychain's own
        // tool) reads and writes the keychain directly.
        keychain = session.keychain;
        settings = makeSettings("key", false, keychain);
        behindTheBack = makeSettings("other", true, keychain);
        keyPairType = cryptoManager->keyPairType();
        // The callback writes to this fixture, so the handle must be reset before the fixture is
        // destroyed.
        sink = platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view) {
            logLines.add(std::string(record.channel) + ": " + std::string(record.message));
        });
    }

    void TearDown() override
    {
        // Logging ends first, so nothing more is added to `logLines` while the items are being
        // deleted.
        sink.reset();
        if (behindTheBack) {
            // The items live in the user's real keychain and would stay there after the program
            // ends, so each of the three is removed by name.
            behindTheBack->setUserKey(std::nullopt);
            behindTheBack->setUserPlainKey(std::nullopt);
            behindTheBack->setUserKeyPassword(std::nullopt);
        }
        // With an error code the removal reports a failure instead of throwing, so leftover files
        // do not fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::shared_ptr<settings::KorvanaSettingsManager> makeSettings(const std::string& suite, bool uncached,
                                                                   std::shared_ptr<platform::Keychain> store)
    {
        // `suite` names the defaults file, so managers of different suites keep separate defaults
        // and meet only in the keychain, under the same group and account.
        auto made = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / (suite + ".json"))),
            "group.business.itest", uncached, std::move(store));
        made->setAccountId(account);
        return made;
    }

    // A failed generation is recorded as a test failure and gives null.
    std::shared_ptr<crypto::KeyPair> newKeyPair() const
    {
        auto pair = keyPairType->generate();
        EXPECT_TRUE(pair.has_value());
        return pair ? *pair : nullptr;
    }

    /// Whether `candidate` is the same key pair as `original`: it opens the
    /// key of a top-level directory `original` made.
    bool sameKeyPair(const crypto::KeyPair& original, const crypto::KeyPair& candidate) const
    {
        // The comparison needs no private key bytes: `original` makes a root directory, and
        // `candidate` must open it from the encrypted name and key data alone. If the directory
        // cannot be made, the answer is false and the test fails.
        const auto root = original.newRootDirectory("Vault", account);
        EXPECT_TRUE(root.has_value());
        return root && cryptoManager->infoType().directory
                           ->topLevelDirectoryInfo((*root)->encryptedName(), candidate, (*root)->keyData())
                           .has_value();
    }

    std::shared_ptr<crypto::KeyPair> fromPlainForm(const std::optional<Bytes>& plain) const
    {
        EXPECT_TRUE(plain);
        // A missing plain form is turned into an unwrapping error, so that it takes the same
        // failure path as a form that does not import.
        auto pair = plain ? keyPairType->importPlainPrivate(*plain)
                          : common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError>(
                                std::unexpected(crypto::CryptoError::unwrapping()));
        EXPECT_TRUE(pair.has_value());
        return pair ? *pair : nullptr;
    }

    static Bytes plainFormOf(const crypto::KeyPair& pair)
    {
        auto plain = pair.exportPlainPrivate();
        EXPECT_TRUE(plain.has_value());
        return plain ? *plain : Bytes{};
    }

    static Bytes protectedFormOf(const crypto::KeyPair& pair, const std::string& password)
    {
        auto exported = pair.exportPrivate(password);
        EXPECT_TRUE(exported.has_value());
        return exported ? *exported : Bytes{};
    }

    /// A new key object for the account's stored key, as the user object makes one.
    std::shared_ptr<KorvanaCryptoKey> loadKey() const { return KorvanaCryptoKey::make(account, keyPairType, settings); }

    std::vector<std::string> logs() const { return logLines.calls(); }
    bool logged(const std::string& line) const { return logLines.contains(line); }

    // For log lines that end in an error's own text, where a test can fix only the beginning.
    bool loggedStartingWith(const std::string& start) const
    {
        const auto lines = logs();
        return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
    }

    /// No log line of any channel holds one of `secrets`.
    void expectNotLogged(const std::vector<std::string>& secrets) const
    {
        // Secrets are searched for anywhere in a line, not only as whole words. An empty secret
        // would be found at position 0 of each line and fail the check, so none may be passed.
        for (const auto& line : logs()) {
            for (const auto& secret : secrets) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }

    static inline crypto::KvCryptoManager* cryptoManager = nullptr;
    std::filesystem::path folder;
    std::string account;
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::shared_ptr<settings::KorvanaSettingsManager> behindTheBack;
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<const crypto::KeyPairType> keyPairType;
    /// Every line logged on any channel, as "<channel>: <message>".
    testing::CallLog logLines;
    // Declared after `logLines`, so it is destroyed before the log its callback writes to.
    platform::Logger::SinkHandle sink;
    platform::testing::ScopedConsoleLogging quiet{false};
};

TEST_F(SecretServiceCryptoKey, AGeneratedKeyIsStoredAndShownAsTextAndQRCode)
{
    const std::string password = "generated secret";
    auto generated = KorvanaCryptoKey::generate(account, password, keyPairType, settings);
    ASSERT_TRUE(generated.has_value()) << generated.error().description();
    const auto key = *generated;
    ASSERT_TRUE(key->keyPair());

    // All three items are in the keychain, and open to the same key pair.
    const auto protectedForm = behindTheBack->userKey();
    const auto plainForm = behindTheBack->userPlainKey();
    ASSERT_TRUE(protectedForm && plainForm);
    EXPECT_EQ(behindTheBack->userKeyPassword(), password);
    EXPECT_TRUE(sameKeyPair(*key->keyPair(), *fromPlainForm(plainForm)));
    // The stored blob is opened directly with the key pair type, without the key object, which
    // proves that blob and password belong together.
    const auto reopened = keyPairType->importPrivate(*protectedForm, password);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(sameKeyPair(*key->keyPair(), **reopened));

    // A later start finds the key.
    const auto loaded = loadKey();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->keyPair());
    EXPECT_TRUE(sameKeyPair(*key->keyPair(), *loaded->keyPair()));

    // Text and image show the protected form, never the plain one.
    EXPECT_EQ(loaded->stringRepresentation(), base64Of(*protectedForm));
    const auto image = loaded->qrCodeImageData();
    ASSERT_TRUE(image);
    EXPECT_EQ(jpegSize(*image), std::make_pair(1024u, 1024u));
    // The expected image is made from the protected form read out of the keychain. Equal bytes
    // show that the key object encodes exactly this form at this size.
    const auto expected = crypto::asQRCode(*protectedForm, {1024, 1024});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*image, *expected);

    EXPECT_TRUE(loaded->verifyPassword(password));
    // One character too few and one trailing space too many: the password must match exactly, with
    // no prefix match and no trimming.
    EXPECT_FALSE(loaded->verifyPassword("generated secre"));
    EXPECT_FALSE(loaded->verifyPassword(password + " "));

    expectNotLogged({password, base64Of(*protectedForm), base64Of(*plainForm)});
}

// Four bad imports run before a good one on the same account and store, so the good one also shows
// that a failure leaves nothing behind that blocks a later import.
TEST_F(SecretServiceCryptoKey, AnImportWithAWrongPasswordOrADamagedBlobFailsAndStoresNothing)
{
    const auto pair = newKeyPair();
    const auto blob = protectedFormOf(*pair, "right horse 7");
    auto cut = blob;
    // Half of a real export starts like a valid blob, unlike the 300 equal bytes below, so the two
    // cases damage the data in different ways.
    cut.resize(cut.size() / 2);
    const Bytes garbage(300, 0x5A);
    struct Case {
        const char* what;
        Bytes data;
        std::string password;
    };
    for (const auto& c : {Case{"wrong password", blob, "wrong horse 7"}, Case{"cut short", cut, "right horse 7"},
                          Case{"garbage", garbage, "right horse 7"}, Case{"empty", Bytes{}, "right horse 7"}}) {
        const auto imported = KorvanaCryptoKey::make(account, c.data, c.password, keyPairType, settings);
        EXPECT_FALSE(imported.has_value()) << c.what;
        EXPECT_FALSE(behindTheBack->userKey()) << c.what;
        EXPECT_FALSE(behindTheBack->userKeyPassword()) << c.what;
        EXPECT_FALSE(behindTheBack->userPlainKey()) << c.what;
        // loadKey reads through the store the import used, so a value left in that store's cache
        // would show up here even though the keychain is empty.
        EXPECT_FALSE(loadKey()) << c.what;
    }

    const auto imported = KorvanaCryptoKey::make(account, blob, "right horse 7", keyPairType, settings);
    ASSERT_TRUE(imported.has_value()) << imported.error().description();
    EXPECT_EQ(behindTheBack->userKey(), blob);
    EXPECT_EQ(behindTheBack->userKeyPassword(), "right horse 7");
    // The caller passed only the protected blob; the import itself derives the plain form and
    // stores it as a third item.
    EXPECT_TRUE(sameKeyPair(*pair, *fromPlainForm(behindTheBack->userPlainKey())));
    ASSERT_TRUE((*imported)->keyPair());
    EXPECT_TRUE(sameKeyPair(*pair, *(*imported)->keyPair()));
    expectNotLogged({"right horse 7", "wrong horse 7", base64Of(blob), base64Of(*behindTheBack->userPlainKey())});
}

TEST_F(SecretServiceCryptoKey, ThePlainFormWinsAndTheProtectedOneNeedsItsPassword)
{
    // Two different key pairs are stored, one in each form, so the pair that loads tells which
    // form was read.
    const auto plainPair = newKeyPair();
    const auto protectedPair = newKeyPair();
    const auto plainForm = plainFormOf(*plainPair);
    const auto protectedForm = protectedFormOf(*protectedPair, "pw 4711");
    struct Case {
        const char* what;
        bool plain;
        bool protectedKey;
        bool password;
        /// The form the key pair comes from: 'p' plain, 'k' protected, '-' none.
        char loadsFrom;
        // Whether make returns an object at all. A stored form is enough for that, even one that
        // cannot be opened for lack of a password; a password alone is not.
        bool makes;
    };
    const Case cases[] = {
        {"both forms", true, true, true, 'p', true},
        {"both forms, no password", true, true, false, 'p', true},
        {"only the plain form", true, false, false, 'p', true},
        {"only the protected form", false, true, true, 'k', true},
        {"only the protected form, no password", false, true, false, '-', true},
        {"only a password", false, false, true, '-', false},
    };
    for (const auto& c : cases) {
        // Each row writes or clears all three items, so nothing of the row before remains.
        behindTheBack->setUserPlainKey(c.plain ? std::optional(plainForm) : std::nullopt);
        behindTheBack->setUserKey(c.protectedKey ? std::optional(protectedForm) : std::nullopt);
        behindTheBack->setUserKeyPassword(c.password ? std::optional<std::string>("pw 4711") : std::nullopt);
        // A later start of the program, with a store of its own.
        const auto key = KorvanaCryptoKey::make(account, keyPairType, makeSettings("start", false, keychain));
        ASSERT_EQ(key != nullptr, c.makes) << c.what;
        if (!key) {
            continue;
        }
        const auto pair = key->keyPair();
        switch (c.loadsFrom) {
        case 'p':
            ASSERT_TRUE(pair) << c.what;
            EXPECT_TRUE(sameKeyPair(*plainPair, *pair)) << c.what;
            break;
        case 'k':
            ASSERT_TRUE(pair) << c.what;
            EXPECT_TRUE(sameKeyPair(*protectedPair, *pair)) << c.what;
            break;
        default:
            EXPECT_FALSE(pair) << c.what;
            // Of the two rows marked '-', only the protected form without a password gets here;
            // the row with only a password has already left through `continue`.
            EXPECT_TRUE(logged("Business Crypto: No user key stored.")) << c.what;
        }
    }
}

// Items are deleted through the other store, so the cache of the key's own store is not told. The
// key object must notice the loss in the keychain and then stay without a key.
TEST_F(SecretServiceCryptoKey, AKeyRemovedBehindTheObjectIsGoneForItForGood)
{
    auto generated = KorvanaCryptoKey::generate(account, "pw 4711", keyPairType, settings);
    ASSERT_TRUE(generated.has_value());
    const auto key = *generated;
    ASSERT_TRUE(key->keyPair());
    ASSERT_TRUE(key->stringRepresentation()); // the key's store now caches the items

    behindTheBack->setUserKey(std::nullopt);
    // Losing only the protected form is not yet a loss of the key, because the plain form is the
    // one tried first.
    ASSERT_TRUE(key->keyPair()) << "the plain form alone still holds the key";
    behindTheBack->setUserPlainKey(std::nullopt);
    behindTheBack->setUserKeyPassword(std::nullopt);
    EXPECT_FALSE(key->keyPair());
    EXPECT_FALSE(key->stringRepresentation());
    EXPECT_FALSE(key->qrCodeImageData());
    EXPECT_TRUE(logged("Business Crypto: No key stored for user account " + account));

    // A key stored again is a new key: this object never loads again.
    const auto pair = newKeyPair();
    behindTheBack->setUserPlainKey(plainFormOf(*pair));
    behindTheBack->setUserKey(protectedFormOf(*pair, "again 99"));
    behindTheBack->setUserKeyPassword("again 99");
    EXPECT_FALSE(key->keyPair());
    // The refused change must also write nothing: the password stored with the new key stays
    // "again 99".
    EXPECT_FALSE(key->changePassword("other 98"));
    EXPECT_EQ(behindTheBack->userKeyPassword(), "again 99");
    // A new object over the same store does load the key, so the refusal belongs to the old object
    // and not to the store.
    const auto fresh = loadKey();
    ASSERT_TRUE(fresh && fresh->keyPair());
}

TEST_F(SecretServiceCryptoKey, MigrationWritesThePlainFormOnlyWhenItIsMissing)
{
    const auto pair = newKeyPair();
    // Only the protected form and its password are stored, so migration has to open the one with
    // the other to get the plain form.
    behindTheBack->setUserKey(protectedFormOf(*pair, "pw 4711"));
    behindTheBack->setUserKeyPassword("pw 4711");
    const auto key = loadKey();
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->migrateToPlainKeyIfNeeded().has_value());
    EXPECT_TRUE(sameKeyPair(*pair, *fromPlainForm(behindTheBack->userPlainKey())));

    // With a plain form stored, migration leaves it as it is, even one that
    // does not open.
    const Bytes odd(64, 0x11);
    behindTheBack->setUserPlainKey(odd);
    ASSERT_TRUE(key->migrateToPlainKeyIfNeeded().has_value());
    EXPECT_EQ(behindTheBack->userPlainKey(), odd);

    expectNotLogged({"pw 4711", base64Of(odd)});
}

TEST_F(SecretServiceCryptoKey, ChangingThePasswordRewritesOnlyTheProtectedForm)
{
    auto generated = KorvanaCryptoKey::generate(account, "old pass 1", keyPairType, settings);
    ASSERT_TRUE(generated.has_value());
    const auto key = *generated;
    // Kept for the comparison below: the key pair stays the same when the password changes, so its
    // plain form must not be rewritten.
    const auto plainBefore = behindTheBack->userPlainKey();
    ASSERT_TRUE(plainBefore);

    const auto changed = key->changePassword("new pass 2");
    ASSERT_TRUE(changed);
    // changePassword returns the new protected form, and the keychain must hold the same bytes.
    EXPECT_EQ(behindTheBack->userKey(), *changed);
    EXPECT_EQ(behindTheBack->userKeyPassword(), "new pass 2");
    EXPECT_EQ(behindTheBack->userPlainKey(), plainBefore);
    EXPECT_TRUE(key->verifyPassword("new pass 2"));
    EXPECT_FALSE(key->verifyPassword("old pass 1"));
    EXPECT_EQ(key->stringRepresentation(), base64Of(*changed));
    // The old password is tried on the blob itself, which shows that the form was really wrapped
    // again and not just stored beside a new password.
    EXPECT_FALSE(keyPairType->importPrivate(*changed, "old pass 1").has_value());
    const auto reopened = keyPairType->importPrivate(*changed, "new pass 2");
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(sameKeyPair(*key->keyPair(), **reopened));
    expectNotLogged({"old pass 1", "new pass 2", base64Of(*changed), base64Of(*plainBefore)});
}

TEST_F(SecretServiceCryptoKey, GarbageInTheKeychainGivesAClearErrorAndNoKeyPair)
{
    Bytes garbage(2048);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // The bytes run 3, 154, 49 and so on, modulo 256. As 151 is odd, each run of 256 bytes
        // holds every value once, so the data is the same in every run of the test but has no
        // simple pattern.
        garbage[i] = static_cast<std::uint8_t>((i * 151 + 3) & 0xFF);
    }
    // 2048 bytes make 683 groups, so this text has 2732 characters and ends in one '='.
    const auto garbageText = base64Of(garbage);

    behindTheBack->setUserPlainKey(garbage);
    const auto plainKey = loadKey();
    // The object is made because an item exists; that the bytes are no key shows only when the key
    // pair is asked for.
    ASSERT_TRUE(plainKey);
    EXPECT_FALSE(plainKey->keyPair());
    EXPECT_FALSE(plainKey->changePassword("new pass 2"));
    EXPECT_TRUE(loggedStartingWith("Business Crypto: Error while loading user plain key: "));

    // The plain form has to go first, since it would be tried before the protected one and hide
    // the second error.
    behindTheBack->setUserPlainKey(std::nullopt);
    behindTheBack->setUserKey(garbage);
    behindTheBack->setUserKeyPassword("pw 4711");
    const auto protectedKey = loadKey();
    ASSERT_TRUE(protectedKey);
    EXPECT_FALSE(protectedKey->keyPair());
    // Migration reports success even when the protected form does not open, but it must not store
    // a plain form then.
    EXPECT_TRUE(protectedKey->migrateToPlainKeyIfNeeded().has_value());
    EXPECT_FALSE(behindTheBack->userPlainKey());
    EXPECT_TRUE(loggedStartingWith("Business Crypto: Error while loading user key pair: "));
    // Too long for a QR code: no image, a logged reason.
    EXPECT_FALSE(protectedKey->qrCodeImageData());
    EXPECT_TRUE(logged("Business Crypto: Error while exporting key as a QRCode: unwrapping"));
    // The text is the stored bytes in Base64, made without opening them, so it works for garbage
    // too.
    EXPECT_EQ(protectedKey->stringRepresentation(), garbageText);
    // The first 40 characters are searched for as well, so a log line with a shortened dump would
    // also be caught.
    expectNotLogged({garbageText, garbageText.substr(0, 40)});
}

TEST_F(SecretServiceCryptoKey, TheUserImportsItsKeyFromTextAndDeletesIt)
{
    const auto pair = newKeyPair();
    const auto blob = protectedFormOf(*pair, "user pass 5");
    // These parts carry no component provider, which the refused generation further down depends
    // on. Both user objects are made from them and so share one store.
    KorvanaUser::Parts parts;
    parts.name = "Alice";
    parts.accountId = account;
    parts.cryptoKeyPairType = keyPairType;
    parts.settingsManager = settings;
    const auto user = std::make_shared<KorvanaUser>(parts);
    EXPECT_FALSE(user->cryptoKey()) << "nothing stored yet";

    // The first text fails as Base64, because of its space and '!'; the second decodes but does
    // not open with its password. Neither may leave an item behind.
    EXPECT_FALSE(user->importCryptoUserKey("not Base64!", "user pass 5"));
    EXPECT_FALSE(user->importCryptoUserKey(base64Of(blob), "wrong pass 6"));
    EXPECT_FALSE(user->cryptoKey());
    EXPECT_FALSE(behindTheBack->userKey());
    EXPECT_FALSE(behindTheBack->userPlainKey());

    ASSERT_TRUE(user->importCryptoUserKey(base64Of(blob), "user pass 5"));
    ASSERT_TRUE(user->cryptoKey());
    EXPECT_EQ(user->cryptoKey()->stringRepresentation(), base64Of(blob));
    ASSERT_TRUE(keyPairOf(user->cryptoKey()));
    EXPECT_TRUE(sameKeyPair(*pair, *keyPairOf(user->cryptoKey())));
    // The next start's user finds the key.
    const auto restarted = std::make_shared<KorvanaUser>(parts);
    ASSERT_TRUE(restarted->cryptoKey());
    EXPECT_TRUE(sameKeyPair(*pair, *keyPairOf(restarted->cryptoKey())));

    // Without the component provider that made it, the user makes no key.
    const auto generated = user->generateCryptoUserKey("new pass 7");
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind(), BusinessError::Kind::dependency);
    EXPECT_TRUE(generated.error().text().value_or("").starts_with("unable to extract componentProvider from "));
    // The refused generation leaves the key imported before in place.
    EXPECT_TRUE(user->cryptoKey());

    user->deleteCryptoUserKey();
    EXPECT_FALSE(user->cryptoKey());
    EXPECT_FALSE(behindTheBack->userKey());
    EXPECT_FALSE(behindTheBack->userKeyPassword());
    EXPECT_FALSE(behindTheBack->userPlainKey());
    // `restarted` loaded its key before the deletion, so this shows that an object already in use
    // gives up its key pair as well.
    EXPECT_FALSE(keyPairOf(restarted->cryptoKey())) << "gone for the other user object too";
    expectNotLogged({"user pass 5", "wrong pass 6", "new pass 7", base64Of(blob)});
}

} // namespace
} // namespace korvana::business
