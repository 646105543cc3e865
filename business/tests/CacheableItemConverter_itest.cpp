// Cache records of encrypted items with the real crypto implementation: the
// keys the records carry are exported by the wrapper and open again under
// the items made from the records before them, and no log line names an
// encrypted item by its plain name.

#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <support/BusinessTestSupport.h>

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <gtest/gtest.h>

namespace korvana::business {
namespace {

// Follows a chain of vault, reports and notes, in which each key is sealed with the key of the
// level above and the topmost with the account's key pair. Items must therefore get their crypto
// information from the top down, and records must be opened in the same order.
TEST(CacheableItemConverterCrypto, EncryptedRecordsCarryTheWrappersKeysAndComeBackUnderTheirParents)
{
    // Both channels have to be verbose before the first conversion. Otherwise the search for plain
    // names at the end would pass on a log that holds nothing.
    testing::VerboseChannel cryptoLog(BusinessLogChannel::crypto);
    testing::VerboseChannel cachingLog(BusinessLogChannel::caching);
    testing::AllLogLines log;

    const auto manager = std::make_shared<crypto::KvCryptoManager>();
    ItemContext context;
    context.cryptoDirectoryInfoType = manager->infoType().directory;
    context.cryptoFileInfoType = manager->infoType().file;
    // ASSERT macros cannot be used in a function that returns a value, so a failure is noted with
    // EXPECT and returned as null for the caller to check.
    const auto keyPair = [&]() -> std::shared_ptr<const crypto::KeyPair> {
        auto generated = manager->keyPairType()->generate();
        EXPECT_TRUE(generated);
        return generated ? *generated : nullptr;
    };
    const auto alice = keyPair();
    ASSERT_TRUE(alice);
    const KorvanaCacheableItemConverter converter{false, [alice] { return alice; }};

    // The account's top-level directory, a sub-directory and a file in it,
    // each with the information the wrapper created.
    const auto top = alice->newRootDirectory("Quarterly vault", "alice");
    ASSERT_TRUE(top);
    const auto topPath = "/" + (*top)->encryptedName();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v-1"}, nullptr, (*top)->encryptedName(), topPath, 1,
                                              KorvanaMetaData::directoryDefault(), context);
    // Holds before any crypto information is set: the name and the context's directory type are
    // enough to recognise the directory as encrypted.
    ASSERT_TRUE(vault->isEncrypted());
    // The cast gives null for any other kind of information, and the next statement already calls
    // newSubDirectory() through it.
    vault->setCryptoItemInfo(std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*top)->cryptoItemInfo()));
    const auto sub = vault->cryptoItemInfo()->newSubDirectory("Secret reports");
    ASSERT_TRUE(sub);
    const auto reports = KorvanaDirectory::make(ItemIdentifier{"r-1"}, vault, (*sub)->encryptedName(),
                                                topPath + "/" + (*sub)->encryptedName(), 1,
                                                KorvanaMetaData::directoryDefault(), context);
    reports->setCryptoItemInfo(std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*sub)->cryptoItemInfo()));
    // Created with the sub-directory's key, because the file's record is later opened under
    // reports.
    const auto created = manager->newFileInfo("salary notes.txt", *(*sub)->key());
    ASSERT_TRUE(created);
    const auto notes = KorvanaFile::make(ItemIdentifier{"n-1"}, reports, (*created)->encryptedName(), "text/plain",
                                         KorvanaMetaData::directoryDefault(), context);
    ASSERT_TRUE(notes->isEncrypted());
    notes->setCryptoItemInfo((*created)->cryptoItemInfo());

    const auto vaultRecord = converter.cacheableRepresentation(*vault);
    const auto reportsRecord = converter.cacheableRepresentation(*reports);
    const auto notesRecord = converter.cacheableRepresentation(*notes);
    // A file may give no record, as hidden crypto files can be left out, while a directory's
    // record comes back directly.
    ASSERT_TRUE(notesRecord);
    // In a record, name() is the decrypted name and plainName() the encrypted one used in the
    // storage. The keyed flag is worked out per row because directories carry a metadata key and
    // files a content key.
    struct Stored {
        const caching::CacheableBaseItem record;
        std::string name;
        std::string plainName;
        bool keyed;
    };
    for (const auto& [record, name, plainName, keyed] :
         {Stored{caching::CacheableBaseItem(vaultRecord), "Quarterly vault", (*top)->encryptedName(),
                 vaultRecord.metaDataEncryptionKey().has_value()},
          Stored{caching::CacheableBaseItem(reportsRecord), "Secret reports", (*sub)->encryptedName(),
                 reportsRecord.metaDataEncryptionKey().has_value()},
          Stored{caching::CacheableBaseItem(*notesRecord), "salary notes.txt", (*created)->encryptedName(),
                 notesRecord->contentEncryptionKey().has_value()}}) {
        EXPECT_TRUE(keyed) << name;
        EXPECT_EQ(record.name(), name);
        EXPECT_EQ(record.plainName(), plainName);
        EXPECT_TRUE(record.isEncrypted());
    }

    // Made again in order, each under the one made before: the top-level key
    // opens with the account's key pair, every other under its parent's.
    const auto vaultBack = converter.makeKorvanaDirectory(vaultRecord, nullptr, context);
    ASSERT_TRUE(vaultBack && vaultBack->cryptoItemInfo());
    const auto reportsBack = converter.makeKorvanaDirectory(reportsRecord, vaultBack, context);
    ASSERT_TRUE(reportsBack && reportsBack->cryptoItemInfo());
    const auto notesBack = converter.makeKorvanaFile(*notesRecord, reportsBack, context);
    ASSERT_TRUE(notesBack && notesBack->cryptoItemInfo());
    EXPECT_EQ(vaultBack->name().fullName, "Quarterly vault");
    EXPECT_EQ(reportsBack->name().fullName, "Secret reports");
    EXPECT_EQ(notesBack->name().fullName, "salary notes.txt");
    EXPECT_EQ(notesBack->plainName().fullName, (*created)->encryptedName());
    for (const InternalBasicItem* item : std::initializer_list<const InternalBasicItem*>{
             vaultBack.get(), reportsBack.get(), notesBack.get()}) {
        // With its crypto information restored, an item from the cache can be used without asking
        // the server again.
        EXPECT_FALSE(item->needsToBeRefetched()) << item->identifier().value;
    }
    EXPECT_TRUE(reportsBack->isEqual(*reports));
    EXPECT_TRUE(notesBack->isEqual(*notes));

    // Another account's key pair, or a parent with another key: nothing
    // opens, and the items are fetched again.
    const auto mallory = keyPair();
    // Gets the same record and context as the converter above; only the key pair differs, so the
    // failure can only come from there.
    const KorvanaCacheableItemConverter foreign{false, [mallory] { return mallory; }};
    EXPECT_FALSE(foreign.makeKorvanaDirectory(vaultRecord, nullptr, context)->cryptoItemInfo());
    const auto otherTop = alice->newRootDirectory("Other", "alice");
    ASSERT_TRUE(otherTop);
    // A proper encrypted directory of the same account, with information and a key of its own. The
    // record below it thus fails because the key is another one, not because the parent has none.
    const auto stranger = KorvanaDirectory::make(ItemIdentifier{"v-2"}, nullptr, (*otherTop)->encryptedName(),
                                                 "/" + (*otherTop)->encryptedName(), 1,
                                                 KorvanaMetaData::directoryDefault(), context);
    stranger->setCryptoItemInfo(std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>((*otherTop)->cryptoItemInfo()));
    const auto lost = converter.makeKorvanaDirectory(reportsRecord, stranger, context);
    EXPECT_FALSE(lost->cryptoItemInfo());
    EXPECT_TRUE(lost->needsToBeRefetched());
    // The parent lost has no information itself, so there is no key to open the file's with: a
    // failure passes on to everything below it.
    const auto orphan = converter.makeKorvanaFile(*notesRecord, lost, context);
    EXPECT_FALSE(orphan->cryptoItemInfo());

    // The log names encrypted items by their identifiers only.
    for (const auto& secret : {"Quarterly vault", "Secret reports", "salary notes.txt"}) {
        // Comparing with an empty list rather than asking empty() makes a failure print the
        // offending lines.
        EXPECT_EQ(log.linesContaining(secret), std::vector<std::string>{}) << secret;
    }
    // Also guards the loop above, since it shows that the log did receive lines about the file.
    EXPECT_FALSE(log.linesContaining("Identifier=n-1").empty()) << "the file's lines name its identifier";
}

} // namespace
} // namespace korvana::business
