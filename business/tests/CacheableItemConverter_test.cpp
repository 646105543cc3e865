// Items to cache records and back: what survives the round trip, the table
// of edge cases of the conversion, and records that could not have come from
// this converter (read from disk, so treated as untrusted).

#include <KorvanaBusiness/ImageDetails.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/ShareInfo.h>

#include <support/BusinessTestSupport.h>
#include <support/CryptoDoubles.h>

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableImageDetails.h>
#include <KorvanaCaching/CacheableShareDetails.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using caching::CacheableBaseItem;
using caching::CacheableDirectory;
using caching::CacheableFile;
using caching::CacheableShareDetails;
using caching::Date;

// Made without arguments, it leaves out hidden crypto files and has no account key pair, so it can
// neither seal nor open the key of an encrypted directory without a parent.
const KorvanaCacheableItemConverter converter{};

// The date is given in seconds since the Unix epoch, the metadata's own resolution, so it can be
// compared exactly after a round trip.
KorvanaMetaData metaData(std::int64_t seconds, std::int64_t size, AccessPermission permissions,
                         std::optional<ItemHashContainer> hashes)
{
    KorvanaMetaData made;
    made.modificationDate = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    made.size = size;
    made.permissions = permissions;
    made.itemHashContainer = std::move(hashes);
    return made;
}

// The result of make() is dereferenced unchecked, which holds because the meta, content and name
// hashes are all given. Only the meta-only hash may be missing from a container.
ItemHashContainer hashes(std::optional<std::string> metaOnly = "mo")
{
    return *ItemHashContainer::make("m", "c", "n", std::move(metaOnly));
}

// The counters differ from one another (10 allowed, 3 used, 7 left), so two fields swapped in the
// conversion would show up.
ShareInfo share()
{
    ShareInfo info;
    info.identifier = "s-1";
    info.itemType = BasicItemType::directory;
    info.permissions = AccessPermission{true, true};
    info.hasPassword = true;
    info.validUntil = 1893456000;
    info.maxDownloads = 10;
    info.downloadCount = 3;
    info.remainingDownloads = 7;
    info.status = ShareStatus::expired;
    info.ttl = 86400;
    info.path = "/users/anna/docs";
    return info;
}

/// Share information as far as the cache keeps it (the link is not stored).
void expectSameShare(const std::optional<ShareInfo>& a, const std::optional<ShareInfo>& b)
{
    // An ASSERT leaves only this function and not the calling test. Two empty values count as
    // equal and must return before the fields are read.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
        return;
    }
    EXPECT_EQ(a->identifier, b->identifier);
    EXPECT_EQ(a->itemType, b->itemType);
    EXPECT_EQ(a->permissions, b->permissions);
    EXPECT_EQ(a->hasPassword, b->hasPassword);
    EXPECT_EQ(a->validUntil, b->validUntil);
    EXPECT_EQ(a->maxDownloads, b->maxDownloads);
    EXPECT_EQ(a->downloadCount, b->downloadCount);
    EXPECT_EQ(a->remainingDownloads, b->remainingDownloads);
    EXPECT_EQ(a->status, b->status);
    EXPECT_EQ(a->ttl, b->ttl);
    EXPECT_EQ(a->path, b->path);
}

// Uses the name both as shown and as stored name, and puts it unchecked into the path, so a test
// can build a record with an impossible name. The default permissions, 3, are the read bit 1 and
// the write bit 2 together.
CacheableFile fileRecord(std::string name, std::int64_t permissions = 3,
                         std::optional<std::string> parentIdentifier = std::nullopt,
                         std::optional<CacheableShareDetails> share = std::nullopt, Date modified = Date{},
                         std::int64_t flags = 0)
{
    return CacheableFile("f-1", std::move(parentIdentifier), "m", "c", "n", name, std::nullopt, modified, name,
                         "/x/" + name, permissions, std::move(share), 12, false, "text/plain", std::nullopt,
                         std::nullopt, flags);
}

