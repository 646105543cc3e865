// Names through the wrapper: encryption, decryption, companion names, the
// manager's name decryption and the names the wrapper refuses.

#include "KvCryptoItemInfo.h"
#include "KvKey.h"
#include "LibraryBridge.h"

#include "support/WrapperTestSupport.h"

#include <KorvanaCrypto/CryptoConstants.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvana::crypto {
namespace {

using testing::libraryCase;

// Follows names from plain text to stored form and back, at the level of the name helpers and
// through the manager. Stored names come either from the wrapper or, through libraryFileName,
// straight from the library, which also yields names the wrapper would not make. Decrypting a
// listed name gives information with a placeholder key that refuses use until resetKey reads the
// key file. The refusal tests tell library codes, failed text conversions, wrong name forms and
// unusable keys apart by error kind.
class KvNames : public testing::WrapperTest {};

/// The stored file name of `plain` under `parent`, made by the library itself
/// (it encrypts names the wrapper refuses to make).
std::string libraryFileName(const KvKey& parent, const std::string& plain)
{
    // The library gets a local copy of the record, so nothing it might write there reaches the
    // parent key.
    kvcrypt_key record = parent.key();
    kvcrypt_file_name names{};
    // EXPECT is used because the function returns a value, which rules out ASSERT. The plain name
    // is printed to identify the sample.
    EXPECT_EQ(kvcrypt_enc_file_name(&record, plain.c_str(), &names), 0) << plain;
    // Only the data file name is returned and any overflow text is dropped, so the result can be
    // decrypted on its own only for names that are not cut.
    return fixedArrayText(names.data_file_name);
}

TEST_F(KvNames, DecryptedNamesAreExactlyThePlainBytes)
{
    const auto parent = newKey();
    // The samples include multi-byte characters, because the result must match byte for byte, and
    // 160 bytes, the longest name that the creation record test finds without overflow data.
    for (const std::string& plain : std::vector<std::string>{"ten chars!", "a", "Grüße, 日本.txt", std::string(160, 'x')}) {
        const auto stored = libraryFileName(*parent, plain);
        const auto decrypted = CryptDirectoryItemHelper::decrypt(stored, std::nullopt, *parent);
        ASSERT_TRUE(decrypted.has_value()) << plain;
        EXPECT_EQ(*decrypted, plain);
    }
}

TEST_F(KvNames, ACutNameNeedsItsOverflowDataWhichMustBeAscii)
{
    const auto parent = newKey();
    // 200 bytes are well over what a stored name holds, so the record is sure to carry overflow
    // text.
    const auto name = KvString::make(std::string(200, 'n'));
    const auto record = Wrapper::encryptFileName(*name, *parent);
    ASSERT_TRUE(record.has_value());
    const auto stored = fixedArrayText(record->data_file_name);
    const auto overflow = fixedArrayText(record->overflow_data);
    ASSERT_FALSE(overflow.empty());

    // The stored name itself shows that it was cut. Leaving out the overflow gives a distinct
    // error, not a shortened name.
    const auto missing = CryptDirectoryItemHelper::decrypt(stored, std::nullopt, *parent);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(libraryCase(missing.error()), KvCryptLibError::overflowExpected);

    std::vector<std::uint8_t> nonAscii(overflow.begin(), overflow.end());
    // A single byte above 0x7F is enough. The failure is reported as a conversion, not as a
    // library code, which keeps unreadable overflow apart from overflow that is absent.
    nonAscii[0] = 0xC3;
    const auto foreign = CryptDirectoryItemHelper::decrypt(stored, nonAscii, *parent);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind(), CryptoError::Kind::conversion);

    const auto whole =
        CryptDirectoryItemHelper::decrypt(stored, std::vector<std::uint8_t>(overflow.begin(), overflow.end()), *parent);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, std::string(200, 'n'));
}

TEST_F(KvNames, DotNamesAreNeitherMadeNorHandedOut)
{
    const auto parent = newKey();
    for (const std::string& dots : {std::string("."), std::string("..")}) {
        // KvString accepts dot names; it is the encrypting calls that turn them down, for files
        // and directories alike.
        const auto name = KvString::make(dots);
        const auto file = Wrapper::encryptFileName(*name, *parent);
        ASSERT_FALSE(file.has_value()) << dots;
        EXPECT_EQ(libraryCase(file.error()), KvCryptLibError::invalidPlainName);
        const auto directory = Wrapper::encryptDirectoryName(*name, *parent);
        ASSERT_FALSE(directory.has_value()) << dots;
        EXPECT_EQ(libraryCase(directory.error()), KvCryptLibError::invalidPlainName);

        // A stored name someone else made for it decrypts to nothing usable.
        const auto decrypted = CryptDirectoryItemHelper::decrypt(libraryFileName(*parent, dots), std::nullopt, *parent);
        ASSERT_FALSE(decrypted.has_value()) << dots;
        EXPECT_EQ(libraryCase(decrypted.error()), KvCryptLibError::invalidPlainName);
    }
    // Names that only begin with dots stay ordinary names.
    const auto hidden = KvString::make("...hidden");
    EXPECT_TRUE(Wrapper::encryptFileName(*hidden, *parent).has_value());
}

