#pragma once

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/OrderOption.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvana::caching {

/// The first items of a directory, kept for a preview. The stored hashes are
/// the directory's when the preview was made; the business layer compares
/// them with the directory's current ones to decide whether the preview still
/// holds. Neither comparable nor hashable.
class CacheableDirectoryPreview {
public:
    CacheableDirectoryPreview(std::string identifier,
                              OrderOption orderOption,
                              std::string contentHash,
                              std::optional<std::string> metaHash,
                              std::int64_t size,
                              std::int64_t totalItemCount,
                              std::vector<CacheableBaseItem> previewItems);

    /// The directory's identifier.
    const std::string& identifier() const noexcept { return identifier_; }
    /// The order in which previewItems() are listed.
    OrderOption orderOption() const noexcept { return orderOption_; }
    const std::string& contentHash() const noexcept { return contentHash_; }
    const std::optional<std::string>& metaHash() const noexcept { return metaHash_; }
    /// The number of items the preview was asked for.
    std::int64_t size() const noexcept { return size_; }
    /// Number of items in the whole directory.
    std::int64_t totalItemCount() const noexcept { return totalItemCount_; }
    /// Directories and files, mixed, in the order orderOption().
    const std::vector<CacheableBaseItem>& previewItems() const noexcept { return previewItems_; }

private:
    std::string identifier_;
    OrderOption orderOption_;
    std::string contentHash_;
    std::optional<std::string> metaHash_;
    std::int64_t size_;
    std::int64_t totalItemCount_;
    std::vector<CacheableBaseItem> previewItems_;
};

} // namespace korvana::caching