// Takes the path apart from the name, so a test can join a bad name to a good path. The record
// carries no hashes.
CacheableDirectory directoryRecord(std::string name, std::string path, std::int64_t itemCount = 2,
                                   bool encrypted = false, std::optional<caching::Data> key = std::nullopt)
{
    return CacheableDirectory("d-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, name, std::nullopt,
                              Date{}, name, std::move(path), 3, std::nullopt, 0, encrypted, std::move(key),
                              std::nullopt, itemCount);
}

// Date{} is the value for a share without expiry; makeShareInfo() reads it back as an empty
// validUntil.
CacheableShareDetails shareRecord(std::int64_t status, std::int64_t ttl = 60, bool writable = true)
{
    return CacheableShareDetails("s-1", Date{}, -1, -1, 0, false, status, ttl, writable, "");
}

// Sends a directory and then a file inside it through a record and back, and finishes with both
// records in one list. The directory has a meta-only hash and the file has none, so both forms of
// the hash container are covered.
TEST(CacheableItemConverter, DirectoriesAndFilesComeBackAsTheyWere)
{
    const auto parent = KorvanaDirectory::make(ItemIdentifier{"p-1"}, nullptr, "projects", std::string("/users/projects"),
                                               1, KorvanaMetaData::directoryDefault());
    const auto directory = KorvanaDirectory::make(ItemIdentifier{"d-1"}, parent, "docs", std::string("/users/projects/docs"),
                                                  42, metaData(1700000000, 4096, {true, false}, hashes()));
    directory->setShareInfo(share());

    const auto record = converter.cacheableRepresentation(*directory);
    EXPECT_EQ(record.parentIdentifier(), "p-1");
    EXPECT_EQ(record.path(), "/users/projects/docs");
    // Permissions are stored as bits: {true, false} is reading alone and gives 1.
    EXPECT_EQ(record.permissions(), 1);
    EXPECT_EQ(record.metaOnlyHash(), "mo");
    EXPECT_FALSE(record.metaDataEncryptionKey());

    const auto back = KorvanaDirectory::make(CacheableBaseItem(record), parent, {});
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*directory)) << back->debugDescription();
    EXPECT_EQ(back->parentDirectory(), parent) << "a given parent is used as it is";
    // Hashes and share information are compared on their own, so the test does not depend on
    // whether isEqual() looks at them.
    EXPECT_EQ(back->metaData().itemHashContainer, directory->metaData().itemHashContainer);
    expectSameShare(back->shareInfo(), directory->shareInfo());

    // Only some fields are set, and the others have to come back unset. 52.5 has an exact binary
    // form, so the latitude can be compared without a tolerance.
    ImageDetails details;
    details.imageWidth = 4000;
    details.make = "Camera";
    details.gpsLatitude = 52.5;
    details.dateTimeOriginal = Date(1626285835s);
    const auto file = KorvanaFile::make(ItemIdentifier{"f-1"}, directory, "photo.jpg", "image/jpeg",
                                        metaData(1700000001, 123456, {true, true}, hashes(std::nullopt)));
    file->setImageDetails(details);
    auto fileShare = share();
    // A share record does not say what kind of item it belongs to; the type is supplied when it is
    // read. It must therefore match the file for the comparison below to hold.
    fileShare.itemType = BasicItemType::file;
    file->setShareInfo(fileShare);
    file->setFlags(FileFlags{4});

    // From here on this name hides the helper function fileRecord() for the rest of the test.
    const auto fileRecord = converter.cacheableRepresentation(*file);
    ASSERT_TRUE(fileRecord);
    // The file is given no path of its own: the record's path is the parent's,
    // "/users/projects/docs", followed by the file's name.
    EXPECT_EQ(fileRecord->path(), "/users/projects/docs/photo.jpg");
    EXPECT_EQ(fileRecord->flags(), 4);
    ASSERT_TRUE(fileRecord->imageDetails());
    EXPECT_EQ(fileRecord->imageDetails()->maker(), "Camera");

    const auto fileBack = KorvanaFile::make(CacheableBaseItem(*fileRecord), directory, {});
    ASSERT_NE(fileBack, nullptr);
    EXPECT_TRUE(fileBack->isEqual(*file)) << fileBack->debugDescription();
    EXPECT_EQ(fileBack->imageDetails(), details);
    EXPECT_EQ(fileBack->flags(), FileFlags{4});
    expectSameShare(fileBack->shareInfo(), file->shareInfo());

    // Records of the other kind make nothing.
    EXPECT_EQ(KorvanaDirectory::make(CacheableBaseItem(*fileRecord), nullptr, {}), nullptr);
    EXPECT_EQ(KorvanaFile::make(CacheableBaseItem(record), nullptr, {}), nullptr);

    // A list comes back in its order, leaving out what cannot be used.
    const auto items = converter.convertIntoInternalBasicItems(
        {CacheableBaseItem(*fileRecord), CacheableBaseItem(directoryRecord("bad/name", "/x")), CacheableBaseItem(record)},
        directory, {});
    // Three records went in and the middle one has a separator in its name, so two remain: the
    // file first, then the directory.
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0]->itemType(), BasicItemType::file);
    EXPECT_EQ(items[1]->itemType(), BasicItemType::directory);
}

