#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::app {

/// Constants the application's parts share.
namespace C {

/// Days a share link may stay valid.
inline constexpr std::array<int, 8> shareDaysValidLimits{1, 3, 5, 7, 10, 30, 60, 90};
/// Maximum downloads of a share link.
inline constexpr std::array<int, 8> shareMaxDownloadsLimits{1, 3, 5, 10, 50, 100, 200, 1000};
/// Seconds between scheduled update checks.
inline constexpr double updateCheckInterval = 14400.0;

/// `time` with the medium date and the medium time style of the process's
/// locale and time zone (the formatter is made once, on first use).
std::string formatDate(std::chrono::system_clock::time_point time);

/// The default name of a backup: "<computer name> <suffix>" when the
/// computer's name is known and that is a valid backup name, else `suffix`.
std::string defaultBackupName(std::string_view suffix);

} // namespace C

/// The validation of backup names.
namespace BackupNameFormatter {

/// Valid when, all of these: with white space trimmed at both ends it is not
/// empty; it neither begins nor ends with a blank; it has fewer than 256
/// characters (user-perceived characters); it holds only white space and
/// letters, marks and digits of any script. Text that is not UTF-8 is not valid.
bool isValidBackupName(std::string_view name);

/// The white space of backup names: the space separators (Unicode category
/// Zs) and the tab.
bool isWhiteSpace(char32_t character);

} // namespace BackupNameFormatter

/// The default backup name from `suffix` and the computer's name, if any.
std::string defaultBackupName(std::string_view suffix, const std::optional<std::string>& computerName);

/// The computer's name as the user set it: "PRETTY_HOSTNAME" of
/// "/etc/machine-info", else the host name; none when neither is set.
std::optional<std::string> computerName();
/// The same from the file `machineInfo` and the host name `hostName`.
std::optional<std::string> computerName(const std::filesystem::path& machineInfo,
                                        const std::optional<std::string>& hostName);

} // namespace korvana::app
