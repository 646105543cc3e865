/*
 * Asks a feed for the newest version and compares it with the running one; it reports the result
 * and installs nothing. make() starts a first background check, and checkForUpdates() does the
 * same on the user's behalf. At most one check runs at a time, held in check_, and its outcomes
 * meet in finishCheck(), which clears that state, logs, and tells the checkFinished callback. A
 * controller made with updates disabled never starts a check. The completion runs on the main
 * queue.
 */
#include <KorvanaAppCore/SoftwareUpdaterController.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/UserDefaults.h>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace korvana::app {
namespace {

constexpr std::size_t maximumVersionParts = 5;
// Nine digits reach 999999999 at most, which fits in 32 bits, so a part cannot overflow.
constexpr std::size_t maximumVersionPartDigits = 9;

using VersionNumbers = std::array<std::uint32_t, maximumVersionParts>;

// Reads one to five numbers separated by dots; parts that are not given stay 0, so "1.2" equals
// "1.2.0".
std::optional<VersionNumbers> versionNumbers(std::string_view text)
{
    VersionNumbers numbers{};
    std::size_t part = 0;
    while (true) {
        const auto dot = text.find('.');
        const auto piece = text.substr(0, dot);
        // The count is tested before numbers.at() is reached, which would throw for a sixth part.
        // An empty piece comes from "1..2", from a trailing dot as in "1.", or from an empty text.
        if (part == maximumVersionParts || piece.empty() || piece.size() > maximumVersionPartDigits) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars() stops at the first character that is no digit, so the end is compared as
        // well: "3b" reads 3 but is refused.
        if (error != std::errc() || end != piece.data() + piece.size()) {
            return std::nullopt;
        }
        numbers.at(part++) = value;
        if (dot == std::string_view::npos) {
            return numbers;
        }
        text.remove_prefix(dot + 1);
    }
}

// A text that can be a feed's address: a scheme, "://" and a host.
bool isURLText(std::string_view text)
{
    const auto separator = text.find("://");
    return separator != std::string_view::npos && separator > 0 && text.size() > separator + 3 &&
           text.find_first_of(" \t\r\n") == std::string_view::npos;
}

platform::LogChannel& updateLog()
{
    return AppLog::channel(AppLogChannel::setup);
}

} // namespace

// Compares part by part as numbers, so "1.10" is greater than "1.9". If either text is no dotted
// version there is no order, and the result is empty.
std::optional<std::strong_ordering> compareVersions(std::string_view left, std::string_view right)
{
    const auto leftNumbers = versionNumbers(left);
    const auto rightNumbers = versionNumbers(right);
    if (!leftNumbers || !rightNumbers) {
        return std::nullopt;
    }
    return *leftNumbers <=> *rightNumbers;
}

std::expected<std::string, std::string> feedVersion(std::span<const std::uint8_t> body, std::size_t maximumSize)
{
    // The size is tested before parsing, so an oversized body never reaches the parser.
    if (body.size() > maximumSize) {
        return std::unexpected("the feed is larger than " + std::to_string(maximumSize) + " bytes");
    }
    // An object holding a version text is two levels at most.
    const auto document = platform::parseBoundedJSON(body, 2);
    if (!document) {
        return std::unexpected("the feed is no JSON: " + document.error());
    }
    if (!document->is_object()) {
        return std::unexpected(std::string("the feed is no JSON object"));
    }
    const auto found = document->find("version");
    if (found == document->end() || !found->is_string()) {
        return std::unexpected(std::string("the feed has no version text"));
    }
    auto version = found->get<std::string>();
    // Checked here so that a feed with an unreadable version is reported as a failure and not as
    // up to date.
    if (!versionNumbers(version)) {
        return std::unexpected(std::string("the feed's version is no dotted version"));
    }
    return version;
}