// Each block tests one rule of the conversion. Most go in one direction only, from hand-made
// records or from items built for the case.
TEST(CacheableItemConverter, EdgeCasesOfTheConversion)
{
    // Without hash container: no hashes stored, none made again.
    const auto bare = KorvanaDirectory::make(ItemIdentifier{"d"}, nullptr, "", std::nullopt, 0,
                                             metaData(0, 0, {true, true}, std::nullopt));
    const auto bareRecord = converter.cacheableRepresentation(*bare);
    EXPECT_FALSE(bareRecord.metaHash() || bareRecord.contentHash() || bareRecord.nameHash() ||
                 bareRecord.metaOnlyHash());
    EXPECT_EQ(bareRecord.path(), "/") << "no path components: one slash";
    EXPECT_FALSE(converter.makeKorvanaDirectory(bareRecord, nullptr, {})->metaData().itemHashContainer);

    // A record with meta and name hash but no content hash: no container.
    const CacheableDirectory partial("d", std::nullopt, "m", std::nullopt, "n", "a", std::nullopt, Date{}, "a", "/a",
                                     3, std::nullopt, 0, false, std::nullopt, std::nullopt, 0);
    // A container needs the meta, content and name hashes together, so the two that are present
    // here are dropped as well.
    EXPECT_FALSE(converter.makeKorvanaDirectory(partial, nullptr, {})->metaData().itemHashContainer);

    // A leading "root" of a stored path is the storage root's own name.
    const auto underRoot = converter.makeKorvanaDirectory(directoryRecord("projects", "/root/users/projects"), nullptr, {});
    // "/root/users/projects" has three parts; the first is dropped and two remain.
    EXPECT_EQ(underRoot->pathComponents(), (std::vector<std::string>{"users", "projects"}));

    // A file without parent has no path: stored as empty text.
    const auto orphan = KorvanaFile::make(ItemIdentifier{"f"}, nullptr, "a.txt", "text/plain", metaData(0, 1, {}, {}));
    EXPECT_EQ(converter.cacheableRepresentation(*orphan)->path(), "");

    // Hidden crypto files are cached only when the converter allows it.
    orphan->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
    EXPECT_FALSE(converter.cacheableRepresentation(*orphan));
    // The cast selects the overload for the base type, which has to refuse the file just as the
    // overload for files does.
    EXPECT_FALSE(converter.cacheableRepresentation(static_cast<const BasicItem&>(*orphan)));
    EXPECT_TRUE(KorvanaCacheableItemConverter{true}.cacheableRepresentation(*orphan));

    // Share lifetimes are whole seconds, cut toward zero; status and
    // permissions as tabled.
    auto info = share();
    info.ttl = 86399.9;
    EXPECT_EQ(converter.cacheableRepresentation(info).ttl(), 86399);
    info.ttl = -0.5;
    // Cutting toward zero makes -0.5 into 0, where rounding down would give -1.
    EXPECT_EQ(converter.cacheableRepresentation(info).ttl(), 0);
    EXPECT_EQ(converter.makeShareInfo(shareRecord(1, 86399), BasicItemType::file, std::nullopt)->ttl, 86399.0);
    // A status number that matches no known status gives no share information at all, not a share
    // with a default status. Zero does have a meaning, as the read-only case below shows.
    EXPECT_FALSE(converter.makeShareInfo(shareRecord(3), BasicItemType::file, std::nullopt));
    EXPECT_FALSE(converter.makeShareInfo(shareRecord(-1), BasicItemType::file, std::nullopt));
    EXPECT_FALSE(converter.makeShareInfo(std::nullopt, BasicItemType::file, std::nullopt));
    const auto readOnly = converter.makeShareInfo(shareRecord(0, 60, false), BasicItemType::file, std::nullopt);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readOnly->status, ShareStatus::invalid);
    // The record keeps only whether the share is writable. Without that flag, reading remains,
    // which is 1.
    EXPECT_EQ(readOnly->permissions.octalRepresentation(), 1);
    EXPECT_FALSE(readOnly->validUntil) << "no expiry stored, none read back";

    // Record permissions are bits: 2 is writable only.
    const auto writeOnly = converter.makeKorvanaFile(fileRecord("w.txt", 2), nullptr, {});
    // In 2 the write bit is set and the read bit is clear, so the result must not gain the right
    // to read.
    EXPECT_EQ(writeOnly->metaData().permissions, (AccessPermission{false, true}));

    // Image details without any field: no record part, none made again.
    const auto noDetails = KorvanaFile::make(ItemIdentifier{"f"}, nullptr, "a.jpg", "image/jpeg", metaData(0, 1, {}, {}));
    noDetails->setImageDetails(ImageDetails{});
    // Details with no field set count as none, so an item with empty details and one without any
    // give the same record.
    EXPECT_FALSE(converter.cacheableRepresentation(*noDetails)->imageDetails());

    // A record's parent identifier without a parent: a stand-in parent.
    const auto stubbed = converter.makeKorvanaFile(fileRecord("s.txt", 3, "p-9"), nullptr, {});
    ASSERT_TRUE(stubbed->parentDirectory());
    const auto& stub = *stubbed->parentDirectory();
    EXPECT_EQ(stub.identifier().value, "p-9");
    EXPECT_EQ(stub.plainName().fullName, "");
    EXPECT_EQ(stub.itemCount(), 0);
    EXPECT_EQ(stub.metaData().modificationDate.time_since_epoch().count(), 0);
    EXPECT_EQ(stub.metaData().permissions, (AccessPermission{true, true}));
}

