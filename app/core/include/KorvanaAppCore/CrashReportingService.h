#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {

/// A text file that goes with a crash report.
struct CrashReportAttachment {
    std::string fileName;
    std::string text;

    friend bool operator==(const CrashReportAttachment&, const CrashReportAttachment&) = default;
};

/// Gives every crash report the text of the program's recent log files.
class CrashReportingServiceDelegate {
public:
    /// The most bytes of log text a report carries (the newest ones).
    static constexpr std::size_t maximumLogSize = 1500000;

    explicit CrashReportingServiceDelegate(bool isLogUploadEnabled) : isLogUploadEnabled_(isLogUploadEnabled) {}

    bool isLogUploadEnabled() const noexcept { return isLogUploadEnabled_; }

    /// None when log attachments are off; otherwise "PZRLogger.log" with the
    /// log files' text, or "No Log found" when there is none.
    std::vector<CrashReportAttachment> attachments() const;

private:
    bool isLogUploadEnabled_;
};

/// What the program starts the crash reporting with.
struct CrashReportingConfiguration {
    std::string appSecret;
    bool crashReportsEnabled = false;
    bool logUploadEnabled = true;
};

/// Crash reports kept on this computer, only with the user's consent.
///
/// Started once at the end of launching: with consent, the reports earlier
/// runs left are completed with their log attachment, and a handler of the
/// fatal signals is installed that writes the signal, the version and a
/// backtrace into a file opened beforehand (mode 0600) in the crash folder.
/// Nothing is ever sent; the error report packs the folder.
class CrashReportingService {
public:
    CrashReportingService() = delete;

    /// The start configuration: the given secret (none: the build's, which
    /// this program does not have, so empty), the consent and log attachments on.
    static CrashReportingConfiguration configuration(std::optional<std::string> appSecret, bool crashReportsEnabled);

    /// Makes a new delegate the process's; then, with consent only, completes
    /// the earlier reports and arms the handler. Main thread, once per launch
    /// (a later call only replaces the delegate and may switch reporting on).
    static void start(const std::string& appSecret, bool crashReportsEnabled, bool logUploadEnabled);

    /// The delegate of the last start; null before the first.
    static std::shared_ptr<CrashReportingServiceDelegate> delegate();

    /// The consent changed: a started handler writes reports only while enabled.
    static void setEnabled(bool enabled);
    static bool isEnabled();
    /// Whether a handler is armed in this process.
    static bool isStarted();

    /// `$XDG_STATE_HOME/korvana/crashes` (the log root's "crashes").
    static std::filesystem::path crashFolder();

    /// Completes the reports that earlier runs left in `folder`: a report
    /// gets its attachments beside it ("<report>.<attachment name>", 0600)
    /// once; an empty one (its run ended normally) is removed, and so is one
    /// that is no report of ours (logged). Returns the reports completed now.
    static std::size_t completePendingReports(const std::filesystem::path& folder,
                                              const CrashReportingServiceDelegate& delegate);
};

} // namespace korvana::app