SoftwareUpdaterController::SoftwareUpdaterController(bool updatesDisabled, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
{
    auto& defaults = *dependencies_.standardDefaults;
    // Returns before started_ is set; both check methods return at once without it.
    if (updatesDisabled) {
        defaults.setBool(automaticChecksKey, false);
        return;
    }
    defaults.registerDefaults({{std::string(scheduledCheckIntervalKey), defaultScheduledCheckInterval}});
    // The stored choice of the alternative feed is read just when the configuration names a usable
    // one; otherwise the normal feed is used whatever was stored.
    if (isURLText(dependencies_.configuration.infoValue(alternativeFeedURLKey))) {
        canUseAlternativeUpdateURL_ = true;
        useAlternativeUpdateURL_ = defaults.boolValue(useAlternativeFeedURLKey);
    }
    started_ = true;
}

SoftwareUpdaterController::~SoftwareUpdaterController()
{
    // An unfinished transfer is of no use without the controller: its callbacks hold a weak
    // reference and would do nothing.
    if (check_) {
        check_->cancel();
    }
}

std::shared_ptr<SoftwareUpdaterController> SoftwareUpdaterController::make(bool updatesDisabled,
                                                                           Dependencies dependencies)
{
    std::shared_ptr<SoftwareUpdaterController> controller(
        new SoftwareUpdaterController(updatesDisabled, std::move(dependencies)));
    // Cannot move into the constructor: the check takes weak_from_this(), which is empty until a
    // shared_ptr owns the object, and its completion would then find no controller.
    controller->checkForUpdatesInBackground();
    return controller;
}

bool SoftwareUpdaterController::isUnattendedRun()
{
    const char* value = std::getenv("UNIT_TEST"); // NOLINT(concurrency-mt-unsafe): read on the main thread at start
    // Exactly "1" counts; an unset variable or another value means a normal run.
    return value != nullptr && std::string_view(value) == "1";
}

void SoftwareUpdaterController::setUseAlternativeUpdateURL(bool use)
{
    // Without a usable alternative feed a request for it is turned into false, and that false is
    // what gets stored.
    useAlternativeUpdateURL_ = canUseAlternativeUpdateURL_ && use;
    dependencies_.standardDefaults->setBool(useAlternativeFeedURLKey, useAlternativeUpdateURL_);
}

std::string SoftwareUpdaterController::feedURLString() const
{
    return dependencies_.configuration.infoValue(useAlternativeUpdateURL_ ? alternativeFeedURLKey : feedURLKey);
}

void SoftwareUpdaterController::setSendsSystemProfile(bool sends)
{
    dependencies_.standardDefaults->setBool(sendsSystemProfileKey, sends);
}

void SoftwareUpdaterController::checkForUpdatesInBackground()
{
    // A running check is left alone. If the user asked meanwhile, userAsked_ is already set and
    // the running check answers for both.
    if (!started_ || check_) {
        return;
    }
    const auto feed = feedURLString();
    if (!isURLText(feed)) {
        finishCheck({.kind = UpdateCheckResult::Kind::failed, .detail = "no update feed"});
        return;
    }
    // A session given in the dependencies is used as it is; otherwise one is created at the first
    // check and kept for later ones.
    if (!dependencies_.session) {
        dependencies_.session = platform::HttpSession::create({.identifier = "updates"});
    }
    platform::HttpRequest request;
    request.url = feed;
    request.headers.set("Accept", "application/json");
    // The controller owns the check and the check holds the callbacks, so a strong reference in
    // them would keep the controller alive as long as the transfer.
    std::weak_ptr<SoftwareUpdaterController> weakSelf = weak_from_this();
    check_ = dependencies_.session->dataRequest(
        std::move(request), platform::DispatchQueue::main(),
        [weakSelf](platform::HttpResult result) {
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (!result) {
                self->finishCheck({.kind = UpdateCheckResult::Kind::failed, .detail = result.error().message()});
                return;
            }
            if (result->statusCode < 200 || result->statusCode > 299) {
                self->finishCheck({.kind = UpdateCheckResult::Kind::failed,
                                   .detail = "the feed answered HTTP " + std::to_string(result->statusCode)});
                return;
            }
            auto version = feedVersion(result->body, maximumFeedSize);
            if (!version) {
                self->finishCheck({.kind = UpdateCheckResult::Kind::failed, .detail = version.error()});
                return;
            }
            const auto running = self->dependencies_.configuration.infoValue("CFBundleShortVersionString");
            const auto order = compareVersions(*version, running);
            // An unreadable running version gives no order, and the result is then upToDate.
            const bool newer = order && *order == std::strong_ordering::greater;
            self->finishCheck({.kind = newer ? UpdateCheckResult::Kind::newerVersion
                                             : UpdateCheckResult::Kind::upToDate,
                               .detail = std::move(*version)});
        },
        [weakSelf](const platform::HttpProgress& progress) {
            // A feed is a few bytes; one that grows past the limit is stopped.
            const auto self = weakSelf.lock();
            // feedVersion() tests the same limit again on the finished body.
            if (self && self->check_ && progress.completedUnitCount > static_cast<std::int64_t>(maximumFeedSize)) {
                self->check_->cancel();
            }
        });
}

void SoftwareUpdaterController::checkForUpdates()
{
    if (!started_) {
        return;
    }
    // Set before the check starts, because a missing feed address ends the check inside the call,
    // and finishCheck() must already know who asked.
    userAsked_ = true;
    checkForUpdatesInBackground();
}

Alert SoftwareUpdaterController::checkFailedAlert(const std::string& reason)
{
    return Alert{"Korvana could not check for updates",
                 "The update feed could not be read (" + reason + "). Try again later.",
                 {}};
}

void SoftwareUpdaterController::finishCheck(UpdateCheckResult result)
{
    // Cleared before checkFinished is called, so that the callback can start another check.
    check_.reset();
    // Read and cleared in one step, so a later background check that fails does not raise an alert
    // for an old request.
    const bool userAsked = std::exchange(userAsked_, false);
    if (userAsked && result.kind == UpdateCheckResult::Kind::failed && dependencies_.alerts) {
        // Not from inside the menu's action or the transfer's completion.
        platform::DispatchQueue::main()->async([alerts = dependencies_.alerts, alert = checkFailedAlert(result.detail)] {
            alerts->runModal(alert);
        });
    }
    switch (result.kind) {
    case UpdateCheckResult::Kind::newerVersion:
        updateLog().info("A newer version is available: " + result.detail);
        break;
    case UpdateCheckResult::Kind::upToDate:
        updateLog().info("The program is up to date (the feed names " + result.detail + ")");
        break;
    case UpdateCheckResult::Kind::failed:
        updateLog().warning("The update check failed: " + result.detail);
        break;
    }
    if (dependencies_.checkFinished) {
        dependencies_.checkFinished(result);
    }
}

} // namespace korvana::app
