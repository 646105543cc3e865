#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

namespace korvana::common {

/// Turns a byte count into a short text such as "1.5 MB", in binary units
/// (1 KB = 1024 bytes) with at most one fraction digit, using the decimal
/// separator of a locale.
///
/// A formatter is a small value; the number formatting it uses is shared per
/// locale and safe to use from several threads at once.
class KorvanaByteFormatter {
public:
    /// What the text contains.
    enum class Options {
        valueAndUnit,                      ///< value, one space, unit: "1.5 MB"
        valueAndUnitWithoutSpaceSeparator, ///< value followed by unit: "1.5MB"
        valueOnly,                         ///< "1.5"
        unitOnly,                          ///< "MB"
    };

    /// A formatter with the given options. Without a locale name (an ICU
    /// locale id such as "de_DE") the user's current locale for numbers is
    /// used, as POSIX picks it: LC_ALL, then LC_NUMERIC, then LANG ("C" and
    /// "POSIX" write a "."); with none of them set, ICU's default locale. The
    /// formatter for it is made on first use and kept. An unknown name falls
    /// back as ICU falls back (to the root locale's "." separator).
    explicit KorvanaByteFormatter(Options options, std::optional<std::string> localeName = std::nullopt);

    Options options() const noexcept { return options_; }
    void setOptions(Options options) noexcept { options_ = options; }

    /// The text for a byte count. Counts below 1024 (negative ones included)
    /// are written as integers with the unit "B"; larger ones are divided by
    /// the largest power of 1024 not above them and rounded to one fraction
    /// digit, halves away from zero ("1048575" gives "1024 KB").
    std::string string(std::int64_t fromByteCount) const;

    /// The text for a dynamically typed value: a held integer is formatted as
    /// a byte count; a held double is first truncated toward zero. A double
    /// that is not finite or lies outside the signed 64-bit range, any other
    /// type and an empty value give none.
    std::optional<std::string> string(const std::any& value) const;

private:
    Options options_;
    std::optional<std::string> localeName_;
};

} // namespace korvana::common
