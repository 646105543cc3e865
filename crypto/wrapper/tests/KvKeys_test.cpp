// Item keys, the account key pair, creation information and top-level
// directories through the wrapper.

#include "KvCryptoCreationInfo.h"
#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "KvKeyPair.h"
#include "LibraryBridge.h"

#include "support/WrapperTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace korvana::crypto {
namespace {

using testing::libraryCase;

// Round-trip and refusal tests for item keys, key pairs, top-level directories and creation
// records. Most tests make an object, export or wrap it, open it again through the reading call,
// and then repeat that with one input changed. Errors the library reports are told apart through
// libraryCase, while a key that is no wrapper key, or a text the library cannot take, ends as the
// unwrapping kind. What counts as the same key is decided by sameKey on the raw library records,
// and ForeignKey plays the key the wrapper cannot unwrap.
class KvKeys : public testing::WrapperTest {
protected:
    // Uses EXPECT rather than ASSERT because a GoogleTest ASSERT needs a function returning void.
    // A failed generation is therefore recorded as a test failure and the caller receives a null
    // pointer.
    std::shared_ptr<KeyPair> newKeyPair() const
    {
        auto pair = manager->keyPairType()->generate();
        EXPECT_TRUE(pair.has_value());
        return pair ? *pair : nullptr;
    }
};

// Both arguments must be KvKey objects: the reference casts throw std::bad_cast for any other Key.
// The comparison covers the whole library record byte by byte, so two separate key objects with
// equal content count as the same key.
bool sameKey(const Key& left, const Key& right)
{
    const auto a = dynamic_cast<const KvKey&>(left).key();
    const auto b = dynamic_cast<const KvKey&>(right).key();
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

/// Another implementation's key.
class ForeignKey final : public Key {
public:
    // Both exports succeed with empty data, so an unwrapping error in a test using this class
    // comes from the wrapper turning the key away, not from the key itself.
    common::Result<std::vector<std::uint8_t>, CryptoError> exportData(const Key&, const std::string&) const override
    {
        return std::vector<std::uint8_t>{};
    }
    common::Result<std::vector<std::uint8_t>, CryptoError> exportAsTopLevelData(const KeyPair&, const std::string&,
                                                                               const std::string&) const override
    {
        return std::vector<std::uint8_t>{};
    }
};

TEST_F(KvKeys, KeyFilesOpenOnlyUnderTheirParentAndPlainName)
{
    const auto parent = newKey();
    const auto key = newKey();
    const auto data = key->exportData(*parent, "report.pdf");
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size(), 190u);

    const auto name = KvString::make("report.pdf");
    const auto opened = KvKey::fromEncryptedKeyData(*data, *parent, *name);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(sameKey(**opened, *key));

    const auto other = KvString::make("other.pdf");
    // Data and parent are the right ones here, so the name alone makes the difference: a key file
    // is bound to the plain name it was exported for.
    const auto wrongName = KvKey::fromEncryptedKeyData(*data, *parent, *other);
    ASSERT_FALSE(wrongName.has_value());
    EXPECT_EQ(libraryCase(wrongName.error()), KvCryptLibError::badKeyFileDecrypt);

    // Hostile key files: cut, extended, flipped, oversized.
    auto cut = *data;
    cut.pop_back();
    auto extended = *data;
    extended.push_back(0);
    auto flipped = *data;
    flipped[100] ^= 0x01;
    const std::vector<std::uint8_t> oversized(560, 0x41);
    // Starting from the 190 bytes checked above, the sizes are 189, 191, 190 with one bit changed,
    // 560 and 0. The size printed on failure therefore tells which variant was accepted.
    for (const auto& bad : {cut, extended, flipped, oversized, std::vector<std::uint8_t>{}}) {
        const auto refused = KvKey::fromEncryptedKeyData(bad, *parent, *name);
        ASSERT_FALSE(refused.has_value()) << bad.size();
        // Only the error kind is compared, so the test does not depend on which library code a
        // given kind of damage produces.
        EXPECT_EQ(refused.error().kind(), CryptoError::Kind::kvcrypt) << bad.size();
    }

    ForeignKey foreign;
    // The key being exported is a real one; the parent is the foreign part. Both sides of a wrap
    // have to be wrapper keys.
    const auto unwrapped = key->exportData(foreign, "report.pdf");
    ASSERT_FALSE(unwrapped.has_value());
    EXPECT_EQ(unwrapped.error().kind(), CryptoError::Kind::unwrapping);
}

TEST_F(KvKeys, ResetKeyKeepsTheOldKeyWhenTheKeyFileIsAnotherItems)
{
    const auto parent = newDirectory();
    const auto created = parent->newSubDirectory("mine");
    const auto other = parent->newSubDirectory("theirs");
    ASSERT_TRUE(created.has_value() && other.has_value());
    auto info = (*created)->cryptoItemInfo();
    const auto before = info->key();

    // Both key files were wrapped under the same parent, so the parent key alone cannot tell them
    // apart. The refusal rests on the plain name: info belongs to "mine", the key file to
    // "theirs".
    const auto refused = info->resetKey((*other)->keyData(), *parent->key());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(libraryCase(refused.error()), KvCryptLibError::badKeyFileDecrypt);
    // The information must still hold the very key object it had before. A resetKey that stored
    // its result before checking for success would break this.
    EXPECT_EQ(info->key(), before);
}

TEST_F(KvKeys, KeyPairsSurviveExportAndImportWithAndWithoutPassword)
{
    const auto pair = newKeyPair();
    const auto types = manager->keyPairType();
    const auto root = pair->newRootDirectory("Vault", "account-1");
    ASSERT_TRUE(root.has_value());
    const auto directoryType = manager->infoType().directory;

    const auto plain = pair->exportPlainPrivate();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), 49u);
    const auto protectedBlob = pair->exportPrivate("correct horse");
    const auto again = pair->exportPrivate("correct horse");
    ASSERT_TRUE(protectedBlob.has_value() && again.has_value());
    // Two exports of one pair under one password must differ, so stored blobs cannot be compared
    // to find out whether they hold the same pair.
    EXPECT_NE(*protectedBlob, *again);

    // Both import paths run through the same checks. Neither compares the pairs directly; being
    // able to open the directory wrapped by the original is the proof of equality.
    for (const auto& imported :
         {types->importPlainPrivate(*plain), types->importPrivate(*protectedBlob, "correct horse")}) {
        ASSERT_TRUE(imported.has_value());
        // The imported pair opens what the original wrapped.
        const auto opened = directoryType->topLevelDirectoryInfo((*root)->encryptedName(), **imported, (*root)->keyData());
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ((*opened)->decryptedName(), "Vault");
        EXPECT_TRUE(sameKey(*(*opened)->key(), *(*root)->key()));
    }

    const auto wrongPassword = types->importPrivate(*protectedBlob, "wrong horse");
    ASSERT_FALSE(wrongPassword.has_value());
    EXPECT_EQ(wrongPassword.error().kind(), CryptoError::Kind::kvcrypt);
    auto badBlob = *plain;
    // One byte short of the 49 checked above, which is enough for the import to refuse it.
    badBlob.resize(48);
    EXPECT_FALSE(types->importPlainPrivate(badBlob).has_value());
}

