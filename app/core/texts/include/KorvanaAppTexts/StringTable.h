#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// A table of texts by key. The built-in table holds the English text of
/// every key of `LocalizationKeys.def`; a deployment or a test may use a table
/// of its own. Immutable once made, so any thread may read it.
class StringTable {
public:
    using Entries = std::map<std::string, std::string, std::less<>>;

    explicit StringTable(Entries entries) : entries_(std::move(entries)) {}

    /// The process's English table, made on first use.
    static std::shared_ptr<const StringTable> builtIn();

    /// The table's text for `key`; none when the table has no entry (an entry
    /// may be present and empty, as the address keys are).
    std::optional<std::string_view> find(std::string_view key) const;

    /// This table with `overrides` put over its entries (a deployment's
    /// addresses, for example).
    StringTable withOverrides(const Entries& overrides) const;

    std::size_t size() const noexcept { return entries_.size(); }

private:
    Entries entries_;
};

} // namespace korvana::app
