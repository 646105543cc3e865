#pragma once

#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableShareDetails.h>
#include <KorvanaCaching/CachingTypes.h>
#include <KorvanaCaching/ItemType.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace korvana::caching {

/// A cached file or directory, as listings, item queries and previews hand
/// them around. It holds either a CacheableDirectory or a CacheableFile by
/// value and answers the fourteen properties both have with the held record's
/// fields. directory() and file() give the record itself.
class CacheableBaseItem {
public:
    using Record = std::variant<CacheableDirectory, CacheableFile>;

    // Implicit on purpose: a directory or a file is a cached item wherever a
    // list of items is expected.
    CacheableBaseItem(CacheableDirectory directory);
    CacheableBaseItem(CacheableFile file);

    const std::string& identifier() const noexcept;
    const std::optional<std::string>& parentIdentifier() const noexcept;
    const std::optional<std::string>& metaHash() const noexcept;
    const std::optional<std::string>& contentHash() const noexcept;
    const std::optional<std::string>& nameHash() const noexcept;
    const std::string& plainName() const noexcept;
    const std::optional<Data>& overflowData() const noexcept;
    Date modificationDate() const noexcept;
    const std::string& name() const noexcept;
    const std::string& path() const noexcept;
    std::int64_t permissions() const noexcept;
    const std::optional<CacheableShareDetails>& shareDetails() const noexcept;
    std::int64_t size() const noexcept;
    bool isEncrypted() const noexcept;

    /// `directory` or `file`, by the record held.
    ItemType itemType() const noexcept;
    /// The directory record, or null when a file is held.
    const CacheableDirectory* directory() const noexcept;
    /// The file record, or null when a directory is held.
    const CacheableFile* file() const noexcept;
    /// The held record.
    const Record& record() const noexcept { return record_; }

private:
    Record record_;
};

} // namespace korvana::caching