TEST_F(KvKeys, TopLevelDirectoriesOpenWithTheirKeyPairAndRandomName)
{
    const auto pair = newKeyPair();
    const auto directoryType = manager->infoType().directory;
    // The longest plain name a top-level key file holds comes back whole.
    const std::string longName(255, 'v');
    const auto root = pair->newRootDirectory(longName, "account-1");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(directoryType->isRootDirectory((*root)->encryptedName()));
    // The 31 characters are the 9 of "D_KvTLRN_", 20 random ones and the 2 of ".c". The 255-byte
    // plain name does not lengthen them, which is also why no overflow file is needed.
    EXPECT_EQ((*root)->encryptedName().size(), 31u);
    EXPECT_FALSE((*root)->overflowFileName().has_value());
    // The key file is found from the account identifier alone, so whoever knows "account-1" can
    // compute its name without listing the directory.
    EXPECT_EQ((*root)->keyFileName(), *directoryType->topLevelDirectoryKeyName("account-1"));
    const auto opened = directoryType->topLevelDirectoryInfo((*root)->encryptedName(), *pair, (*root)->keyData());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->decryptedName(), longName);

    const auto otherPair = newKeyPair();
    EXPECT_FALSE(directoryType->topLevelDirectoryInfo((*root)->encryptedName(), *otherPair, (*root)->keyData()));

    // A sub-directory's name is refused before the key file is read.
    const auto wrongPrefix = directoryType->topLevelDirectoryInfo("A-sub.0.d", *pair, (*root)->keyData());
    ASSERT_FALSE(wrongPrefix.has_value());
    EXPECT_EQ(wrongPrefix.error().kind(), CryptoError::Kind::invalidFilePath);
    EXPECT_EQ(*wrongPrefix.error().pathText(), "wrong prefix: A-sub.0.d - D_KvTLRN_");

    // Prefix and extension are right but there are no random characters between them. The name
    // passes the prefix check that stopped the previous one and fails with a library code instead
    // of invalidFilePath.
    const auto shortName = directoryType->topLevelDirectoryInfo("D_KvTLRN_.c", *pair, (*root)->keyData());
    ASSERT_FALSE(shortName.has_value());
    EXPECT_EQ(libraryCase(shortName.error()), KvCryptLibError::nameLenExceeded);

    const auto key = newKey();
    // Each sample breaks one rule: the first has 19 random characters instead of 20, the second
    // has 20 but ends in ".d" instead of ".c".
    for (const std::string& randName : {std::string("D_KvTLRN_") + std::string(19, 'a') + ".c",
                                       std::string("D_KvTLRN_") + std::string(20, 'a') + ".d"}) {
        const auto refused = key->exportAsTopLevelData(*pair, "Vault", randName);
        ASSERT_FALSE(refused.has_value()) << randName;
        EXPECT_EQ(libraryCase(refused.error()), KvCryptLibError::invalidRandName);
    }
    // An identifier of 32 characters is the longest accepted; 33 is the first refused.
    EXPECT_TRUE(directoryType->topLevelDirectoryKeyName(std::string(32, 'i')).has_value());
    const auto tooLong = directoryType->topLevelDirectoryKeyName(std::string(33, 'i'));
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(libraryCase(tooLong.error()), KvCryptLibError::invalidParam);
}

