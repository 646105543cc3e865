/*
 * Holds one sync error together with the item it concerns, the category it arose in and the time
 * it was recorded. Readers go through an abstract, getter-only interface, while the concrete
 * record adds the equality and hash that let it serve as a key in unordered containers. Both leave
 * out the date, so inserting a repeat of a stored error into an unordered set keeps the earlier
 * record and its date.
 */
#pragma once

#include <KorvanaSync/core/SyncError.h>

#include <KorvanaCommon/Date.h>

#include <array>
#include <optional>
#include <string>

namespace korvana::sync {

/// Where a user-facing error arose.
enum class SyncErrorCategory { loop, upload, download };
// Kept in step by hand: a new category compiles without being listed here, and listing a fourth
// one also needs the size raised.
inline constexpr std::array<SyncErrorCategory, 3> allSyncErrorCategories{
    SyncErrorCategory::loop, SyncErrorCategory::upload, SyncErrorCategory::download};

/// How the application reads a recorded error.
class SyncErrorInfo {
public:
    virtual ~SyncErrorInfo() = default;
    virtual common::Date date() const = 0;
    // The getters returning references expose the record's own members, so a result must not
    // outlive the record.
    virtual const std::optional<std::string>& rootRelativePath() const = 0;
    virtual const std::optional<std::string>& localIdentifierString() const = 0;
    virtual const SyncError& syncError() const = 0;
    virtual SyncErrorCategory syncErrorCategory() const = 0;

protected:
    // Protected copying keeps a record from being sliced through the interface; the concrete class
    // can still be copied.
    SyncErrorInfo() = default;
    SyncErrorInfo(const SyncErrorInfo&) = default;
    SyncErrorInfo& operator=(const SyncErrorInfo&) = default;
};

/// One recorded error of one item. Equality ignores the date: the same error
/// of the same item in the same category is one record, whenever seen.
class SyncErrorContainer final : public SyncErrorInfo {
public:
    /// Dated now; a path without a leading "/" gets one ("" becomes "/").
    SyncErrorContainer(SyncError error, std::optional<std::string> rootRelativePath,
                       std::optional<std::string> localIdentifierString, SyncErrorCategory category);

    common::Date date() const override { return date_; }
    const std::optional<std::string>& rootRelativePath() const override { return rootRelativePath_; }
    const std::optional<std::string>& localIdentifierString() const override { return localIdentifierString_; }
    const SyncError& syncError() const override { return syncError_; }
    SyncErrorCategory syncErrorCategory() const override { return category_; }

    friend bool operator==(const SyncErrorContainer& lhs, const SyncErrorContainer& rhs)
    {
        // An absent path differs from "/", and one failure seen under both upload and download
        // makes two records.
        return lhs.rootRelativePath_ == rhs.rootRelativePath_ && lhs.syncError_ == rhs.syncError_ &&
               lhs.localIdentifierString_ == rhs.localIdentifierString_ && lhs.category_ == rhs.category_;
    }

private:
    common::Date date_;
    std::optional<std::string> rootRelativePath_;
    std::optional<std::string> localIdentifierString_;
    SyncError syncError_;
    SyncErrorCategory category_;
};

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::SyncErrorContainer> {
    std::size_t operator()(const korvana::sync::SyncErrorContainer& container) const noexcept
    {
        // Any field hashed here must also be compared by operator==, otherwise equal records could
        // land in different buckets.
        std::size_t value = std::hash<korvana::sync::SyncError>{}(container.syncError());
        value = value * 31 + std::hash<std::optional<std::string>>{}(container.rootRelativePath());
        value = value * 31 + std::hash<std::optional<std::string>>{}(container.localIdentifierString());
        // The category goes in by its enumerator value, so records differing only in upload (1)
        // and download (2) get adjacent hashes.
        return value * 31 + static_cast<std::size_t>(container.syncErrorCategory());
    }
};
