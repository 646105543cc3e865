#pragma once

#include <KorvanaAppTexts/StringTable.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvana::app {

/// One line of the text list: the accessor's name and the key it reads.
struct TextEntry {
    std::string_view accessor;
    std::string_view key;
    std::string_view englishText;
};

/// Every text the application shows, one accessor per key. The controller
/// holds nothing but the table it reads, so instances are interchangeable and
/// cheap: whoever needs texts makes one and keeps it as long as it likes. An
/// accessor never fails: a key the table lacks yields the key itself.
///
/// Nothing is cached or formatted here; texts with placeholders are filled by
/// their users with `formatText`. Any thread may call any member.
class LocalizationController {
public:
    /// Reads the built-in English table.
    LocalizationController();
    /// Reads `table` (a test's table, or a deployment's).
    explicit LocalizationController(std::shared_ptr<const StringTable> table);

    /// The text of `key`, or `key` itself when the table has no entry (the
    /// first time for a key, with one log line).
    std::string text(std::string_view key) const;

    /// The text of the accessor named `accessor` (for bindings that name
    /// texts by accessor); none for a name that is no accessor.
    std::optional<std::string> textForAccessor(std::string_view accessor) const;

    /// Every line of the text list, in the order of the list.
    static std::span<const TextEntry> entries();

#define KV_TEXT(accessor, key, english) std::string accessor() const;
#include <KorvanaAppTexts/LocalizationKeys.def>

    /// The same text as `auButtonOK`.
    std::string auOKButton() const;
    /// Always empty; reads no key.
    std::string obQzNoLongerAuthorizedURL() const;
    /// Always empty; reads no key.
    std::string erAPIQzNotAuthorizedDescription() const;

private:
    std::shared_ptr<const StringTable> table_;
};

} // namespace korvana::app