TEST_F(KvNames, CompanionNamesOfDirectoriesAndFiles)
{
    const auto parent = newDirectory();
    const auto directory = KvAdditionalCryptoFileNameInfo::make("ten chars!", *parent, true);
    ASSERT_TRUE(directory.has_value());
    // The three companions are recognisable by form: item names end in ".0.d", key file names
    // start with "B" and end in ".-.0.k", and overflow names end in ".n".
    EXPECT_TRUE((*directory)->item().ends_with(".0.d"));
    EXPECT_EQ((*directory)->key().size(), 42u);
    EXPECT_TRUE((*directory)->key().starts_with("B"));
    EXPECT_TRUE((*directory)->key().ends_with(".-.0.k"));
    EXPECT_FALSE((*directory)->overflow().has_value());

    const auto file = KvAdditionalCryptoFileNameInfo::make(std::string(200, 'f'), *parent, false);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->overflow().has_value());
    EXPECT_TRUE((*file)->overflow()->ends_with(".n"));
    // The overflow name can be worked out from the stored item name alone, without plain name or
    // key, and both ways must agree or the overflow file would not be found.
    EXPECT_EQ(manager->overflowFileName((*file)->item()), *(*file)->overflow());

    // A parent whose key is a placeholder names nothing.
    const KvCryptoDirectoryInfo unread("listed", "A-listed.0.d", KvKey::notLoaded(), std::nullopt);
    // The placeholder has the right class but holds no key, so it is refused with the same kind as
    // a foreign key.
    const auto refused = KvAdditionalCryptoFileNameInfo::make("child", unread, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CryptoError::Kind::unwrapping);
}

TEST_F(KvNames, TheManagerDecryptsListedNamesIntoInformationWithAPlaceholderKey)
{
    const auto parent = newDirectory();
    const auto types = manager->infoType();
    const auto created = parent->newSubDirectory("Photos");
    ASSERT_TRUE(created.has_value());

    const auto listed = manager->decrypt((*created)->encryptedName(), *types.directory, std::nullopt, *parent);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)->decryptedName(), "Photos");
    EXPECT_TRUE((*listed)->isDirectory());
    // The stored name does not record whether the item is a directory. The type passed in decides,
    // so the same name also decrypts as a file.
    const auto asFile = manager->decrypt((*created)->encryptedName(), *types.file, std::nullopt, *parent);
    ASSERT_TRUE(asFile.has_value());
    EXPECT_FALSE((*asFile)->isDirectory());

    // Until its key file is read the placeholder refuses every use.
    const auto placeholder = (*listed)->key();
    const auto exported = placeholder->exportData(*parent->key(), "Photos");
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().kind(), CryptoError::Kind::unwrapping);
    // The raw pointer refers to the object owned by listed and stays valid only as long as that
    // does. It is needed because newSubDirectory is called on the directory class.
    auto* listedDirectory = dynamic_cast<KvCryptoDirectoryInfo*>(listed->get());
    ASSERT_NE(listedDirectory, nullptr);
    const auto child = listedDirectory->newSubDirectory("child");
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), CryptoError::Kind::unwrapping);
    const auto fileInfo = manager->newFileInfo("a.txt", *placeholder);
    ASSERT_FALSE(fileInfo.has_value());
    EXPECT_EQ(fileInfo.error().kind(), CryptoError::Kind::unwrapping);
    const auto sourceFile = folder / "plain.txt";
    testing::writeFile(sourceFile, testing::patternBytes(100));
    // The callback fails the test if it is ever called, so the placeholder has to be refused
    // before any progress is reported.
    const auto encrypted = manager->encryptFile(sourceFile, placeholder, 4064, nullptr, [](auto) { FAIL(); });
    ASSERT_FALSE(encrypted.has_value());
    EXPECT_EQ(encrypted.error().kind(), CryptoError::Kind::unwrapping);

    // The key file installs the real key, after which it works.
    ASSERT_TRUE((*listed)->resetKey((*created)->keyData(), *parent->key()).has_value());
    EXPECT_TRUE(listedDirectory->newSubDirectory("child").has_value());
    // Compares the first element of the key data only, as a sign that the created directory's key
    // was installed.
    EXPECT_EQ(dynamic_cast<const KvKey&>(*(*listed)->key()).key().key_dat[0],
              dynamic_cast<const KvKey&>(*(*created)->key()).key().key_dat[0]);
}

