#include <KorvanaAppTexts/LocalizationController.h>

#include <algorithm>
#include <array>

namespace korvana::app {

namespace {

constexpr TextEntry textEntries[] = {
#define KV_TEXT(accessor, key, english) TextEntry{#accessor, key, english},
#include <KorvanaAppTexts/LocalizationKeys.def>
};

} // namespace

std::shared_ptr<const StringTable> StringTable::builtIn()
{
    static const auto table = [] {
        Entries entries;
        for (const TextEntry& entry : textEntries) {
            entries.emplace(entry.key, entry.englishText);
        }
        return std::make_shared<const StringTable>(std::move(entries));
    }();
    return table;
}

std::optional<std::string_view> StringTable::find(std::string_view key) const
{
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second);
}

StringTable StringTable::withOverrides(const Entries& overrides) const
{
    Entries merged = entries_;
    for (const auto& [key, text] : overrides) {
        merged.insert_or_assign(key, text);
    }
    return StringTable(std::move(merged));
}

LocalizationController::LocalizationController() : table_(StringTable::builtIn()) {}

LocalizationController::LocalizationController(std::shared_ptr<const StringTable> table)
    : table_(table ? std::move(table) : std::make_shared<const StringTable>(StringTable::Entries{}))
{
}

std::string LocalizationController::text(std::string_view key) const
{
    const auto found = table_->find(key);
    return std::string(found ? *found : key);
}

std::optional<std::string> LocalizationController::textForAccessor(std::string_view accessor) const
{
    if (accessor == "auOKButton") {
        return auOKButton();
    }
    if (accessor == "obQzNoLongerAuthorizedURL" || accessor == "erAPIQzNotAuthorizedDescription") {
        return std::string();
    }
    const auto found = std::ranges::find(textEntries, accessor, &TextEntry::accessor);
    if (found == std::end(textEntries)) {
        return std::nullopt;
    }
    return text(found->key);
}

std::span<const TextEntry> LocalizationController::entries()
{
    return textEntries;
}

#define KV_TEXT(accessor, key, english) \
    std::string LocalizationController::accessor() const { return text(key); }
#include <KorvanaAppTexts/LocalizationKeys.def>

std::string LocalizationController::auOKButton() const
{
    return auButtonOK();
}

std::string LocalizationController::obQzNoLongerAuthorizedURL() const
{
    return {};
}

std::string LocalizationController::erAPIQzNotAuthorizedDescription() const
{
    return {};
}

} // namespace korvana::app