// Two things ask for a new fetch here: a recorded error when the key is missing, and missing
// crypto information even when no error is recorded.
TEST(CacheableItemConverter, EncryptedItemsFromTheCacheWithoutUsableKeysAreFetchedAgain)
{
    ItemContext encrypted;
    // Only the directory type is set; the file type stays empty in this test.
    encrypted.cryptoDirectoryInfoType = std::make_shared<testing::TopLevelByName>();

    // The account's top-level encrypted directory without a stored key: the
    // failure is recorded, so listings fetch it again.
    const auto vault = converter.makeKorvanaDirectory(directoryRecord("Vault.kvcrypt", "/Vault.kvcrypt", 0, true),
                                                      nullptr, encrypted);
    ASSERT_TRUE(vault->isEncrypted());
    // The record is marked as encrypted but holds no key, and this is kept as an error on the
    // item. The directory itself is still made.
    EXPECT_EQ(vault->error(), BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
    EXPECT_FALSE(vault->cryptoItemInfo());
    EXPECT_TRUE(vault->needsToBeRefetched());

    // With a key, but no way to open it without the account's key pair.
    const auto keyed = converter.makeKorvanaDirectory(
        directoryRecord("Vault.kvcrypt", "/Vault.kvcrypt", 0, true, caching::Data{1, 2, 3}), nullptr, encrypted);
    // A key is present, so no error is recorded, though nothing could open it. The missing
    // information alone is what asks for the fetch.
    EXPECT_FALSE(keyed->error());
    EXPECT_TRUE(keyed->needsToBeRefetched());

    // A file below an encrypted directory keeps its stored name until its
    // crypto information is back.
    const auto file = converter.makeKorvanaFile(fileRecord("A1b2.0.d"), vault, encrypted);
    // The helper fileRecord() does not mark its record as encrypted, so the answer here comes from
    // the encrypted parent.
    EXPECT_TRUE(file->isEncrypted());
    EXPECT_EQ(file->name().fullName, "A1b2.0.d");
    EXPECT_TRUE(file->needsToBeRefetched());

    // An encrypted directory whose information is known is stored under its
    // decrypted name; its stored name stays the plain name.
    const auto child = KorvanaDirectory::make(ItemIdentifier{"c"}, vault, "Aenc.0.d", std::string("/Vault.kvcrypt/Aenc.0.d"),
                                              0, KorvanaMetaData::directoryDefault(), encrypted);
    // The child gets information of its own while vault still has none. Its name can be shown
    // decrypted, but there is no parent key to seal its own key with.
    child->setCryptoItemInfo(std::make_shared<testing::DirectoryInfoValue>("Reports"));
    const auto record = converter.cacheableRepresentation(*child);
    EXPECT_EQ(record.name(), "Reports");
    EXPECT_EQ(record.plainName(), "Aenc.0.d");
    EXPECT_TRUE(record.isEncrypted());
    EXPECT_FALSE(record.metaDataEncryptionKey()) << "the parent's key is not known";
}

using testing::exportedFields;
using testing::KeyedDirectory;
using testing::KeyedFile;
using testing::NamedKey;
using testing::NamedKeyPair;
using testing::OpensNamedFileKeys;
using testing::OpensNamedKeys;

// Uses doubles whose exported keys are readable text, so the test can see which key was sealed
// with which. The order matters: vault needs its information before the record of reports is made.
TEST(CacheableItemConverter, EncryptedItemsCarryTheirKeysUnderTheParentsKey)
{
    ItemContext encrypted;
    encrypted.cryptoDirectoryInfoType = std::make_shared<OpensNamedKeys>();
    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt", std::string("/Vault.kvcrypt"),
                                              1, KorvanaMetaData::directoryDefault(), encrypted);
    vault->setCryptoItemInfo(std::make_shared<KeyedDirectory>("Vault", "vault-key"));
    const auto reports = KorvanaDirectory::make(ItemIdentifier{"r"}, vault, "Aenc.0.d",
                                                std::string("/Vault.kvcrypt/Aenc.0.d"), 1,
                                                metaData(5, 0, {true, true}, hashes()), encrypted);
    reports->setCryptoItemInfo(std::make_shared<KeyedDirectory>("Reports", "reports-key"));

    const auto record = converter.cacheableRepresentation(*reports);
    ASSERT_TRUE(record.metaDataEncryptionKey());
    const std::string exported(record.metaDataEncryptionKey()->begin(), record.metaDataEncryptionKey()->end());
    // The exported text gives the key's own name, the name of the key that sealed it, and the
    // decrypted name: reports-key, sealed under vault-key, for "Reports".
    EXPECT_EQ(exported, "reports-key|vault-key|Reports");
    EXPECT_EQ(record.name(), "Reports");
    EXPECT_EQ(record.plainName(), "Aenc.0.d");

    // Made again under the parent whose information is known: the key is
    // opened and the directory needs no fetching.
    const auto back = converter.makeKorvanaDirectory(record, vault, encrypted);
    ASSERT_TRUE(back->cryptoItemInfo());
    EXPECT_EQ(back->name().fullName, "Reports");
    // A cast to a reference throws if the key is of another type, so a wrong type fails the test
    // instead of being read.
    EXPECT_EQ(dynamic_cast<const NamedKey&>(*back->cryptoItemInfo()->key()).name, "reports-key");
    EXPECT_FALSE(back->needsToBeRefetched());
    EXPECT_TRUE(back->isEqual(*reports));

    // Under a parent whose key is another, the key does not open.
    const auto stranger = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                                 std::string("/Vault.kvcrypt"), 1, KorvanaMetaData::directoryDefault(),
                                                 encrypted);
    // This parent has the same identifier, name and path as vault. Only its key differs, so the
    // key alone decides that the record does not open.
    stranger->setCryptoItemInfo(std::make_shared<KeyedDirectory>("Vault", "other-key"));
    EXPECT_FALSE(converter.makeKorvanaDirectory(record, stranger, encrypted)->cryptoItemInfo());

    // A file's key is exported the same way; its information comes back
    // with the next listing.
    const auto notes = KorvanaFile::make(ItemIdentifier{"n"}, reports, "Bxyz.0.d", "text/plain",
                                         metaData(6, 1, {true, true}, std::nullopt), encrypted);
    notes->setCryptoItemInfo(std::make_shared<KeyedFile>("notes.txt", "notes-key"));
    const auto fileRecord = converter.cacheableRepresentation(*notes);
    ASSERT_TRUE(fileRecord && fileRecord->contentEncryptionKey());
    // The same pattern one level down: the file's key is sealed with the key of reports, its
    // direct parent, and not with that of vault.
    EXPECT_EQ(std::string(fileRecord->contentEncryptionKey()->begin(), fileRecord->contentEncryptionKey()->end()),
              "notes-key|reports-key|notes.txt");
    EXPECT_EQ(fileRecord->name(), "notes.txt");
    // The context has no file type, so the key in the record cannot be turned into information,
    // even though the parent's key is known.
    const auto fileBack = converter.makeKorvanaFile(*fileRecord, back, encrypted);
    EXPECT_TRUE(fileBack->isEncrypted());
    EXPECT_TRUE(fileBack->needsToBeRefetched());
}

