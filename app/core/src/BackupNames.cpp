/*
 * Checks and composes backup names, and formats dates for display. A default name joins the
 * computer's name, taken from machine-info or else the host name, with a suffix, and falls back to
 * the suffix alone when the validator refuses the result. Validation decodes the UTF-8 and judges
 * code points, leaving the costlier ICU character count to long names. The ICU iterator and the
 * date formatter are shared across calls, each behind its own mutex.
 */
#include <KorvanaAppCore/BackupNames.h>

#include "EnvironmentFile.h"

#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace korvana::app {

namespace {

// The limit is exclusive: 255 characters pass, 256 do not. It applies to characters rather than
// code points, so 300 code points forming 150 letter-and-mark pairs pass.
constexpr std::size_t kBackupNameCharacterLimit = 256;

// The code points of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> codePoints(std::string_view text)
{
    std::vector<char32_t> points;
    points.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 point = 0;
        U8_NEXT(bytes, offset, length, point);
        // U8_NEXT gives a negative value for an ill-formed sequence, so one bad byte rejects the
        // whole text.
        if (point < 0) {
            return std::nullopt;
        }
        points.push_back(static_cast<char32_t>(point));
    }
    return points;
}

bool isAlphanumeric(char32_t character)
{
    // Letters, marks and digits of any script.
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(character));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// User-perceived characters of `text`, counted with one character break
// iterator made on first use.
std::size_t characterCount(std::string_view text)
{
    static std::mutex lock;
    // The initialiser runs once even with concurrent callers. If ICU cannot make the iterator,
    // null stays for the life of the process and code points are counted instead.
    static std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Both setText and next change the shared iterator, so the lock has to cover the whole count.
    std::lock_guard guard(lock);
    if (!iterator) {
        return static_cast<std::size_t>(unicode.countChar32());
    }
    iterator->setText(unicode);
    std::size_t count = 0;
    for (auto boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) {
        ++count;
    }
    return count;
}

std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo)
{
    auto found = environmentFileValue(machineInfo, "PRETTY_HOSTNAME");
    // An empty entry counts as missing, so that computerName goes on to the host name.
    if (found && found->empty()) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> systemHostName()
{
    std::array<char, 256> name{};
    // One byte is held back because gethostname may leave a truncated name unterminated; the
    // zeroed last byte then ends it.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(name.data());
}

} // namespace

bool BackupNameFormatter::isWhiteSpace(char32_t character)
{
    return character == U'\t' || u_charType(static_cast<UChar32>(character)) == U_SPACE_SEPARATOR;
}

bool BackupNameFormatter::isValidBackupName(std::string_view name)
{
    const auto points = codePoints(name);
    if (!points || points->empty()) {
        return false;
    }
    bool onlyWhiteSpace = true;
    for (const char32_t point : *points) {
        const bool whiteSpace = isWhiteSpace(point);
        if (!whiteSpace && !isAlphanumeric(point)) {
            return false;
        }
        onlyWhiteSpace = onlyWhiteSpace && whiteSpace;
    }
    if (onlyWhiteSpace || points->front() == U' ' || points->back() == U' ') {
        return false;
    }
    // A character is at least one code point: only long texts need counting.
    return points->size() < kBackupNameCharacterLimit || characterCount(name) < kBackupNameCharacterLimit;
}

std::string defaultBackupName(std::string_view suffix, const std::optional<std::string>& computerName)
{
    if (computerName) {
        auto candidate = *computerName + " " + std::string(suffix);
        // Host names often hold characters the validator refuses: "my-laptop" with the suffix
        // "Backup" fails on the hyphen, and the result is plain "Backup". The suffix itself is
        // returned unchecked.
        if (BackupNameFormatter::isValidBackupName(candidate)) {
            return candidate;
        }
    }
    return std::string(suffix);
}

std::optional<std::string> computerName(const std::filesystem::path& machineInfo,
                                        const std::optional<std::string>& hostName)
{
    if (auto pretty = prettyHostName(machineInfo)) {
        return pretty;
    }
    if (hostName && !hostName->empty()) {
        return hostName;
    }
    return std::nullopt;
}

std::optional<std::string> computerName()
{
    return computerName("/etc/machine-info", systemHostName());
}

std::string C::defaultBackupName(std::string_view suffix)
{
    // The qualifier is needed: inside this member the plain name would find the one-argument
    // member and hide the free function.
    return app::defaultBackupName(suffix, computerName());
}

std::string C::formatDate(std::chrono::system_clock::time_point time)
{
    static std::mutex lock;
    // The default locale is taken when the first call builds the formatter; a later change of
    // locale does not reach it.
    static std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    // UDate counts milliseconds since 1970, so the clock's finer ticks are cut to that unit.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    {
        std::lock_guard guard(lock);
        if (!formatter) {
            return {};
        }
        formatter->format(static_cast<UDate>(milliseconds), text);
    }
    std::string result;
    text.toUTF8String(result);
    return result;
}

} // namespace korvana::app
