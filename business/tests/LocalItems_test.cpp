/*
 * Checks when two items count as equal, and how items are made from a path in the sync folder or
 * from a stored offline record. Two small test sources answer in place of the sync engine and the
 * offline manager, yet each runs real path logic beneath: one calls LocalItem, the other
 * offlineStoragePath. The local item factory is reached through static calls and keeps its
 * identifier source between them, so a test must set a source, and keep it alive, before it makes
 * items. Files that are written lie in temporary folders which go away with the test.
 */
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaOfflineAvailableFile.h>
#include <KorvanaBusiness/LocalMacFileSystemItem.h>
#include <KorvanaBusiness/OfflineStorageLocator.h>

#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaSync/local/LocalItem.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// A private folder removed with everything in it at the end of the test.
struct TemporaryFolder {
    fs::path path;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    explicit TemporaryFolder(const std::string& name)
        : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        // Process ids are reused, so whatever an aborted run left under this name is cleared
        // before the folder is made.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TemporaryFolder() { fs::remove_all(path); }
};

void writeFile(const fs::path& path, const std::string& content)
{
    // The stream creates the file but no folders, so the parent must exist. It is flushed and
    // closed on return, so callers can read the content straight away.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// ------------------------------------------------------ optional item equality

TEST(ItemEquality, OptionalItemsCompareKindAndFields)
{
    auto metaData = KorvanaMetaData::directoryDefault();
    const auto parent = KorvanaDirectory::root();
    const auto file = [&](const std::string& id, const std::string& name) {
        return KorvanaFile::make(ItemIdentifier{id}, parent, name, "text/plain", metaData);
    };
    const auto directory = [&](const std::string& id, const std::string& name) {
        return KorvanaDirectory::make(ItemIdentifier{id}, parent, name, "/" + name, 0, metaData);
    };
    const auto a = file("1", "a.txt");
    // The two makers above read metaData by reference at each call, so the new size goes into a
    // copy. Set in metaData itself, it would also reach sameAsA, made further down, which would
    // then differ from a.
    auto changedMetaData = metaData;
    changedMetaData.size = 9;

    // Each case borrows plain pointers; the owners are locals of the test declared before the
    // list, so they outlive it.
    struct Case {
        const char* what;
        const BasicItem* left;
        const BasicItem* right;
        bool equal;
    };
    const auto sameAsA = file("1", "a.txt");
    const auto otherName = file("1", "b.txt");
    const auto otherId = file("2", "a.txt");
    const auto otherSize = KorvanaFile::make(ItemIdentifier{"1"}, parent, "a.txt", "text/plain", changedMetaData);
    // Identifier and name match those of a, so a comparison that ignored the kind of item would
    // call the two equal.
    const auto directoryA = directory("1", "a.txt");
    const auto otherDirectoryA = directory("1", "a.txt");
    const std::vector<Case> cases = {
        {"both absent", nullptr, nullptr, true},
        {"left absent", nullptr, a.get(), false},
        {"right absent", a.get(), nullptr, false},
        {"the same object", a.get(), a.get(), true},
        {"same fields", a.get(), sameAsA.get(), true},
        {"another name", a.get(), otherName.get(), false},
        {"another identifier", a.get(), otherId.get(), false},
        {"another size", a.get(), otherSize.get(), false},
        {"a directory with the same identifier and name", a.get(), directoryA.get(), false},
        {"two directories with the same fields", directoryA.get(), otherDirectoryA.get(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(itemsEqual(c.left, c.right), c.equal) << c.what;
        // Equality has to be symmetric. The swap catches a comparison that checks only one side
        // for null or for its kind.
        EXPECT_EQ(itemsEqual(c.right, c.left), c.equal) << c.what << " (swapped)";
    }
}

// ----------------------------------------------------------- local items

/// The sync engine's answer as the business sync facade passes it on: the
/// engine's own local item for the URL (which fails outside the sync root),
/// looked up among the remote identifiers recorded by local identifier.
class RecordedIdentifiers final : public LocalRemoteIdentifierSource {
public:
    explicit RecordedIdentifiers(fs::path root) : root_(std::move(root)) {}

    void record(const fs::path& url, std::string remoteIdentifier)
    {
        // The key is the item's local identifier, not its path. The result is dereferenced
        // directly, so localIdentifier must have an answer for the url; the test creates its files
        // before recording them. Recording an item again replaces its remote identifier.
        recorded_[sync::LocalItem::localIdentifier(url)->string()] = std::move(remoteIdentifier);
    }

    // There are three outcomes to keep apart: an error when LocalItem cannot be made for the URL,
    // an empty optional when the item is valid but nothing was recorded for it, and otherwise the
    // recorded identifier. The factory is expected to make no item for the first two.
    common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(
        const fs::path& localURL) override
    {
        auto item = sync::LocalItem::make(localURL, root_, std::nullopt);
        if (!item) {
            return std::unexpected(item.error());
        }
        const auto found = recorded_.find(item->identifier().string());
        if (found == recorded_.end()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(found->second);
    }

private:
    fs::path root_;
    std::map<std::string, std::string> recorded_;
};

TEST(LocalMacFileSystemItem, MadeOnlyForItemsTheEngineMatched)
{
    const TemporaryFolder folder("business-local-items");
    const auto root = folder.path / "Sync";
    const auto sibling = folder.path / "Sync2";
    fs::create_directories(root / "Photos");
    fs::create_directories(sibling);
    writeFile(root / "Photos" / "report.pdf", "pdf");
    writeFile(root / "new.txt", "not uploaded yet");
    writeFile(sibling / "elsewhere.txt", "outside");

    // No sync set up: nothing can be made.
    LocalMacFileSystemItemFactory::setRemoteIdentifierSource({});
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "Photos" / "report.pdf"));
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeDirectory(root / "Photos"));

    auto source = std::make_shared<RecordedIdentifiers>(root);
    source->record(root / "Photos" / "report.pdf", "r-report");
    source->record(root / "Photos", "r-photos");
    // Recorded although it lies outside the root, so that the refusal further down comes from the
    // root check and not from a missing record.
    source->record(sibling / "elsewhere.txt", "r-elsewhere");
    LocalMacFileSystemItemFactory::setRemoteIdentifierSource(source);

    // Cut to whole seconds so that a modification date kept in whole seconds still passes: made at
    // 10.7 s, such a date may read 10 s, which is not before 10 s but is before 10.7 s.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto file = LocalMacFileSystemItemFactory::makeFile(root / "Photos" / "report.pdf");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->identifier().value, "r-report");
    EXPECT_EQ(file->queryParameters(), json::parse(R"({"pid":"r-report"})"));
    EXPECT_EQ(file->itemType(), BasicItemType::file);
    EXPECT_EQ(file->name().name, "report");
    EXPECT_EQ(file->name().extension, "pdf");
    // path() is the folder that holds the item, without the item's own name.
    EXPECT_EQ(file->path(), (root / "Photos").string());
    EXPECT_EQ(file->accessTokenScope().kind(), api::AccessTokenScope::Kind::userSpace);
    EXPECT_FALSE(file->parentDirectory());
    // The file on disk holds three bytes, so the size of such an item says nothing about the real
    // file.
    EXPECT_EQ(file->metaData().size, 0);
    EXPECT_EQ(file->metaData().permissions.octalRepresentation(), 1);
    EXPECT_FALSE(file->metaData().itemHashContainer);
    EXPECT_GE(file->metaData().modificationDate, before);
    EXPECT_FALSE(file->needsToBeRefetched());
    EXPECT_EQ(file->debugDescription(),
              "<LocalMacFileSystemItem: Name=report.pdf, Path=" + (root / "Photos").string() + ">");

    // A folder's URL may carry a trailing "/".
    const auto directory = LocalMacFileSystemItemFactory::makeDirectory(root.string() + "/Photos/");
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->identifier().value, "r-photos");
    // A std::filesystem path that ends in "/" has an empty filename(), so the name comes out right
    // only if the trailing separator is dealt with first.
    EXPECT_EQ(directory->name().fullName, "Photos");
    EXPECT_EQ(directory->path(), root.string());
    EXPECT_EQ(directory->itemType(), BasicItemType::directory);

    // Not matched with a remote item yet, outside the sync folder (a sibling
    // whose name begins with the root's included), or missing: no item.
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "new.txt"));
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(sibling / "elsewhere.txt"));
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "gone.txt"));

    // Items for the same URL and kind are equal whatever their identifiers;
    // the same URL as the other kind is not.
    source->record(root / "Photos" / "report.pdf", "r-report-2");
    const auto again = LocalMacFileSystemItemFactory::makeFile(root / "Photos" / "report.pdf");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identifier().value, "r-report-2");
    EXPECT_TRUE(itemsEqual(file.get(), again.get()));
    EXPECT_EQ(file->hashValue(), again->hashValue());
    // The path is a regular file, yet a directory item is made: the kind follows from the method
    // called, not from what is on disk.
    const auto asDirectory = LocalMacFileSystemItemFactory::makeDirectory(root / "Photos" / "report.pdf");
    ASSERT_TRUE(asDirectory);
    EXPECT_FALSE(itemsEqual(file.get(), asDirectory.get()));

    // The factory keeps no sync set-up alive.
    source.reset();
    // The test held the only lasting owner of the source. An owning pointer in the factory would
    // still find "r-report-2" here.
    EXPECT_FALSE(LocalMacFileSystemItemFactory::makeFile(root / "Photos" / "report.pdf"));
}

