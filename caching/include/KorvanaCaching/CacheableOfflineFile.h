/*
 * A plain value of nine fields describing one file, filled by a single constructor and then read
 * through accessors. Equality takes in all the fields, so it tells whether two records match in
 * full, not whether they mean the same file: the same identifier with a new contentHash compares
 * unequal.
 */
#pragma once

#include <KorvanaCaching/CachingTypes.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::caching {

/// A file kept available offline. Unlike the item records it requires all
/// three hashes. Comparable for equality; it is not hashable.
class CacheableOfflineFile {
public:
    // The three hashes stand side by side with one type, so a swapped pair compiles unnoticed;
    // keep the order meta, content, name. A caller starting from a CacheableFile must first unwrap
    // its optional hashes.
    CacheableOfflineFile(std::string identifier,
                         std::optional<std::string> parentIdentifier,
                         std::string metaHash,
                         std::string contentHash,
                         std::string nameHash,
                         Date modificationDate,
                         std::string name,
                         std::int64_t size,
                         std::string mimeType);

    const std::string& identifier() const noexcept { return identifier_; }
    // The one field that may be absent.
    const std::optional<std::string>& parentIdentifier() const noexcept { return parentIdentifier_; }
    const std::string& metaHash() const noexcept { return metaHash_; }
    const std::string& contentHash() const noexcept { return contentHash_; }
    const std::string& nameHash() const noexcept { return nameHash_; }
    Date modificationDate() const noexcept { return modificationDate_; }
    const std::string& name() const noexcept { return name_; }
    std::int64_t size() const noexcept { return size_; }
    const std::string& mimeType() const noexcept { return mimeType_; }

    /// Equal when every field is equal.
    bool operator==(const CacheableOfflineFile&) const = default;

private:
    std::string identifier_;
    std::optional<std::string> parentIdentifier_;
    std::string metaHash_;
    std::string contentHash_;
    std::string nameHash_;
    Date modificationDate_;
    std::string name_;
    std::int64_t size_;
    std::string mimeType_;
};

} // namespace korvana::caching