// Covers the two ends of the chain: a directory without a parent, whose key depends on the
// account's key pair, and a file whose information is restored through the context's file type.
TEST(CacheableItemConverter, TheTopLevelKeyIsSealedWithTheAccountsKeyPairAndFilesGetTheirInformationBack)
{
    ItemContext encrypted;
    encrypted.cryptoDirectoryInfoType = std::make_shared<OpensNamedKeys>();
    encrypted.cryptoFileInfoType = std::make_shared<OpensNamedFileKeys>();
    // Makes the key pair once, when the converter is built, and returns that same one at every
    // call. Converters for different accounts differ only in the pair's name.
    const auto withPair = [](std::string pairName) {
        return KorvanaCacheableItemConverter{
            false, [pair = std::make_shared<NamedKeyPair>(std::move(pairName))] { return pair; }};
    };
    const auto alice = withPair("alice-pair");

    const auto vault = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt", std::string("/Vault.kvcrypt"),
                                              1, metaData(5, 0, {true, true}, hashes()), encrypted);
    ASSERT_TRUE(vault->isEncrypted());
    vault->setCryptoItemInfo(std::make_shared<KeyedDirectory>("Vault", "vault-key"));
    const auto record = alice.cacheableRepresentation(*vault);
    ASSERT_TRUE(record.metaDataEncryptionKey());
    // The second field names what sealed the key. Without a parent directory it is the account's
    // pair, "alice-pair", where a sub-directory would show its parent's key.
    EXPECT_EQ(exportedFields(*record.metaDataEncryptionKey()),
              (std::vector<std::string>{"vault-key", "alice-pair", "Vault", "enc-Vault"}));

    // The account's key pair opens it again: the directory needs no fetching.
    const auto back = alice.makeKorvanaDirectory(record, nullptr, encrypted);
    ASSERT_TRUE(back->cryptoItemInfo());
    EXPECT_EQ(back->name().fullName, "Vault");
    EXPECT_EQ(dynamic_cast<const NamedKey&>(*back->cryptoItemInfo()->key()).name, "vault-key");
    EXPECT_FALSE(back->needsToBeRefetched());

    // Another account's key pair, or none: no key is taken, the directory is
    // fetched again; without a key pair none is stored either.
    for (const auto& without : {withPair("mallory-pair"), KorvanaCacheableItemConverter{}}) {
        const auto other = without.makeKorvanaDirectory(record, nullptr, encrypted);
        EXPECT_FALSE(other->cryptoItemInfo());
        EXPECT_TRUE(other->needsToBeRefetched());
    }
    // Without a key pair the vault is still stored, only without its key. Reading such a record
    // gives the error for a missing key.
    const auto unsealed = KorvanaCacheableItemConverter{}.cacheableRepresentation(*vault);
    EXPECT_FALSE(unsealed.metaDataEncryptionKey());
    EXPECT_EQ(KorvanaCacheableItemConverter{}.makeKorvanaDirectory(unsealed, nullptr, encrypted)->error(),
              BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));

    // A file below it: its key sealed with the directory's comes back as its
    // information, with the decrypted name shown and the stored one kept.
    const auto notes = KorvanaFile::make(ItemIdentifier{"n"}, vault, "Bxyz.0.d", "text/plain",
                                         metaData(6, 1, {true, true}, std::nullopt), encrypted);
    notes->setCryptoItemInfo(std::make_shared<KeyedFile>("notes.txt", "notes-key"));
    const auto fileRecord = alice.cacheableRepresentation(*notes);
    ASSERT_TRUE(fileRecord && fileRecord->contentEncryptionKey());
    // The parent is the directory that itself came from a record, so the file's key is opened with
    // a key that has already been through the cache.
    const auto fileBack = alice.makeKorvanaFile(*fileRecord, back, encrypted);
    ASSERT_TRUE(fileBack->cryptoItemInfo());
    EXPECT_EQ(fileBack->name().fullName, "notes.txt");
    EXPECT_EQ(fileBack->plainName().fullName, "Bxyz.0.d");
    EXPECT_EQ(dynamic_cast<const NamedKey&>(*fileBack->cryptoItemInfo()->key()).name, "notes-key");
    EXPECT_FALSE(fileBack->needsToBeRefetched());
    EXPECT_TRUE(fileBack->isEqual(*notes));

    // Under a directory whose key is another, or without the account's file
    // type, the file comes back without information and is fetched again.
    const auto stranger = KorvanaDirectory::make(ItemIdentifier{"v"}, nullptr, "Vault.kvcrypt",
                                                 std::string("/Vault.kvcrypt"), 1, KorvanaMetaData::directoryDefault(),
                                                 encrypted);
    stranger->setCryptoItemInfo(std::make_shared<KeyedDirectory>("Vault", "other-key"));
    // Works on a copy, so the first pair in the loop below still has the file type.
    ItemContext withoutFileType = encrypted;
    withoutFileType.cryptoFileInfoType = nullptr;
    // Each pair changes one condition: the first has the wrong parent key with a complete context,
    // the second the right parent without the file type.
    for (const auto& [parent, context] : {std::pair{stranger, encrypted}, std::pair{back, withoutFileType}}) {
        const auto file = alice.makeKorvanaFile(*fileRecord, parent, context);
        EXPECT_FALSE(file->cryptoItemInfo());
        EXPECT_TRUE(file->needsToBeRefetched());
    }
}