TEST_F(KvKeys, RootDirectoryNamesByPrefixAndExtensionAlone)
{
    const auto directoryType = manager->infoType().directory;
    // Nothing between prefix and extension is examined, so even "D_KvTLRN_.c" counts as a root
    // directory here although opening it fails in the test above. The prefix is case-sensitive,
    // and the ".d" extension rules a name out even behind the right prefix.
    const struct {
        std::string name;
        bool root;
    } cases[] = {
        {"D_KvTLRN_.c", true},
        {"D_KvTLRN_anything at all.c", true},
        {"d_kvtlrn_" + std::string(20, 'a') + ".c", false},
        {"A" + std::string(20, 'a') + ".0.d", false},
        {"D_KvTLRN_" + std::string(20, 'a') + ".d", false},
    };
    for (const auto& sample : cases) {
        EXPECT_EQ(directoryType->isRootDirectory(sample.name), sample.root) << sample.name;
    }
}

TEST_F(KvKeys, CreationRecordsAndTheirOverflowFiles)
{
    const auto parent = newDirectory();
    const auto fileType = manager->creationType().file;
    // The rows sit on both sides of the limits: 160 bytes still fit into the stored name, 161
    // leave 5 bytes of overflow, and 248, the longest name accepted, leaves 105.
    const struct {
        std::size_t nameBytes;
        std::optional<std::size_t> overflowBytes;
    } cases[] = {{1, std::nullopt}, {160, std::nullopt}, {161, 5}, {248, 105}};
    for (const auto& sample : cases) {
        const std::string plain(sample.nameBytes, 'p');
        const auto record = fileType->newFileInfo(plain, *parent->key());
        ASSERT_TRUE(record.has_value()) << sample.nameBytes;
        // ASSERT stops the test on a mismatch, because the overflow data is dereferenced below
        // whenever the row expects some.
        ASSERT_EQ((*record)->overflowData().has_value(), sample.overflowBytes.has_value()) << sample.nameBytes;
        EXPECT_EQ((*record)->overflowFileName().has_value(), sample.overflowBytes.has_value());
        if (sample.overflowBytes) {
            EXPECT_EQ((*record)->overflowData()->size(), *sample.overflowBytes);
            EXPECT_EQ((*record)->overflowFileName()->size(), 208u);
        }
        // What the record names decrypts back, with the overflow it carries.
        const auto listed =
            manager->decrypt((*record)->encryptedName(), *manager->infoType().file, (*record)->overflowData(), *parent);
        ASSERT_TRUE(listed.has_value()) << sample.nameBytes;
        EXPECT_EQ((*listed)->decryptedName(), plain);
        // Decrypting a name does not yield the item's key. It is installed from the record's key
        // file under the parent key, and only then can the two keys be compared.
        ASSERT_TRUE((*listed)->resetKey((*record)->keyData(), *parent->key()).has_value());
        EXPECT_TRUE(sameKey(*(*listed)->key(), *(*record)->key()));
    }
    // One byte beyond the 248 accepted in the last row.
    const auto tooLong = fileType->newFileInfo(std::string(249, 'p'), *parent->key());
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(libraryCase(tooLong.error()), KvCryptLibError::nameLenExceeded);

    // The same name, key and parent give the same record; new keys differ.
    const auto key = newKey();
    // Here the item key is handed in, whereas newFileInfo below brings its own. That separates
    // what depends on the item key from what does not.
    const auto first = fileType->make("same.txt", key, *parent->key());
    const auto second = fileType->make("same.txt", key, *parent->key());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ((*first)->encryptedName(), (*second)->encryptedName());
    EXPECT_EQ((*first)->keyFileName(), (*second)->keyFileName());
    const auto fresh = fileType->newFileInfo("same.txt", *parent->key());
    // The stored name follows from plain name and parent key alone, so a new item key leaves it
    // unchanged while the key file content differs.
    EXPECT_EQ((*fresh)->encryptedName(), (*first)->encryptedName());
    EXPECT_NE((*fresh)->keyData(), (*first)->keyData());

    const auto directory = parent->newSubDirectory(std::string(200, 'd'));
    ASSERT_TRUE(directory.has_value());
    // The 200-byte plain name is cut and needs overflow, yet the key file name keeps the 42
    // characters that a short name gets as well.
    EXPECT_EQ((*directory)->keyFileName().size(), 42u);
    EXPECT_FALSE(sameKey(*(*directory)->key(), *parent->key()));
    EXPECT_TRUE((*directory)->cryptoItemInfo()->isDirectory());
    EXPECT_FALSE((*first)->cryptoItemInfo()->isDirectory());

    // Texts the library would read differently from the caller never reach it.
    for (const std::string& unusable : {std::string("a\0b", 3), std::string("\xff\xfe")}) {
        const auto refusedText = fileType->newFileInfo(unusable, *parent->key());
        ASSERT_FALSE(refusedText.has_value());
        EXPECT_EQ(refusedText.error().kind(), CryptoError::Kind::unwrapping);
    }

    const auto foreign = std::make_shared<ForeignKey>();
    // The foreign key is first the item's own key and then, in the last check, the parent. Either
    // position leads to the same unwrapping error.
    const auto refused = fileType->make("x", foreign, *parent->key());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CryptoError::Kind::unwrapping);
    EXPECT_EQ(fileType->newFileInfo("x", *foreign).error().kind(), CryptoError::Kind::unwrapping);
}

TEST_F(KvKeys, InformationDropsNulCharactersFromThePlainName)
{
    const std::string withNul("a\0b\0", 4);
    // NUL characters are removed, not treated as the end of the text: cutting at the first one
    // would give "a" instead of "ab". A name made of nothing else becomes empty, and construction
    // still succeeds.
    const KvCryptoFileInfo info(withNul, "A-x.0.d", newKey(), std::nullopt);
    EXPECT_EQ(info.decryptedName(), "ab");
    const KvCryptoFileInfo onlyNul(std::string(3, '\0'), "A-x.0.d", newKey(), std::nullopt);
    EXPECT_EQ(onlyNul.decryptedName(), "");
}

} // namespace
} // namespace korvana::crypto
