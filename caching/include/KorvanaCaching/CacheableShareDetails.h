#pragma once

#include <KorvanaCaching/CachingTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvana::caching {

/// The share-link details of a cached item. An immutable value: made once
/// with every field, read through accessors of the same names.
class CacheableShareDetails {
public:
    CacheableShareDetails(std::string identifier,
                          Date validUntilDate,
                          std::int64_t maxDownloads,
                          std::int64_t remainingDownloads,
                          std::int64_t performedDownloads,
                          bool isPasswordProtected,
                          std::int64_t status,
                          std::int64_t ttl,
                          bool isWriteable,
                          std::string path);

    /// Identifier of the share link.
    const std::string& identifier() const noexcept { return identifier_; }
    /// End of the link's validity.
    Date validUntilDate() const noexcept { return validUntilDate_; }
    std::int64_t maxDownloads() const noexcept { return maxDownloads_; }
    std::int64_t remainingDownloads() const noexcept { return remainingDownloads_; }
    std::int64_t performedDownloads() const noexcept { return performedDownloads_; }
    bool isPasswordProtected() const noexcept { return isPasswordProtected_; }
    /// The link's status code as the business share model holds it.
    std::int64_t status() const noexcept { return status_; }
    /// The link's time to live as the business share model holds it.
    std::int64_t ttl() const noexcept { return ttl_; }
    bool isWriteable() const noexcept { return isWriteable_; }
    /// Path of the shared item.
    const std::string& path() const noexcept { return path_; }

    /// Equal when every field is equal.
    bool operator==(const CacheableShareDetails&) const = default;

    /// A hash of every field in declaration order; equal values hash equally.
    std::size_t hashValue() const noexcept;

private:
    std::string identifier_;
    Date validUntilDate_;
    std::int64_t maxDownloads_;
    std::int64_t remainingDownloads_;
    std::int64_t performedDownloads_;
    bool isPasswordProtected_;
    std::int64_t status_;
    std::int64_t ttl_;
    bool isWriteable_;
    std::string path_;
};

} // namespace korvana::caching

template <>
struct std::hash<korvana::caching::CacheableShareDetails> {
    std::size_t operator()(const korvana::caching::CacheableShareDetails& value) const noexcept
    {
        return value.hashValue();
    }
};
