/*
 * Stands in for the real badge sink and writes down what the extension's logic tells it. Badge
 * assignments and watched folders are kept as histories in the order of the calls, registered
 * badges by identifier. The readers return copies made under the same mutex the setters take, so
 * calls may come from another thread.
 */
#include "support/RecordingBadgeSink.h"

namespace korvana::finder::testing {

RecordingBadgeSink::~RecordingBadgeSink() = default;

void RecordingBadgeSink::setBadgeImage(const std::string& iconName, const std::string& label,
                                       const std::string& badgeIdentifier)
{
    std::lock_guard lock(mutex_);
    registered_[badgeIdentifier] = {iconName, label};
}

void RecordingBadgeSink::setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url)
{
    std::lock_guard lock(mutex_);
    assignments_.push_back({badgeIdentifier, url});
}

void RecordingBadgeSink::setDirectoryURLs(const std::optional<std::vector<std::string>>& urls)
{
    std::lock_guard lock(mutex_);
    directories_.push_back(urls);
}

std::vector<std::string> RecordingBadgeSink::directoryURLs() const
{
    std::lock_guard lock(mutex_);
    // Empty both when no folders were ever set and when the last call unset them;
    // `directoryHistory` tells the two apart.
    return directories_.empty() || !directories_.back() ? std::vector<std::string>{} : *directories_.back();
}

std::map<std::string, RecordingBadgeSink::Badge> RecordingBadgeSink::registered() const
{
    std::lock_guard lock(mutex_);
    return registered_;
}

std::vector<RecordingBadgeSink::Assignment> RecordingBadgeSink::assignments() const
{
    std::lock_guard lock(mutex_);
    return assignments_;
}

std::vector<std::optional<std::vector<std::string>>> RecordingBadgeSink::directoryHistory() const
{
    std::lock_guard lock(mutex_);
    return directories_;
}

void RecordingBadgeSink::clear()
{
    // The registered badges stay; only the two histories start afresh.
    std::lock_guard lock(mutex_);
    assignments_.clear();
    directories_.clear();
}

} // namespace korvana::finder::testing
