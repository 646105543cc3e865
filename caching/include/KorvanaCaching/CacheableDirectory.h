#pragma once

#include <KorvanaCaching/CacheableShareDetails.h>
#include <KorvanaCaching/RareValue.h>
#include <KorvanaCaching/CachingTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvana::caching {

/// The cache record of a directory: the fourteen properties every cached
/// item has (see CacheableBaseItem), then the directory's own three. An
/// immutable value made once with every field.
class CacheableDirectory {
public:
    CacheableDirectory(std::string identifier,
                       std::optional<std::string> parentIdentifier,
                       std::optional<std::string> metaHash,
                       std::optional<std::string> contentHash,
                       std::optional<std::string> nameHash,
                       std::string plainName,
                       std::optional<Data> overflowData,
                       Date modificationDate,
                       std::string name,
                       std::string path,
                       std::int64_t permissions,
                       std::optional<CacheableShareDetails> shareDetails,
                       std::int64_t size,
                       bool isEncrypted,
                       std::optional<Data> metaDataEncryptionKey,
                       std::optional<std::string> metaOnlyHash,
                       std::int64_t itemCount);

    /// The directory's identifier in the cloud storage; the key the cache
    /// knows it by.
    const std::string& identifier() const noexcept { return identifier_; }
    /// Identifier of the directory holding it; absent where it has no parent.
    const std::optional<std::string>& parentIdentifier() const noexcept { return parentIdentifier_; }
    const std::optional<std::string>& metaHash() const noexcept { return metaHash_; }
    const std::optional<std::string>& contentHash() const noexcept { return contentHash_; }
    const std::optional<std::string>& nameHash() const noexcept { return nameHash_; }
    /// The name shown to the user (decrypted for an encrypted directory).
    const std::string& plainName() const noexcept { return plainName_; }
    /// Overflow of an encrypted name that does not fit into the stored name.
    const std::optional<Data>& overflowData() const noexcept { return overflowData_; }
    Date modificationDate() const noexcept { return modificationDate_; }
    /// The name as stored in the cloud storage.
    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }
    std::int64_t permissions() const noexcept { return permissions_; }
    /// Share-link details; absent when the directory is not shared.
    const std::optional<CacheableShareDetails>& shareDetails() const noexcept { return shareDetails_.get(); }
    std::int64_t size() const noexcept { return size_; }
    bool isEncrypted() const noexcept { return isEncrypted_; }
    /// The exported key of an encrypted directory; absent for a plain one.
    const std::optional<Data>& metaDataEncryptionKey() const noexcept { return metaDataEncryptionKey_; }
    const std::optional<std::string>& metaOnlyHash() const noexcept { return metaOnlyHash_; }
    /// Number of items in the directory.
    std::int64_t itemCount() const noexcept { return itemCount_; }

    /// Equal when every field is equal, the share details by their own
    /// equality.
    bool operator==(const CacheableDirectory&) const = default;

    /// A hash of every field in declaration order; equal values hash equally.
    std::size_t hashValue() const noexcept;

private:
    std::string identifier_;
    std::optional<std::string> parentIdentifier_;
    std::optional<std::string> metaHash_;
    std::optional<std::string> contentHash_;
    std::optional<std::string> nameHash_;
    std::string plainName_;
    std::optional<Data> overflowData_;
    Date modificationDate_;
    std::string name_;
    std::string path_;
    std::int64_t permissions_;
    RareValue<CacheableShareDetails> shareDetails_;
    std::int64_t size_;
    bool isEncrypted_;
    std::optional<Data> metaDataEncryptionKey_;
    std::optional<std::string> metaOnlyHash_;
    std::int64_t itemCount_;
};

} // namespace korvana::caching

template <>
struct std::hash<korvana::caching::CacheableDirectory> {
    std::size_t operator()(const korvana::caching::CacheableDirectory& value) const noexcept
    {
        return value.hashValue();
    }
};
