/*
 * Checks how records from the service turn into directories, files, siblings and listings, and
 * what those objects report afterwards. Many tests copy one of two base records, patch single
 * keys, pass the result to fromAPI or to InternalBasicItemFactory, and read the item back.
 * Children hold the directory they were listed in, so its identifier, path and context decide
 * their path, flags and parent. A rejected record shows as an empty result or null pointer when
 * read alone, and as a missing entry in a listing. The smaller value types, such as identifiers,
 * metadata and permissions, are tested directly.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvana::business {
namespace {

using nlohmann::json;

/// The record with the patch merged in; a null in the patch removes the key.
json patched(json record, const json& patch)
{
    // The record is a copy, so the shared base records stay as they are. A merge patch descends
    // into nested objects but replaces arrays whole, and an empty patch object changes nothing.
    record.merge_patch(patch);
    return record;
}

// ------------------------------------------------------------- identifiers

TEST(Identifier, GoldenJSONAndDecoding)
{
    EXPECT_EQ(json(ItemIdentifier{"abc"}).dump(), R"({"value":"abc"})");
    EXPECT_EQ(json::parse(R"({"value":"abc"})").get<ItemIdentifier>(), ItemIdentifier{"abc"});

    UUID uuid;
    // Fills the bytes with A0 up to AF. Sixteen different values reveal swapped bytes or misplaced
    // dashes in the text form, and the hex letters show that writing uses upper case.
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const std::string golden = R"({"value":"A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"})";
    EXPECT_EQ(json(Identifier<UUID>{uuid}).dump(), golden);
    EXPECT_EQ(json::parse(golden).get<Identifier<UUID>>(), Identifier<UUID>{uuid});
    // Reading accepts lower-case digits as well, although writing gives upper case.
    EXPECT_EQ(json::parse(R"({"value":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"})").get<Identifier<UUID>>(),
              Identifier<UUID>{uuid});
    const auto random = Identifier<UUID>{UUID::random()};
    EXPECT_EQ(json(random).get<Identifier<UUID>>(), random);

    // In turn: no "value" key, a number in place of text, another key, an array and a bare string.
    // The wrapping object is required, so an identifier is not read from plain text.
    for (const char* bad : {R"({})", R"({"value":12})", R"({"id":"abc"})", R"(["abc"])", R"("abc")"}) {
        EXPECT_THROW((void)json::parse(bad).get<ItemIdentifier>(), json::exception) << bad;
    }
    // The first text lacks the dash after eight digits, the second starts with "G", which is no
    // hex digit, and the third is empty. An identifier over plain text has no such format to meet.
    for (const char* bad : {R"({"value":"A0A1A2A3A4A5-A6A7-A8A9-AAABACADAEAF"})",
                            R"({"value":"G0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"})", R"({"value":""})"}) {
        EXPECT_THROW((void)json::parse(bad).get<Identifier<UUID>>(), json::exception) << bad;
    }
}

TEST(Identifier, ValueHelpersAndHashingByValue)
{
    EXPECT_TRUE(ItemIdentifier{""}.isEmpty());
    // A missing value differs from an empty one: the empty identifier does not equal nullopt, and
    // make() turns nullopt into no identifier, not into an empty one.
    EXPECT_FALSE(ItemIdentifier{""}.isValueEqual(std::nullopt));
    EXPECT_TRUE(ItemIdentifier{"a"}.isValueEqual(std::string("a")));
    EXPECT_FALSE(ItemIdentifier::make(std::nullopt));
    EXPECT_EQ(ItemIdentifier::make(std::string("a")), ItemIdentifier{"a"});
    EXPECT_EQ(values({}), std::vector<std::string>{});
    // The order of the input is kept; "b" before "a" shows that nothing is sorted.
    EXPECT_EQ(values({ItemIdentifier{"b"}, ItemIdentifier{"a"}}), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(std::hash<ItemIdentifier>{}(ItemIdentifier{"x"}), std::hash<std::string>{}("x"));
}

// A listing keyed by identifier still finds an item whose displayed state
// (here: its error, which changes whether it must be fetched again) changed
// after it was stored.
TEST(Identifier, ItemsKeyedByIdentifierStayReachable)
{
    std::unordered_map<ItemIdentifier, std::shared_ptr<InternalBasicItem>> byId;
    const auto listing = InternalBasicItemFactory::makeItems(
        json::parse(R"([{"type":"file","id":"f1","name":"a.txt","size":1,"mtime":1,"readable":true,
                         "writable":true,"mime_type":"text/plain"}])"),
        KorvanaDirectory::root());
    ASSERT_EQ(listing.size(), 1U);
    byId[listing[0]->identifier()] = listing[0];
    listing[0]->setError(BusinessError::cancelled());
    // The map is keyed by a copy of the identifier, whose hash depends on its text alone, so
    // changing the item cannot move the entry. at() would throw if the key were lost.
    EXPECT_EQ(byId.at(ItemIdentifier{"f1"}), listing[0]);
}

// ---------------------------------------------------------------- metadata

TEST(KorvanaMetaData, DecryptedSize)
{
    // Every begun block of 4096 bytes costs 32 bytes, and the result does not go below zero. 100
    // bytes are one block: 100 - 32 = 68. 4097 bytes begin a second block: 4097 - 64 = 4033. 4096
    // and 4128 both give 4064, since a second block of just 32 bytes holds no content. For 10
    // bytes the subtraction would be negative, so the answer is 0.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {0, 0}, {10, 0}, {100, 68}, {4096, 4064}, {4097, 4033}, {4128, 4064}, {8192, 8128}, {-1, 0}};
    for (const auto& [encrypted, plain] : cases) {
        KorvanaMetaData metaData;
        metaData.size = encrypted;
        EXPECT_EQ(metaData.decryptedSize(), plain) << encrypted;
    }
}

TEST(KorvanaMetaData, RecordFieldsTypingAndHashes)
{
    // Readable and writable differ on purpose of the checks below: mixing up the two would change
    // the expected permissions. There is no "mohash", which one case adds.
    const json base = json::parse(R"({"readable":true,"writable":false,"mtime":1700000000,"size":42,
                                      "mhash":"m","chash":"c","nhash":"n"})");
    struct Case {
        const char* what;
        json patch; // merged into the base record; null values remove the key
        KorvanaMetaData::RecordKind kind;
        std::optional<std::int64_t> mtime; // none: the record is rejected
        std::int64_t size;
        bool hashes;
        std::optional<std::string> metaOnlyHash;
    };
    using K = KorvanaMetaData::RecordKind;
    // Files must have "mtime" and "size" as usable numbers, while a directory falls back to -1 for
    // either. A fraction is cut from a size, 42.9 becoming 42, but a time of 1.5 rejects a file
    // and counts as missing for a directory. 1e300 does not fit into 64 bits and is refused.
    // Permissions must be real booleans for both kinds. Without "nhash" the item is kept but has
    // no hash container at all; "mohash" is optional inside it.
    const std::vector<Case> cases = {
        {"file, all keys", json::object(), K::file, 1700000000, 42, true, std::nullopt},
        {"file with mohash", {{"mohash", "o"}}, K::file, 1700000000, 42, true, "o"},
        {"file size with fraction", {{"size", 42.9}}, K::file, 1700000000, 42, true, std::nullopt},
        {"file without nhash: no container", {{"nhash", nullptr}}, K::file, 1700000000, 42, false, std::nullopt},
        {"file without mtime", {{"mtime", nullptr}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"file mtime 1.5", {{"mtime", 1.5}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"file without size", {{"size", nullptr}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"file size as text", {{"size", "42"}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"file size beyond 64 bits", {{"size", 1e300}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"file without readable", {{"readable", nullptr}}, K::file, std::nullopt, 0, false, std::nullopt},
        {"writable as integer", {{"writable", 1}}, K::directory, std::nullopt, 0, false, std::nullopt},
        {"directory without mtime and size", {{"mtime", nullptr}, {"size", nullptr}}, K::directory, -1, -1, true,
         std::nullopt},
        {"directory mtime 1.5", {{"mtime", 1.5}}, K::directory, -1, 42, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto metaData = KorvanaMetaData::fromAPI(patched(base, c.patch), c.kind);
        // A rejected record has no fields to compare, so the size and hash columns of such a case
        // are not used.
        if (!c.mtime) {
            EXPECT_FALSE(metaData) << c.what;
            continue;
        }
        ASSERT_TRUE(metaData) << c.what;
        // Compares raw ticks with the record's number, so the time point must count in the same
        // unit as "mtime".
        EXPECT_EQ(metaData->modificationDate.time_since_epoch().count(), *c.mtime) << c.what;
        EXPECT_EQ(metaData->size, c.size) << c.what;
        EXPECT_EQ(metaData->permissions, (AccessPermission{true, false})) << c.what;
        EXPECT_EQ(metaData->itemHashContainer.has_value(), c.hashes) << c.what;
        if (c.hashes) {
            EXPECT_EQ(metaData->itemHashContainer->metaOnlyHash, c.metaOnlyHash) << c.what;
        }
    }

    const auto one = KorvanaMetaData::fromAPI(base, K::file);
    const auto two = KorvanaMetaData::fromAPI(base, K::file);
    EXPECT_EQ(*one, *two);
    EXPECT_EQ(one->hashValue(), two->hashValue());
    // Changes one permission in a copy. Both equality and hash must notice it, or a change of
    // rights alone would look like the same metadata.
    auto writable = *one;
    writable.permissions.isWritable = true;
    EXPECT_NE(writable, *one);
    EXPECT_NE(writable.hashValue(), one->hashValue());
}

TEST(AccessPermission, Bits)
{
    // Readable counts 1 and writable counts 2, so both together give 1 + 2 = 3.
    EXPECT_EQ((AccessPermission{false, false}).octalRepresentation(), 0);
    EXPECT_EQ((AccessPermission{true, false}).octalRepresentation(), 1);
    EXPECT_EQ((AccessPermission{false, true}).octalRepresentation(), 2);
    EXPECT_EQ((AccessPermission{true, true}).octalRepresentation(), 3);
}

// ------------------------------------------------------------- directories

TEST(KorvanaDirectory, PathSplittingDropsOnlyALeadingRoot)
{
    // Empty parts are dropped, so "//a//b/" gives "a" and "b", and both "/" and "" give nothing.
    // After that one "root" at the front is removed, with or without a leading slash: "/root/root"
    // keeps its second part.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/", {}},
        {"", {}},
        {"/users/anna/Documents", {"users", "anna", "Documents"}},
        {"root/users", {"users"}},
        {"/root/users", {"users"}},
        {"//a//b/", {"a", "b"}},
        // A real folder named "root" below the top stays in the path.
        {"/projects/root/src", {"projects", "root", "src"}},
        {"/root/root", {"root"}},
    };
    for (const auto& [path, components] : cases) {
        EXPECT_EQ(KorvanaDirectory::splitPath(path), components) << path;
    }

    const auto docs = KorvanaDirectory::make(ItemIdentifier{"1"}, nullptr, "Documents",
                                             std::string("/users/anna/Documents"), 3,
                                             KorvanaMetaData::directoryDefault());
    EXPECT_EQ(docs->pathComponents(), (std::vector<std::string>{"users", "anna", "Documents"}));
    // The name is added to the split path unless the path already ends with it. "Documents"
    // matches the last part, so there are three components; "Docs" does not, so it follows
    // "Documents" as a fourth.
    const auto renamed = KorvanaDirectory::make(ItemIdentifier{"1"}, nullptr, "Docs",
                                                std::string("/users/anna/Documents"), 3,
                                                KorvanaMetaData::directoryDefault());
    EXPECT_EQ(renamed->pathComponents(), (std::vector<std::string>{"users", "anna", "Documents", "Docs"}));
}

TEST(KorvanaDirectory, RootAndAddressing)
{
    // The root has the fixed identifier "-999" but is not addressed by it: its query uses the path
    // "/". Its own path reads "/root", because that is built from its one component. It does not
    // carry the root flag either.
    const auto root = KorvanaDirectory::root();
    EXPECT_EQ(root->identifier().value, "-999");
    EXPECT_EQ(root->pathComponents(), std::vector<std::string>{"root"});
    EXPECT_EQ(root->path(), "/root");
    EXPECT_FALSE(root->flags().contains(DirectoryFlags::rootDirectoryBit));
    EXPECT_EQ(root->queryParameters(), json::parse(R"({"path":"/"})"));
    EXPECT_EQ(root->itemCount(), 0);
    const auto parameter = root->toAPIFacadeCommonParameter();
    EXPECT_EQ(parameter.parameters, json::parse(R"({"path":"/"})"));
    // The root gave no queue, so the parameter takes the shared business processing queue for its
    // completion.
    EXPECT_EQ(parameter.completionQueue, KorvanaDispatchQueue::businessProcessingQueue());

    const auto sub = KorvanaDirectory::make(ItemIdentifier{"42"}, root, "Photos", std::string("/Photos/"), 2,
                                            KorvanaMetaData::directoryDefault());
    EXPECT_EQ(sub->queryParameters(), json::parse(R"({"pid":"42"})"));
    // With an identifier, a query uses "pid". The backup scope switches the same directory to its
    // path, and the trailing slash of "/Photos/" is dropped on the way.
    sub->setAccessTokenScope(BusinessTokenScope::backup());
    EXPECT_EQ(sub->queryParameters(), json::parse(R"({"path":"/Photos"})"));
    // An empty identifier cannot address anything, so the query falls back to the path without a
    // special scope.
    const auto noId = KorvanaDirectory::make(ItemIdentifier{""}, root, "a", std::string("/x/a"), 0,
                                             KorvanaMetaData::directoryDefault());
    EXPECT_EQ(noId->queryParameters(), json::parse(R"({"path":"/x/a"})"));

    // A stub is a parent of which just the identifier is known. It carries the root flag, which
    // the real root does not, and has the path "/". Its default date is 0, unlike the -1 of a
    // directory record without "mtime".
    const auto stub = KorvanaDirectory::stub(ItemIdentifier{"p"});
    EXPECT_TRUE(stub->flags().contains(DirectoryFlags::rootDirectoryBit));
    EXPECT_EQ(stub->path(), "/");
    EXPECT_EQ(stub->metaData(), KorvanaMetaData::directoryDefault());
    EXPECT_EQ(stub->metaData().modificationDate.time_since_epoch().count(), 0);
    // As a parent without encryption it adds nothing to a cache count; as a child it counts as one
    // item.
    EXPECT_EQ(stub->cacheWeightAsParent(), 0);
    EXPECT_EQ(stub->cacheWeightAsChildItem(), 1);
}

// Name and path are percent-encoded, as the readers expect: "My%20Folder" is displayed as "My
// Folder". Tests patch copies of this record, so a change here reaches many of them.
const json apiDirectoryJson = json::parse(R"({"type":"dir","id":"d1","name":"My%20Folder","path":"/My%20Folder",
    "readable":true,"writable":true,"mtime":1600000000,"size":10,"nmembers":4})");
// Has no "path", so a file's path depends on the parent it is given. "%C3%A4" are the two UTF-8
// bytes of one letter. Writable is false here, but true in the directory record.
const json apiFileJson = json::parse(R"({"type":"file","id":"f1","name":"%C3%A4rger.txt","size":5,"mtime":1600000001,
    "readable":true,"writable":false,"mime_type":"text/plain"})");

TEST(KorvanaDirectory, FlagsFromTheSignedInUser)
{
    // Three states of knowledge about the user: home identifier with path, home identifier alone,
    // and neither. The cases hold pointers to these objects, which therefore have to outlive the
    // table.
    const ItemContext anna{ItemIdentifier{"home-1"}, std::string("/users/anna")};
    const ItemContext homeWithoutPath{ItemIdentifier{"home-1"}, std::nullopt};
    const ItemContext nobody;
    struct Case {
        const char* path;
        const char* id;
        const ItemContext* context;
        bool home;
        bool autoUpload;
    };
    // The home flag depends on the identifier and needs no home path. The upload flag needs the
    // home path: it covers "Mobile Uploads" directly below the home directory and everything under
    // it. Whole components are compared, so "Mobile Uploads Old" does not match, nor does a folder
    // of that name inside "Photos" or in another user's home. With no home path known, no
    // directory is an upload folder.
    const std::vector<Case> cases = {
        {"/users/anna/Mobile Uploads", "d1", &anna, false, true},
        {"/users/anna/Mobile Uploads/2024", "d2", &anna, false, true},
        {"/users/anna/Mobile Uploads/2024/05", "d3", &anna, false, true},
        {"/root/users/anna/Mobile Uploads", "d4", &anna, false, true}, // the storage root's own name is dropped
        {"/users/anna", "home-1", &anna, true, false},
        {"/users", "d5", &anna, false, false},
        {"/users/anna/Mobile Uploads Old", "d6", &anna, false, false},
        {"/users/anna/Photos/Mobile Uploads", "d7", &anna, false, false},
        {"/users/bob/Mobile Uploads", "d8", &anna, false, false},
        {"/users/anna/Mobile Uploads", "d9", &homeWithoutPath, false, false},
        {"/users/anna", "home-1", &homeWithoutPath, true, false},
        {"/users/anna/Mobile Uploads", "d10", &nobody, false, false},
        {"/users/anna", "home-1", &nobody, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.id);
        const std::string path = c.path;
        // The name is cut from the path because a name that differs from the last path component
        // would be added as a further component.
        const auto record = patched(apiDirectoryJson, {{"id", c.id}, {"path", path},
                                                      {"name", path.substr(path.rfind('/') + 1)}});
        // As the item factory makes it from a listing.
        const auto listed = InternalBasicItemFactory::makeItems(json::array({record}),
                                                                KorvanaDirectory::root(*c.context), *c.context);
        ASSERT_EQ(listed.size(), 1U);
        // Casting to a reference throws if the item is not a directory, so a wrong kind cannot go
        // on as a null pointer.
        const auto& directory = dynamic_cast<const KorvanaDirectory&>(*listed.front());
        // Wrapping the literal in string_view compares the text; two char pointers would be
        // compared by address. One case reads back shorter than it was given, as the leading
        // "root" is dropped.
        EXPECT_EQ(directory.path(), c.path == std::string_view("/root/users/anna/Mobile Uploads")
                                        ? std::string("/users/anna/Mobile Uploads")
                                        : path);
        EXPECT_EQ(directory.flags().contains(DirectoryFlags::homeDirectoryBit), c.home);
        EXPECT_EQ(directory.flags().contains(DirectoryFlags::autoUploadDirectoryBit), c.autoUpload);
        EXPECT_FALSE(directory.flags().contains(DirectoryFlags::rootDirectoryBit));
    }

    // A stub parent learns whether it is the home directory too; the root is
    // neither home nor upload folder.
    const auto child = KorvanaFile::fromAPI(patched(apiFileJson, {{"parent_id", "home-1"}}), nullptr, anna);
    ASSERT_TRUE(child);
    // No parent was passed, so "parent_id" produced a stub. The context went along with it, and
    // the identifier "home-1" matched the home directory.
    EXPECT_TRUE(child->parentDirectory()->flags().contains(DirectoryFlags::homeDirectoryBit));
    EXPECT_EQ(KorvanaDirectory::root(anna)->flags().rawValue, 0);
    // The two flags are independent bits: the root flag comes from being a stub, the home flag
    // from the identifier.
    EXPECT_EQ(KorvanaDirectory::stub(ItemIdentifier{"home-1"}, anna)->flags().rawValue,
              DirectoryFlags::homeDirectoryBit | DirectoryFlags::rootDirectoryBit);
}

TEST(ItemRecords, RequiredDefaultedAndDecodedKeys)
{
    struct Case {
        const char* what;
        json record;
        bool accepted;
        std::string name;     // displayed full name when accepted
        std::string path;     // path when accepted
        std::int64_t count;   // directories: member count
    };
    // "mtime", "size" and "nmembers" may be missing, and the count is then -1, which differs from
    // an empty directory's 0. Permissions, path and a textual identifier are required. "%E4" alone
    // is not valid UTF-8, so it is read as Latin-1 and comes out as the two bytes C3 A4. A name or
    // path with a broken escape, such as "%zz" or a final "%", rejects the whole record.
    const std::vector<Case> directories = {
        {"all keys", apiDirectoryJson, true, "My Folder", "/My Folder", 4},
        {"defaults", patched(apiDirectoryJson, {{"mtime", nullptr}, {"size", nullptr}, {"nmembers", nullptr}}), true,
         "My Folder", "/My Folder", -1},
        {"Latin-1 name", patched(apiDirectoryJson, {{"name", "B%E4r"}, {"path", "/B%E4r"}}), true, "B\xC3\xA4r",
         "/B\xC3\xA4r", 4},
        {"no readable", patched(apiDirectoryJson, {{"readable", nullptr}}), false, "", "", 0},
        {"no path", patched(apiDirectoryJson, {{"path", nullptr}}), false, "", "", 0},
        {"id as number", patched(apiDirectoryJson, {{"id", 7}}), false, "", "", 0},
        {"name that does not decode", patched(apiDirectoryJson, {{"name", "bad%zzname"}}), false, "", "", 0},
        {"path that does not decode", patched(apiDirectoryJson, {{"path", "/bad%"}}), false, "", "", 0},
    };
    for (const auto& c : directories) {
        const auto directory = KorvanaDirectory::fromAPI(c.record, KorvanaDirectory::root());
        // A refused record gives a null pointer, so the fields are read only for the accepted
        // cases.
        ASSERT_EQ(directory != nullptr, c.accepted) << c.what;
        if (directory) {
            EXPECT_EQ(directory->name().fullName, c.name) << c.what;
            EXPECT_EQ(directory->path(), c.path) << c.what;
            EXPECT_EQ(directory->itemCount(), c.count) << c.what;
        }
    }

    // Files are stricter than directories: "mtime", "size" and the MIME type must be there. The
    // path is put together from the parent and the decoded name, hence "/root" followed by the
    // file name.
    const std::vector<Case> files = {
        {"all keys", apiFileJson, true, "\xC3\xA4rger.txt", "/root/\xC3\xA4rger.txt", 0},
        {"no mime type", patched(apiFileJson, {{"mime_type", nullptr}}), false, "", "", 0},
        {"no mtime", patched(apiFileJson, {{"mtime", nullptr}}), false, "", "", 0},
        {"no size", patched(apiFileJson, {{"size", nullptr}}), false, "", "", 0},
        {"no writable", patched(apiFileJson, {{"writable", nullptr}}), false, "", "", 0},
        {"name that does not decode", patched(apiFileJson, {{"name", "%"}}), false, "", "", 0},
    };
    for (const auto& c : files) {
        const auto file = KorvanaFile::fromAPI(c.record, KorvanaDirectory::root());
        ASSERT_EQ(file != nullptr, c.accepted) << c.what;
        if (file) {
            EXPECT_EQ(file->name().fullName, c.name) << c.what;
            EXPECT_EQ(file->path(), c.path) << c.what;
            EXPECT_EQ(file->mimeType(), "text/plain");
            EXPECT_EQ(file->metaData().permissions, (AccessPermission{true, false}));
            EXPECT_EQ(file->queryParameters(), json::parse(R"({"pid":"f1"})"));
        }
    }

    // Without a given parent, "parent_id" gives a stub parent.
    const auto orphan = KorvanaFile::fromAPI(patched(apiFileJson, {{"parent_id", "p9"}}), nullptr);
    ASSERT_TRUE(orphan);
    ASSERT_TRUE(orphan->parentDirectory());
    EXPECT_EQ(orphan->parentDirectory()->identifier().value, "p9");
    // With neither a parent nor "parent_id" there is no path to build, so the description prints
    // nil for it.
    EXPECT_EQ(KorvanaFile::fromAPI(apiFileJson, nullptr)->debugDescription(),
              "<KorvanaFile: Identifier=f1, Name=\xC3\xA4rger.txt, Path=nil>");
    // Records of the wrong shape, an empty object or an array, give null and throw nothing.
    EXPECT_FALSE(KorvanaFile::fromAPI(json::object(), nullptr));
    EXPECT_FALSE(KorvanaDirectory::fromAPI(json::array(), nullptr));
}

// The image details, share link and error are kept apart from the item: each
// reads back as the value last set, as an independent copy, and clears.
TEST(ItemRecords, RarelyPresentPartsReadAsIndependentCopies)
{
    // The nested "image" and "exif" objects provide the camera make, and the share link comes from
    // the entry in the "rshare" array.
    const auto picture =
        KorvanaFile::fromAPI(patched(apiFileJson, {{"image", {{"exif", {{"Make", "Acme"}}}}},
                                                  {"rshare", json::array({{{"id", "s1"}, {"writable", true}}})}}),
                             KorvanaDirectory::root());
    ASSERT_TRUE(picture);
    ASSERT_TRUE(picture->imageDetails() && picture->shareInfo());
    EXPECT_EQ(picture->imageDetails()->make, "Acme");
    EXPECT_EQ(picture->shareInfo()->identifier, "s1");

    // Works on copies of what the getters return. Until a setter is called, changing them must
    // leave the item as it was.
    auto details = *picture->imageDetails();
    details.make = "Other";
    auto share = *picture->shareInfo();
    share.identifier = "s2";
    EXPECT_EQ(picture->imageDetails()->make, "Acme");
    EXPECT_EQ(picture->shareInfo()->identifier, "s1");
    picture->setImageDetails(details);
    picture->setShareInfo(share);
    // Changed after the setter ran: the item has to keep "Other", which shows that it stored a
    // copy and not a link to this variable.
    details.make = "Third";
    EXPECT_EQ(picture->imageDetails()->make, "Other");
    EXPECT_EQ(picture->shareInfo()->identifier, "s2");

    EXPECT_FALSE(picture->error());
    picture->setError(BusinessError::cancelled());
    EXPECT_EQ(picture->error(), std::optional(BusinessError::cancelled()));
    EXPECT_TRUE(picture->needsToBeRefetched());

    picture->setImageDetails(std::nullopt);
    picture->setShareInfo(std::nullopt);
    // For this unencrypted file the error was the one reason to fetch again, so clearing it also
    // ends that need.
    picture->setError(std::nullopt);
    EXPECT_FALSE(picture->imageDetails() || picture->shareInfo() || picture->error());
    EXPECT_FALSE(picture->needsToBeRefetched());

    // A plain record carries none of them; a directory's share link comes
    // from its record too.
    const auto plain = KorvanaFile::fromAPI(apiFileJson, KorvanaDirectory::root());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->imageDetails() || plain->shareInfo() || plain->error());
    const auto shared = KorvanaDirectory::fromAPI(
        patched(apiDirectoryJson, {{"rshare", json::array({{{"id", "s3"}}})}}), KorvanaDirectory::root());
    // This link has an identifier but no "writable" key, and is still accepted.
    ASSERT_TRUE(shared && shared->shareInfo());
    EXPECT_EQ(shared->shareInfo()->identifier, "s3");
}

TEST(InternalBasicItemFactory, KindsParentsAndOrder)
{
    const auto listed = KorvanaDirectory::make(ItemIdentifier{"L"}, KorvanaDirectory::root(), "Listed",
                                               std::string("/Listed"), 6, KorvanaMetaData::directoryDefault());
    // Four of the eleven records become items. The type must match exactly, so "Dir", a missing
    // type, the number 3 and "folder" are passed over, as are the bare text and the empty object.
    // Record "c" is a file without a MIME type. One bad record does not stop the listing, and the
    // rest keep their order: a, b, d, e.
    const json records = json::array({
        patched(apiFileJson, {{"id", "a"}, {"parent_id", "L"}}),
        patched(apiDirectoryJson, {{"type", "Dir"}}),
        patched(apiDirectoryJson, {{"type", nullptr}}),
        patched(apiDirectoryJson, {{"type", 3}}),
        patched(apiDirectoryJson, {{"type", "folder"}}),
        json("not a record"),
        json::object(),
        patched(apiFileJson, {{"id", "b"}, {"parent_id", "other"}}),
        patched(apiFileJson, {{"id", "c"}, {"mime_type", nullptr}}),
        patched(apiDirectoryJson, {{"id", "d"}, {"parent_id", "other"}}),
        patched(apiFileJson, {{"id", "e"}}),
    });
    const auto result = InternalBasicItemFactory::makeItemsAndCheckForEncryptedChild(records, listed);
    EXPECT_FALSE(result.hasEncryptedChild);
    ASSERT_EQ(result.items.size(), 4U);
    std::vector<std::string> ids;
    for (const auto& item : result.items) {
        ids.push_back(item->identifier().value);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "e"}));
    // "a" names the listed directory and "e" names no parent; both get the listed object itself,
    // not a copy. Index 3 is "e", since the skipped records take no place.
    EXPECT_EQ(result.items[0]->parentDirectory(), listed);
    EXPECT_EQ(result.items[3]->parentDirectory(), listed);
    // Each record with another parent gets a stub of its own.
    EXPECT_EQ(result.items[1]->parentDirectory()->identifier().value, "other");
    EXPECT_EQ(result.items[2]->parentDirectory()->identifier().value, "other");
    EXPECT_NE(result.items[1]->parentDirectory(), result.items[2]->parentDirectory());
    EXPECT_EQ(result.items[2]->itemType(), BasicItemType::directory);

    EXPECT_TRUE(InternalBasicItemFactory::makeItems(json::array(), listed).empty());
    // An object where an array is expected gives an empty listing, just as an empty array does.
    EXPECT_TRUE(InternalBasicItemFactory::makeItems(json::object(), listed).empty());
}

// A directory known only by its path (no identifier) is the parent of what
// it lists and takes the identifier its children name, once; a record naming
// another parent still gets a stub.
TEST(InternalBasicItemFactory, AListedDirectoryKnownByItsPathTakesTheIdentifierItsChildrenName)
{
    const auto byPath = KorvanaDirectory::make(ItemIdentifier{""}, KorvanaDirectory::root(), "Listed",
                                               std::string("/Listed"), 3, KorvanaMetaData::directoryDefault());
    // Holds a reference, not a copy, on purpose of the later check: adopting an identifier must
    // leave the old value in place for whoever still refers to it.
    const ItemIdentifier& madeWith = byPath->identifier();
    EXPECT_EQ(byPath->queryParameters(), json::parse(R"({"path":"/Listed"})"));

    // The first two records name "L", which the directory takes over. After that it has an
    // identifier, and a record naming "other" no longer belongs to it.
    const auto result = InternalBasicItemFactory::makeItemsAndCheckForEncryptedChild(
        json::array({patched(apiFileJson, {{"id", "a"}, {"parent_id", "L"}}),
                     patched(apiDirectoryJson, {{"id", "d"}, {"parent_id", "L"}}),
                     patched(apiFileJson, {{"id", "b"}, {"parent_id", "other"}})}),
        byPath);
    ASSERT_EQ(result.items.size(), 3U);
    EXPECT_EQ(result.items[0]->parentDirectory().get(), byPath.get());
    EXPECT_EQ(result.items[1]->parentDirectory().get(), byPath.get());
    EXPECT_EQ(result.items[2]->parentDirectory()->identifier().value, "other");
    EXPECT_EQ(byPath->identifier().value, "L");
    // Adoption also changes how the directory is addressed: by "pid" from now on, where it was
    // "path" before.
    EXPECT_EQ(byPath->queryParameters(), json::parse(R"({"pid":"L"})"));
    EXPECT_EQ(byPath->debugDescription(), "<KorvanaDirectory: Identifier=L, Name=Listed, Path=/Listed>");
    // A reference taken before stays valid and unchanged.
    EXPECT_EQ(madeWith.value, "");
    // Taken once only, and never from an empty value.
    EXPECT_FALSE(byPath->adoptIdentifier(ItemIdentifier{"M"}));
    EXPECT_EQ(byPath->identifier().value, "L");
    const auto unnamed = KorvanaDirectory::make(ItemIdentifier{""}, nullptr, "u", std::string("/u"), 0,
                                                KorvanaMetaData::directoryDefault());
    // The refusal matters further down too: this directory stays without an identifier and so can
    // still take "P" from a record.
    EXPECT_FALSE(unnamed->adoptIdentifier(ItemIdentifier{""}));
    // The root counts as having an identifier, "-999", so it cannot be renamed by a record.
    EXPECT_FALSE(KorvanaDirectory::root()->adoptIdentifier(ItemIdentifier{"M"}));
    EXPECT_EQ(KorvanaDirectory::root()->identifier().value, "-999");

    // Read on its own, a directory record gives its parent the identifier
    // too; a file record keeps the given parent and ignores "parent_id".
    const auto directory = KorvanaDirectory::fromAPI(patched(apiDirectoryJson, {{"parent_id", "P"}}), unnamed);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->parentDirectory().get(), unnamed.get());
    // Reading the record changed the parent that was passed in, a side effect that callers sharing
    // the directory will see.
    EXPECT_EQ(unnamed->identifier().value, "P");
    const auto other = KorvanaDirectory::make(ItemIdentifier{""}, nullptr, "o", std::string("/o"), 0,
                                              KorvanaMetaData::directoryDefault());
    const auto file = KorvanaFile::fromAPI(patched(apiFileJson, {{"parent_id", "Q"}}), other);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parentDirectory().get(), other.get());
    // Reading a single file has no such effect. A file's parent gets its identifier when the
    // factory reads a listing.
    EXPECT_TRUE(other->identifier().isEmpty());
}

TEST(DirectoryItemSibling, ReadingSkippingAndLookup)
{
    const json records = json::parse(R"([
        {"id":"1","name":"a%20b"},
        {"id":2,"name":"number id"},
        {"id":"3"},
        {"id":"4","name":"bad%zz"},
        "not a record",
        {},
        {"id":"5","name":"B%E4r"},
        {"id":"6","name":"a b"}
    ])");
    // Three of the eight entries remain: "1", "5" and "6". A sibling needs a textual identifier
    // and a name that decodes; entries lacking either are left out and do not fail the rest.
    const auto siblings = DirectoryItemSibling::siblings(records);
    ASSERT_EQ(siblings.size(), 3U);
    EXPECT_EQ(siblings[0], (DirectoryItemSibling{ItemIdentifier{"1"}, "a b"}));
    EXPECT_EQ(siblings[1], (DirectoryItemSibling{ItemIdentifier{"5"}, "B\xC3\xA4r"}));
    // The result points into the given vector, so it is valid as long as that vector lives
    // unchanged. "a%20b" and "a b" both decode to the same name, and the earlier entry wins.
    EXPECT_EQ(itemWithName(siblings, "a b"), &siblings[0]) << "the first of two equal names";
    // Names are compared exactly, including upper and lower case.
    EXPECT_EQ(itemWithName(siblings, "A B"), nullptr);
    EXPECT_EQ(itemWithName({}, "a b"), nullptr);
    EXPECT_EQ(siblings[0].queryParameters(), json::parse(R"({"pid":"1"})"));
    // A default JSON value is null, not an array, and gives no siblings.
    EXPECT_TRUE(DirectoryItemSibling::siblings(json()).empty());
}

// ----------------------------------------------------------- listing info

TEST(DirectoryInfo, CacheItemCountAndOutdatedOrder)
{
    const auto hashes = ItemHashContainer{"m", std::nullopt, "c", "n"};
    auto withHashes = KorvanaMetaData::directoryDefault();
    withHashes.itemHashContainer = hashes;
    auto otherHashes = withHashes;
    // Just the content hash differs from the first set, so one changed hash has to be enough to
    // make a listing outdated.
    otherHashes.itemHashContainer->contentHash = "c2";

    // Identifier, name and path are the same on each call, so two directories made here differ in
    // metadata and member count alone.
    const auto directory = [](KorvanaMetaData metaData, std::int64_t count) {
        return KorvanaDirectory::make(ItemIdentifier{"D"}, nullptr, "D", std::string("/D"), count, metaData);
    };
    const auto children = InternalBasicItemFactory::makeItems(
        json::array({patched(apiDirectoryJson, {{"id", "1"}}), patched(apiDirectoryJson, {{"id", "2"}}),
                     patched(apiFileJson, {{"id", "3"}})}),
        directory(KorvanaMetaData::directoryDefault(), 3));
    ASSERT_EQ(children.size(), 3U);

    struct Case {
        const char* what;
        KorvanaMetaData cached;
        KorvanaMetaData reference;
        std::int64_t referenceCount;
        bool itemNeedsRefetch;
        bool outdated;
    };
    const auto none = KorvanaMetaData::directoryDefault();
    // Hashes are compared as optional values: having them on one side counts as a change, while
    // none on both sides counts as equal. The member count is compared as well, 3 against 4, which
    // catches a change when no hashes exist. An item that needs fetching makes the listing
    // outdated even if the directory itself is unchanged.
    const std::vector<Case> cases = {
        {"nothing changed", none, none, 3, false, false},
        {"same hashes", withHashes, withHashes, 3, false, false},
        {"hashes differ, counts agree", withHashes, otherHashes, 3, false, true},
        {"only the reference has hashes", none, withHashes, 3, false, true},
        {"only the cache has hashes", withHashes, none, 3, false, true},
        {"count differs", none, none, 4, false, true},
        {"an item must be fetched again", none, none, 3, true, true},
    };
    for (const auto& c : cases) {
        // The listing shares the child objects, so this changes what info sees. The error is set
        // or cleared in each round, because the children outlive the round and would carry it into
        // the next case.
        children[2]->setError(c.itemNeedsRefetch ? std::optional(BusinessError::cancelled()) : std::nullopt);
        const DirectoryInfo info{children, std::nullopt, directory(c.cached, 3)};
        EXPECT_EQ(info.cacheItemCount(), 3);
        EXPECT_EQ(info.isOutdated(*directory(c.reference, c.referenceCount)), c.outdated) << c.what;
    }
    // The last case leaves its error on the shared child; the comparisons below should start
    // without it.
    children[2]->setError(std::nullopt);

    // No items and a count of 0 on both sides agree, so an empty listing is up to date, not
    // treated as unknown.
    const DirectoryInfo empty{{}, std::nullopt, directory(none, 0)};
    EXPECT_EQ(empty.cacheItemCount(), 0);
    EXPECT_FALSE(empty.isOutdated(*directory(none, 0)));

    // Listings compare by directory and items, not by the encrypted-child note.
    const DirectoryInfo a{children, true, directory(none, 3)};
    const DirectoryInfo b{children, false, directory(none, 3)};
    EXPECT_EQ(a, b);
    // The directory and its count of 3 match those of the full listing, so the missing third item
    // alone makes the two unequal.
    const DirectoryInfo fewer{{children[0], children[1]}, true, directory(none, 3)};
    EXPECT_NE(a, fewer);
}

} // namespace
} // namespace korvana::business
