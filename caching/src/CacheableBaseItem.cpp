/*
 * Lets one value hold either a directory record or a file record, so callers can read the
 * properties both share without asking which kind they have. A constructor moves the record into
 * the variant, and the alternative chosen there decides what the accessors answer. The shared
 * getters go through common() to the held record, while itemType(), directory() and file() look at
 * the alternative itself.
 */
#include <KorvanaCaching/CacheableBaseItem.h>

#include <utility>

namespace korvana::caching {

namespace {

// Both records answer the fourteen common properties under the same names, so
// one generic accessor serves either.
template <class Getter>
decltype(auto) common(const CacheableBaseItem::Record& record, Getter getter) noexcept
{
    // decltype(auto) keeps a getter's reference a reference; with plain auto the value would be
    // copied and the public accessors would return references to a dead temporary. The getter is
    // compiled for both alternatives, so a property missing from one record is a compile error.
    return std::visit([&](const auto& held) -> decltype(auto) { return getter(held); }, record);
}

} // namespace

CacheableBaseItem::CacheableBaseItem(CacheableDirectory directory)
    : record_(std::move(directory))
{
}

CacheableBaseItem::CacheableBaseItem(CacheableFile file)
    : record_(std::move(file))
{
}

const std::string& CacheableBaseItem::identifier() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.identifier(); });
}

const std::optional<std::string>& CacheableBaseItem::parentIdentifier() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.parentIdentifier(); });
}

const std::optional<std::string>& CacheableBaseItem::metaHash() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.metaHash(); });
}

const std::optional<std::string>& CacheableBaseItem::contentHash() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.contentHash(); });
}

const std::optional<std::string>& CacheableBaseItem::nameHash() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.nameHash(); });
}

const std::string& CacheableBaseItem::plainName() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.plainName(); });
}

const std::optional<Data>& CacheableBaseItem::overflowData() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.overflowData(); });
}

Date CacheableBaseItem::modificationDate() const noexcept
{
    // Without a reference return type the lambda yields a copy, which suits a date, a number or a
    // flag.
    return common(record_, [](const auto& r) { return r.modificationDate(); });
}

const std::string& CacheableBaseItem::name() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.name(); });
}

const std::string& CacheableBaseItem::path() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.path(); });
}

std::int64_t CacheableBaseItem::permissions() const noexcept
{
    return common(record_, [](const auto& r) { return r.permissions(); });
}

const std::optional<CacheableShareDetails>& CacheableBaseItem::shareDetails() const noexcept
{
    return common(record_, [](const auto& r) -> const auto& { return r.shareDetails(); });
}

std::int64_t CacheableBaseItem::size() const noexcept
{
    return common(record_, [](const auto& r) { return r.size(); });
}

bool CacheableBaseItem::isEncrypted() const noexcept
{
    return common(record_, [](const auto& r) { return r.isEncrypted(); });
}

ItemType CacheableBaseItem::itemType() const noexcept
{
    // The kind is derived from the held alternative, so it cannot disagree with the record.
    // Anything but a directory counts as a file.
    return std::holds_alternative<CacheableDirectory>(record_) ? ItemType::directory : ItemType::file;
}

const CacheableDirectory* CacheableBaseItem::directory() const noexcept
{
    // Null when a file is held. The pointer refers into this item and must not outlive it.
    return std::get_if<CacheableDirectory>(&record_);
}

const CacheableFile* CacheableBaseItem::file() const noexcept
{
    return std::get_if<CacheableFile>(&record_);
}

} // namespace korvana::caching
