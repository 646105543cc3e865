/*
 * Carries one server item's fields and hashes by value behind the SyncAPIItemWithHash interface,
 * the type from which RemoteItem and the remote containers take their updates. Values come in
 * through a constructor and the accessors only read them, so a changed listing needs a new object.
 */
#pragma once

#include <KorvanaSync/remote/SyncAPIItem.h>

namespace korvana::sync {

/// The engine's snapshot of one server item as last listed (a row of
/// "api_item"). Immutable; may cross threads.
class APIItemWithHash final : public SyncAPIItemWithHash {
public:
    static constexpr const char* tableName = "api_item";

    /// Memberwise. A path beginning with "/" is kept without exactly that one character.
    APIItemWithHash(std::string remoteIdentifier, std::optional<std::string> parentRemoteIdentifier, std::string name,
                    ItemType type, std::string path, std::optional<std::int64_t> size,
                    common::Date modificationTime, std::string nameHash, std::string topLevelContentHash,
                    std::string metaHash, std::optional<std::string> metaOnlyHash, bool writable, bool readable,
                    bool teamfolder);
    /// A copy of any server item with hashes.
    explicit APIItemWithHash(const SyncAPIItemWithHash& item);

    // The accessors returning a reference point into this object: copy the value if it must
    // outlive the snapshot.
    const std::string& remoteIdentifier() const override { return remoteIdentifier_; }
    const std::optional<std::string>& parentRemoteIdentifier() const override { return parentRemoteIdentifier_; }
    const std::string& name() const override { return name_; }
    ItemType type() const override { return type_; }
    const std::string& path() const override { return path_; }
    // Empty when no size is known; RemoteFileContainer::make fails for a file without one.
    std::optional<std::int64_t> size() const override { return size_; }
    common::Date modificationTime() const override { return modificationTime_; }
    bool writable() const override { return writable_; }
    bool readable() const override { return readable_; }
    bool teamfolder() const override { return teamfolder_; }
    const std::string& nameHash() const override { return nameHash_; }
    const std::string& topLevelContentHash() const override { return topLevelContentHash_; }
    const std::string& metaHash() const override { return metaHash_; }
    // Unlike the other three hashes this one may be absent, so test it before reading.
    const std::optional<std::string>& metaOnlyHash() const override { return metaOnlyHash_; }
    std::string description() const override;

private:
    std::string remoteIdentifier_;
    std::optional<std::string> parentRemoteIdentifier_;
    std::string name_;
    ItemType type_;
    // Held without one leading slash: "/a/b" becomes "a/b" and "//a" becomes "/a".
    std::string path_;
    std::optional<std::int64_t> size_;
    // RemoteItem cuts times to whole seconds, so 10.7 s here would be 10 s there.
    common::Date modificationTime_;
    std::string nameHash_;
    std::string topLevelContentHash_;
    std::string metaHash_;
    std::optional<std::string> metaOnlyHash_;
    // The flags have no default value, so a constructor that skips one leaves it indeterminate.
    bool writable_;
    bool readable_;
    bool teamfolder_;
};

} // namespace korvana::sync
