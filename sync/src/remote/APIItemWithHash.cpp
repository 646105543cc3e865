/*
 * Holds one server item together with its hashes, built either from separate values or from a
 * SyncAPIItemWithHash, and renders it as text for logs. Both ways of building end in the same
 * member-wise constructor, so the path is stored by the same slash rule whichever way the item was
 * made.
 */
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <KorvanaCommon/ObjectDescriptor.h>

namespace korvana::sync {

namespace {

// Removes at most one slash: "/a/b" becomes "a/b", "//a" becomes "/a" and "/" becomes empty. An
// empty path or one without a leading slash comes back unchanged.
std::string withoutOneLeadingSlash(std::string path)
{
    if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    return path;
}

} // namespace

APIItemWithHash::APIItemWithHash(std::string remoteIdentifier, std::optional<std::string> parentRemoteIdentifier,
                                 std::string name, ItemType type, std::string path, std::optional<std::int64_t> size,
                                 common::Date modificationTime, std::string nameHash, std::string topLevelContentHash,
                                 std::string metaHash, std::optional<std::string> metaOnlyHash, bool writable,
                                 bool readable, bool teamfolder)
    : remoteIdentifier_(std::move(remoteIdentifier))
    , parentRemoteIdentifier_(std::move(parentRemoteIdentifier))
    , name_(std::move(name))
    , type_(type)
    , path_(withoutOneLeadingSlash(std::move(path)))
    , size_(size)
    , modificationTime_(modificationTime)
    , nameHash_(std::move(nameHash))
    , topLevelContentHash_(std::move(topLevelContentHash))
    , metaHash_(std::move(metaHash))
    , metaOnlyHash_(std::move(metaOnlyHash))
    , writable_(writable)
    , readable_(readable)
    , teamfolder_(teamfolder)
{
}

// Delegates instead of copying members, so a path that arrives with a leading slash is shortened
// here as well.
APIItemWithHash::APIItemWithHash(const SyncAPIItemWithHash& item)
    : APIItemWithHash(item.remoteIdentifier(), item.parentRemoteIdentifier(), item.name(), item.type(), item.path(),
                      item.size(), item.modificationTime(), item.nameHash(), item.topLevelContentHash(),
                      item.metaHash(), item.metaOnlyHash(), item.writable(), item.readable(), item.teamfolder())
{
}

// Absent optional values are written as "nil". A size of zero is present and prints as "0", so an
// empty file can be told from an item without a size.
std::string APIItemWithHash::description() const
{
    return common::ObjectDescriptor::describe(
        "APIItemWithHash", {{"remoteIdentifier", remoteIdentifier_},
                            {"parentRemoteIdentifier", parentRemoteIdentifier_.value_or("nil")},
                            {"name", name_},
                            {"type", std::string(toString(type_))},
                            {"path", path_},
                            {"size", size_ ? std::to_string(*size_) : std::string("nil")},
                            {"nameHash", nameHash_},
                            {"topLevelContentHash", topLevelContentHash_},
                            {"metaHash", metaHash_},
                            {"metaOnlyHash", metaOnlyHash_.value_or("nil")},
                            {"writable", writable_},
                            {"readable", readable_},
                            {"teamfolder", teamfolder_}});
}

} // namespace korvana::sync
