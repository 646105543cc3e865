/*
 * Turns one list of texts into both the built-in English table and the accessor methods, by
 * including the list twice with different definitions of KV_TEXT. Each accessor asks text() for
 * its key, which looks in the controller's table and falls back to the key itself. The tables
 * never change once made; the only shared state that does is the mutex-guarded set of missing keys
 * already logged.
 */
#include <KorvanaAppTexts/LocalizationController.h>

#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

namespace korvana::app {

namespace {

constexpr TextEntry textEntries[] = {
#define KV_TEXT(accessor, key, english) TextEntry{#accessor, key, english},
#include <KorvanaAppTexts/LocalizationKeys.def>
};

/// Logs a key the table lacks, once per key: an interface reads its texts
/// again on every refresh, and one line says all there is to say. After a
/// few thousand distinct keys nothing more is remembered or logged.
void reportMissingKey(std::string_view key)
{
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    constexpr std::size_t maximumRemembered = 4096;
    {
        std::lock_guard lock(mutex);
        // The size test comes first, so once 4096 keys are remembered the next new one is neither
        // stored nor logged.
        if (reported.size() >= maximumRemembered || reported.contains(key)) {
            return;
        }
        reported.emplace(key);
    }
    // Outside the lock, so a slow log write does not hold up other threads reporting keys.
    static const auto channel = platform::Logger::channel("GUI", platform::LogVerbosity::warnings);
    channel->warning("The text table has no text for \"{}\"; the key is shown", key);
}

} // namespace

std::shared_ptr<const StringTable> StringTable::builtIn()
{
    static const auto table = [] {
        Entries entries;
        for (const TextEntry& entry : textEntries) {
            // Keeps the first text if a key occurs twice in the list, whereas withOverrides lets
            // the later text win.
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
    // The view points into this table's entry, so it must not outlive the table.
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

// A null table becomes an empty one, so table_ is never null and each lookup yields its key.
LocalizationController::LocalizationController(std::shared_ptr<const StringTable> table)
    : table_(table ? std::move(table) : std::make_shared<const StringTable>(StringTable::Entries{}))
{
}

std::string LocalizationController::text(std::string_view key) const
{
    // An entry with an empty text counts as found: the result is an empty string, not the key, and
    // nothing is logged.
    const auto found = table_->find(key);
    if (!found) {
        reportMissingKey(key);
        return std::string(key);
    }
    return std::string(*found);
}

std::optional<std::string> LocalizationController::textForAccessor(std::string_view accessor) const
{
    // These three accessors are written by hand and are not in the list searched below, so they
    // need their own branches.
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
    // Goes through text() rather than the entry's englishText, so a replaced table applies here as
    // it does to the accessor itself.
    return text(found->key);
}

std::span<const TextEntry> LocalizationController::entries()
{
    return textEntries;
}

// A new line in the list thus gets its declaration, table entry and definition together.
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
