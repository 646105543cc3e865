#pragma once

#include <KorvanaCaching/CacheableImageDetails.h>
#include <KorvanaCaching/CacheableShareDetails.h>
#include <KorvanaCaching/RareValue.h>
#include <KorvanaCaching/CachingTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvana::caching {

/// The cache record of a file: the fourteen properties every cached item has
/// (see CacheableBaseItem), then the file's own four. An immutable value made
/// once with every field.
class CacheableFile {
public:
    CacheableFile(std::string identifier,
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
                  std::string mimeType,
                  std::optional<Data> contentEncryptionKey,
                  std::optional<CacheableImageDetails> imageDetails,
                  std::int64_t flags);

    /// The file's identifier in the cloud storage; the key the cache knows it
    /// by.
    const std::string& identifier() const noexcept { return identifier_; }
    /// Identifier of the directory holding it; absent where it has no parent.
    const std::optional<std::string>& parentIdentifier() const noexcept { return parentIdentifier_; }
    const std::optional<std::string>& metaHash() const noexcept { return metaHash_; }
    const std::optional<std::string>& contentHash() const noexcept { return contentHash_; }
    const std::optional<std::string>& nameHash() const noexcept { return nameHash_; }
    /// The name shown to the user (decrypted for an encrypted file).
    const std::string& plainName() const noexcept { return plainName_; }
    /// Overflow of an encrypted name that does not fit into the stored name.
    const std::optional<Data>& overflowData() const noexcept { return overflowData_; }
    Date modificationDate() const noexcept { return modificationDate_; }
    /// The name as stored in the cloud storage.
    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }
    std::int64_t permissions() const noexcept { return permissions_; }
    /// Share-link details; absent when the file is not shared.
    const std::optional<CacheableShareDetails>& shareDetails() const noexcept { return shareDetails_.get(); }
    std::int64_t size() const noexcept { return size_; }
    bool isEncrypted() const noexcept { return isEncrypted_; }
    const std::string& mimeType() const noexcept { return mimeType_; }
    /// The key data of an encrypted file; absent for a plain one.
    const std::optional<Data>& contentEncryptionKey() const noexcept { return contentEncryptionKey_; }
    /// Image metadata, present only for images that have any.
    const std::optional<CacheableImageDetails>& imageDetails() const noexcept { return imageDetails_.get(); }
    std::int64_t flags() const noexcept { return flags_; }

    /// Equal when every field is equal, the share and image details by their
    /// own equality.
    bool operator==(const CacheableFile&) const = default;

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
    std::string mimeType_;
    std::optional<Data> contentEncryptionKey_;
    RareValue<CacheableImageDetails> imageDetails_;
    std::int64_t flags_;
};

} // namespace korvana::caching

template <>
struct std::hash<korvana::caching::CacheableFile> {
    std::size_t operator()(const korvana::caching::CacheableFile& value) const noexcept
    {
        return value.hashValue();
    }
};