// Feeds in values that a record on disk could hold but a server would not send. Bad names give no
// item, while numbers out of range are brought back into range: permissions of 0xff keep only the
// bits 1 and 2, which is 3.
TEST(CacheableItemConverter, RecordsThatCouldNotComeFromTheServerAreRefusedOrBounded)
{
    // Names with a separator or a NUL would address other items.
    for (const std::string& name : std::vector<std::string>{"a/b", std::string("a\0b", 3), "/"}) {
        // The name with a NUL is built with its length, 3, because the literal alone would end at
        // the NUL and give the valid name "a".
        EXPECT_EQ(converter.makeKorvanaFile(fileRecord(name), nullptr, {}), nullptr) << name;
        // The path "/x" is a proper one, so the refusal can only be due to the name.
        EXPECT_EQ(converter.makeKorvanaDirectory(directoryRecord(name, "/x"), nullptr, {}), nullptr) << name;
    }

    // Unknown permission bits are ignored; a member count below "unknown" is
    // unknown.
    EXPECT_EQ(converter.makeKorvanaFile(fileRecord("p.txt", 0xff), nullptr, {})->metaData().permissions,
              (AccessPermission{true, true}));
    // A count of -50 is raised to -1, the value for an unknown number of members.
    EXPECT_EQ(converter.makeKorvanaDirectory(directoryRecord("d", "/d", -50), nullptr, {})->itemCount(), -1);

    // Dates at the ends of the clock's range neither overflow nor wrap.
    const auto far = converter.makeKorvanaFile(fileRecord("t.txt", 3, std::nullopt, std::nullopt, Date::max()),
                                               nullptr, {});
    // A date that overflowed on its way into the metadata would turn negative, so testing the sign
    // is enough to catch it.
    EXPECT_GT(far->metaData().modificationDate.time_since_epoch().count(), 0);
    // Half the largest 64-bit number, about 4.6e18, fits the metadata's whole seconds but lies
    // beyond what Date can reach. The record must then hold the last whole second before
    // Date::max().
    const auto hostile = KorvanaFile::make(ItemIdentifier{"f"}, nullptr, "h.txt", "text/plain",
                                           metaData(std::numeric_limits<std::int64_t>::max() / 2, 1, {}, {}));
    EXPECT_EQ(converter.cacheableRepresentation(*hostile)->modificationDate(),
              std::chrono::floor<std::chrono::seconds>(Date::max()));

    // Lifetimes that are not finite are stored as the nearest value.
    auto info = share();
    // Converting an infinite or NaN double to an integer is undefined in C++, so both need
    // handling before the conversion: infinity becomes the largest 64-bit value and NaN becomes 0.
    info.ttl = std::numeric_limits<double>::infinity();
    EXPECT_EQ(converter.cacheableRepresentation(info).ttl(), std::numeric_limits<std::int64_t>::max());
    info.ttl = std::nan("");
    EXPECT_EQ(converter.cacheableRepresentation(info).ttl(), 0);
}