// ----------------------------------------------------------- offline files

TEST(OfflineStorage, OneComponentNamedAfterTheIdentifier)
{
    // Only paths are computed here, so this folder need not exist.
    const fs::path folder = "/data/OfflineData";
    EXPECT_EQ(offlineStoragePath(folder, ItemIdentifier{"4711"}, false), folder / "4711");
    EXPECT_EQ(offlineStoragePath(folder, ItemIdentifier{"4711"}, true), fs::path("4711"));
    // The empty name and "." would mean the folder itself and ".." its parent, while joining
    // "/etc" would replace the folder altogether. The explicit length 3 keeps the NUL inside the
    // last name; without it the string would end at "a", which is a valid name.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("../4711"),
                                  std::string("a/b"), std::string("/etc"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(offlineStoragePath(folder, ItemIdentifier{bad}, false)) << bad;
        EXPECT_FALSE(offlineStoragePath(folder, ItemIdentifier{bad}, true)) << bad;
    }
}

/// The offline manager's answer, over a real offline data folder.
class OfflineDataFolder final : public OfflineStorageLocator {
public:
    explicit OfflineDataFolder(fs::path directory) : directory_(std::move(directory)) {}
    std::optional<fs::path> storageURL(const ItemIdentifier& file, bool relative) const override
    {
        return offlineStoragePath(directory_, file, relative);
    }

private:
    fs::path directory_;
};

