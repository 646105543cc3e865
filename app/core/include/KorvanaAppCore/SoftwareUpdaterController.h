#pragma once

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvana::platform {
class HttpSession;
class HttpTask;
class UserDefaults;
} // namespace korvana::platform

namespace korvana::app {

/// What one update check found. Nothing is downloaded or run: the package
/// manager installs updates, the check only tells of them.
struct UpdateCheckResult {
    enum class Kind { newerVersion, upToDate, failed };
    Kind kind = Kind::failed;
    /// The feed's version (`newerVersion`, `upToDate`), or why the check
    /// failed (`failed`).
    std::string detail;

    friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

/// Orders two dotted version texts ("1.10.2" after "1.9", "2.0" equal to
/// "2.0.0") by their numbers; none when either is not one to five numbers of
/// at most nine digits separated by dots.
std::optional<std::strong_ordering> compareVersions(std::string_view left, std::string_view right);

/// The version an update feed announces: its body must be a JSON object with
/// a text "version" that `compareVersions` accepts, of at most
/// `maximumSize` bytes. Otherwise the reason.
std::expected<std::string, std::string> feedVersion(std::span<const std::uint8_t> body, std::size_t maximumSize);

/// Keeps the program's update checks: the schedule and switches in the
/// standard defaults, the choice of the alternative feed, and a check over
/// HTTPS of the feed's JSON answer at start.
///
/// Created once by the program on the main thread; everything runs there.
/// Check results arrive on the main queue.
class SoftwareUpdaterController : public std::enable_shared_from_this<SoftwareUpdaterController> {
public:
    /// The bundle-information keys of the two feeds.
    static constexpr std::string_view feedURLKey = "SUFeedURL";
    static constexpr std::string_view alternativeFeedURLKey = "PZRSUAlternativeFeedURL";
    /// The standard-defaults keys.
    static constexpr std::string_view useAlternativeFeedURLKey = "PZRUseAlternativeFeedURL";
    static constexpr std::string_view scheduledCheckIntervalKey = "SUScheduledCheckInterval";
    static constexpr std::string_view automaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr std::string_view sendsSystemProfileKey = "SUSendProfileInfo";
    /// Four hours, registered, so a stored interval wins.
    static constexpr std::int64_t defaultScheduledCheckInterval = 14400;
    /// A feed answer longer than this is refused (and its transfer stopped).
    static constexpr std::size_t maximumFeedSize = 64U * 1024U;

    struct Dependencies {
        /// The build information: the feeds and the running version.
        KvConfigurationProvider configuration;
        std::shared_ptr<platform::UserDefaults> standardDefaults;
        /// The session checks go through; null: one of the controller's own.
        std::shared_ptr<platform::HttpSession> session;
        /// Told of every check's result, on the main queue.
        std::function<void(const UpdateCheckResult&)> checkFinished;
        /// Where a failed check the user asked for is shown; none: it is
        /// only logged, as every automatic check's failure is.
        std::shared_ptr<Alerts> alerts;
    };

    /// Disabled (an unattended run): automatic checks are switched off in the
    /// standard defaults, both flags are false and nothing is checked.
    /// Otherwise the defaults are registered, the flags read, and a check of
    /// the answered feed starts at once.
    static std::shared_ptr<SoftwareUpdaterController> make(bool updatesDisabled, Dependencies dependencies);

    /// True when the environment variable `UNIT_TEST` is "1".
    static bool isUnattendedRun();

    ~SoftwareUpdaterController();
    SoftwareUpdaterController(const SoftwareUpdaterController&) = delete;
    SoftwareUpdaterController& operator=(const SoftwareUpdaterController&) = delete;

    bool useAlternativeUpdateURL() const noexcept { return useAlternativeUpdateURL_; }
    /// Stored as given when an alternative feed exists, else false.
    void setUseAlternativeUpdateURL(bool use);
    bool canUseAlternativeUpdateURL() const noexcept { return canUseAlternativeUpdateURL_; }

    /// The feed's address: the alternative one when chosen, else the regular
    /// one; empty when the build names none.
    std::string feedURLString() const;

    /// Whether update checks would send the system profile (follows the crash
    /// report consent). Only stored: nothing is ever sent.
    void setSendsSystemProfile(bool sends);

    /// Starts one check of the feed unless one is under way or updates are
    /// disabled. Its failure is only logged.
    void checkForUpdatesInBackground();

    /// The user asks (the menu's "Check for Updates…"): a check as above, or
    /// the one under way, whose failure is also shown in `checkFailedAlert`
    /// (application-modal, from the main queue).
    void checkForUpdates();

    /// What a failed check the user asked for shows: a plain message, and
    /// the reason in the informative text.
    static Alert checkFailedAlert(const std::string& reason);

    /// Whether checks run at all (false for an unattended run).
    bool isStarted() const noexcept { return started_; }

private:
    SoftwareUpdaterController(bool updatesDisabled, Dependencies dependencies);
    void finishCheck(UpdateCheckResult result);

    Dependencies dependencies_;
    bool useAlternativeUpdateURL_ = false;
    bool canUseAlternativeUpdateURL_ = false;
    bool started_ = false;
    /// The user asked for the check under way.
    bool userAsked_ = false;
    std::shared_ptr<platform::HttpTask> check_;
};

} // namespace korvana::app