// Here the items convert themselves and take the converter from their context's services. The same
// hidden file is tried with and without services, so only the choice of converter can explain the
// difference.
TEST(CacheableItemConverter, ItemsUseTheConverterOfTheirServices)
{
    auto services = std::make_shared<ItemServices>();
    // The converter made with true accepts hidden crypto files, which the default one leaves out.
    // A record therefore shows that this one was used.
    services->cacheableItemConverter = std::make_shared<KorvanaCacheableItemConverter>(KorvanaCacheableItemConverter{true});
    ItemContext context;
    context.services = services;
    const auto key = KorvanaFile::make(ItemIdentifier{"k"}, nullptr, "a.k", "application/octet-stream",
                                       metaData(0, 1, {}, {}), context);
    key->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
    const auto record = key->cacheableRepresentation();
    ASSERT_TRUE(record) << "the file-manager integration caches companion files";
    // Reading uses the same context, so the way back also goes through the services' converter,
    // and the hidden flag survives in the record.
    const auto back = KorvanaFile::make(*record, nullptr, context);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->flags().contains(FileFlags::hiddenCryptoFileBit));

    const auto plain = KorvanaFile::make(ItemIdentifier{"k"}, nullptr, "a.k", "application/octet-stream",
                                         metaData(0, 1, {}, {}));
    plain->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
    EXPECT_FALSE(plain->cacheableRepresentation()) << "without services: the default converter";
}

} // namespace
} // namespace korvana::business
