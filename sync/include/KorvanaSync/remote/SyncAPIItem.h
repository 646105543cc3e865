#pragma once

#include <KorvanaSync/core/ItemType.h>

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::sync {

/// What the server does when the target name already exists. The raw values
/// are the integers the behaviour is encoded as.
enum class SyncItemExistBehavior { error = 0, rename = 1, override = 2 };

/// The raw integer of a behaviour.
constexpr int rawValue(SyncItemExistBehavior behavior) noexcept
{
    return static_cast<int>(behavior);
}

/// The behaviour of a raw integer; none for anything but 0, 1 and 2.
constexpr std::optional<SyncItemExistBehavior> syncItemExistBehavior(std::int64_t rawValue) noexcept
{
    switch (rawValue) {
    case 0: return SyncItemExistBehavior::error;
    case 1: return SyncItemExistBehavior::rename;
    case 2: return SyncItemExistBehavior::override;
    default: return std::nullopt;
    }
}

/// How an item is named in a lookup: by the server's identifier, or by its
/// path below the sync root with a leading "/" ("/" for the root).
struct SyncAPIItemIdentifier {
    enum class Kind { pid, path };
    Kind kind;
    std::string value;

    static SyncAPIItemIdentifier pid(std::string identifier) { return {Kind::pid, std::move(identifier)}; }
    static SyncAPIItemIdentifier path(std::string rootRelativePath) { return {Kind::path, std::move(rootRelativePath)}; }

    friend bool operator==(const SyncAPIItemIdentifier&, const SyncAPIItemIdentifier&) = default;
};

/// A server item as the host's communicator returns it.
class SyncAPIItem {
public:
    virtual ~SyncAPIItem() = default;

    virtual const std::string& remoteIdentifier() const = 0;
    virtual const std::optional<std::string>& parentRemoteIdentifier() const = 0;
    virtual const std::string& name() const = 0;
    virtual ItemType type() const = 0;
    virtual const std::string& path() const = 0;
    virtual std::optional<std::int64_t> size() const = 0;
    virtual common::Date modificationTime() const = 0;
    virtual bool writable() const = 0;
    virtual bool readable() const = 0;
    virtual bool teamfolder() const = 0;

protected:
    SyncAPIItem() = default;
    SyncAPIItem(const SyncAPIItem&) = default;
    SyncAPIItem& operator=(const SyncAPIItem&) = default;
};

/// A server item together with the server's hashes.
class SyncAPIItemWithHash : public SyncAPIItem {
public:
    virtual const std::string& nameHash() const = 0;
    virtual const std::string& topLevelContentHash() const = 0;
    virtual const std::string& metaHash() const = 0;
    virtual const std::optional<std::string>& metaOnlyHash() const = 0;
    /// A readable text of the item, used in failure texts.
    virtual std::string description() const = 0;
};

} // namespace korvana::sync