TEST(KorvanaOfflineAvailableFile, BuiltFromItsRecordAndFoundOnDisk)
{
    const TemporaryFolder folder("business-offline-data");
    const auto locator = std::make_shared<OfflineDataFolder>(folder.path);
    const auto modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
    const caching::CacheableOfflineFile record("f-42", std::string("p-1"), "mh", "ch", "nh", modified,
                                               "holiday.jpeg", 2048, "image/jpeg");
    const auto file = KorvanaOfflineAvailableFile::make(record, locator);

    EXPECT_EQ(file->identifier().value, "f-42");
    // The record names the parent "p-1", but no directory object is made from that identifier.
    EXPECT_FALSE(file->parentDirectory());
    EXPECT_EQ(file->mimeType(), "image/jpeg");
    EXPECT_EQ(file->name().name, "holiday");
    EXPECT_EQ(file->name().extension, "jpeg");
    // The record's time is 250 ms past a whole second; the item keeps the second and drops the
    // fraction.
    EXPECT_EQ(file->metaData().modificationDate.time_since_epoch(), std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(file->metaData().size, 2048);
    EXPECT_EQ(file->metaData().permissions.octalRepresentation(), 3);
    // The second hash stays empty because the record supplies only three.
    EXPECT_EQ(file->metaData().itemHashContainer, (ItemHashContainer{"mh", std::nullopt, "ch", "nh"}));

    // The storage name is the identifier, not "holiday.jpeg", so files that share a name do not
    // collide. The path is answered before anything has been written, so having a URL does not
    // prove that the data is there.
    ASSERT_EQ(file->offlineDataURL(), folder.path / "f-42");
    writeFile(*file->offlineDataURL(), "jpeg bytes");
    EXPECT_TRUE(fs::is_regular_file(folder.path / "f-42"));

    // Two files from the same record are equal; another kind of item is not.
    EXPECT_TRUE(itemsEqual(file.get(), KorvanaOfflineAvailableFile::make(record, locator).get()));
    // Identifier, name, MIME type and metadata all match the offline file, which leaves the kind
    // of item to tell them apart.
    const auto remote = KorvanaFile::make(ItemIdentifier{"f-42"}, nullptr, "holiday.jpeg", "image/jpeg",
                                          file->metaData());
    EXPECT_FALSE(itemsEqual(file.get(), remote.get()));

    // A hostile identifier never names a place outside the folder.
    const caching::CacheableOfflineFile hostile("../../escape", std::nullopt, "mh", "ch", "nh", modified, "x.txt",
                                                1, "text/plain");
    EXPECT_FALSE(KorvanaOfflineAvailableFile::make(hostile, locator)->offlineDataURL());
    // A file can be made without a locator; it then has no offline URL.
    EXPECT_FALSE(KorvanaOfflineAvailableFile::make(record, nullptr)->offlineDataURL());
}

} // namespace
} // namespace korvana::business