TEST_F(KvNames, TheManagerDecryptsOnlyDataNamesAndOnlyWithItsOwnKeys)
{
    const auto parent = newDirectory();
    const auto types = manager->infoType();
    // The long name is needed so that the directory has an overflow file name as well, which the
    // loop below dereferences.
    const auto created = parent->newSubDirectory(std::string(200, 'd'));
    ASSERT_TRUE(created.has_value());
    for (const auto& name : {(*created)->keyFileName(), *(*created)->overflowFileName()}) {
        const auto refused = manager->decrypt(name, *types.file, std::nullopt, *parent);
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind(), CryptoError::Kind::invalidFilePath);
        // The error carries the complete refused name, so a caller can say which directory entry
        // was wrong.
        EXPECT_EQ(*refused.error().pathText(), name);
    }
    const KvCryptoDirectoryInfo unread("listed", "A-listed.0.d", KvKey::notLoaded(), std::nullopt);
    // Name and overflow data are valid here; only the parent's placeholder key stands in the way.
    const auto placeholderParent = manager->decrypt((*created)->encryptedName(), *types.file,
                                                    (*created)->overflowData(), unread);
    ASSERT_FALSE(placeholderParent.has_value());
    EXPECT_EQ(placeholderParent.error().kind(), CryptoError::Kind::unwrapping);

    // Even with the ".0.d" ending, a name starting with "B" is no item name, and no overflow name
    // is derived from it.
    const auto overflowName = manager->overflowFileName("B" + std::string(20, 'x') + ".0.d");
    ASSERT_FALSE(overflowName.has_value());
    EXPECT_EQ(libraryCase(overflowName.error()), KvCryptLibError::invalidParam);
}

TEST_F(KvNames, HostileListedNamesEndWithALibraryCodeAndNoInformation)
{
    const auto parent = newDirectory();
    const auto fileType = manager->infoType().file;
    const std::string wellFormed = libraryFileName(dynamic_cast<const KvKey&>(*parent->key()), "x");
    // Takes the encoded part between the leading letter and the first dot: for "Aabc.0.d" the dot
    // is at index 4, so 3 characters from index 1 give "abc". The hostile names below are built
    // around this genuine part.
    const std::string body = wellFormed.substr(1, wellFormed.find('.') - 1);
    const std::vector<std::string> names{
        "B" + body + ".0.d",                  // not an item name
        "A.0.d",                              // nothing encoded
        "A" + body + "/" + ".0.d",            // outside the alphabet
        "A" + body.substr(0, body.size() - 1) + ".0.d", // cut inside a group
        "A" + std::string(205, '0') + ".0.d", // cut, with no overflow data
        "A" + std::string(300, '0') + ".0.d", // longer than any name
    };
    for (const auto& name : names) {
        const auto listed = manager->decrypt(name, *fileType, std::nullopt, *parent);
        ASSERT_FALSE(listed.has_value()) << name;
        // Bytes that decrypt but are no UTF-8 text are a failed conversion.
        EXPECT_TRUE(listed.error().kind() == CryptoError::Kind::kvcrypt
                    || listed.error().kind() == CryptoError::Kind::conversion)
            << name;
    }
    // Encoded parts nobody made decrypt to random bytes: now and then those
    // are a text before their first zero byte, which is a name like any other.
    // Whatever comes out is a single plain UTF-8 name, never a path.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz !#$%&'()+,-;=@[]^_`{}~";
    // The generator is seeded with a constant, and the standard fixes its output, so the same
    // encoded parts are tried on every run.
    std::mt19937 random(20261218);
    int refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::string part(40, '~');
        // Round 0 keeps the 40 "~" characters, the last one of the alphabet, as a fixed extreme.
        // The other 399 rounds overwrite all of them at random.
        if (round > 0) {
            for (auto& character : part) {
                character = alphabet[random() % alphabet.size()];
            }
        }
        const auto listed = CryptDirectoryItemHelper::decrypt("A" + part + ".0.d", std::nullopt,
                                                              dynamic_cast<const KvKey&>(*parent->key()));
        if (!listed.has_value()) {
            ++refused;
            EXPECT_TRUE(listed.error().kind() == CryptoError::Kind::kvcrypt
                        || listed.error().kind() == CryptoError::Kind::conversion)
                << part;
            continue;
        }
        const std::string& name = *listed;
        // These are the conditions that make a name usable as one path component: not empty, no
        // dot name, no separator of either style, no NUL and valid UTF-8.
        EXPECT_FALSE(name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos
                     || name.find('\0') != std::string::npos || !isUtf8(name))
            << part;
    }
    // A few random parts may decrypt to a valid name, so not all 400 have to fail. At least 301
    // must, which would expose a decryption that accepts nearly everything.
    EXPECT_GT(refused, 300);

    // Overflow data that is not ASCII, or longer than any name leaves.
    const auto longName = KvAdditionalCryptoFileNameInfo::make(std::string(248, 'n'), *parent, false);
    ASSERT_TRUE(longName.has_value());
    // The longest plain name, 248 bytes, leaves 105 bytes of overflow in the creation record test,
    // so 106 is one more than any real name can have. All of them are ASCII, so the refusal comes
    // from the length and not from the conversion.
    const auto tooMuch = manager->decrypt((*longName)->item(), *fileType, std::vector<std::uint8_t>(106, '0'), *parent);
    ASSERT_FALSE(tooMuch.has_value());
    EXPECT_EQ(tooMuch.error().kind(), CryptoError::Kind::kvcrypt);
}

} // namespace
} // namespace korvana::crypto
