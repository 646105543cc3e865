#pragma once

#include "support/RecordingBadgeSink.h"

#include <KorvanaFinderExtension/FinderSync.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::finder::testing {

/// A badge query that answers every URL with one identifier and records the
/// URLs it was asked for.
class ScriptedBadgeQuery {
public:
    std::optional<BadgeQueryReply> reply = BadgeQueryReply{0, std::vector<std::uint8_t>{'s', 'y', 'n', 'c', 'e', 'd'}};

    BadgeQuery query()
    {
        return [this](const std::string& url) {
            std::lock_guard lock(mutex_);
            asked_.push_back(url);
            return reply;
        };
    }
    std::vector<std::string> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

/// A `FinderSync` over a recording sink and a scripted query, with our own
/// icons installed.
struct FinderSyncSetup {
    explicit FinderSyncSetup(std::size_t limit = 10000, std::optional<std::string> syncRoot = std::nullopt)
    {
        FinderSync::Dependencies dependencies;
        dependencies.sink = sink;
        dependencies.badgeQuery = query.query();
        dependencies.appGroupIdentifier = "korvana.group";
        dependencies.syncRoot = std::move(syncRoot);
        dependencies.iconExists = [](const std::string&) { return true; };
        dependencies.monitoredURLsLimit = limit;
        finderSync = FinderSync::create(std::move(dependencies));
    }

    std::shared_ptr<RecordingBadgeSink> sink = std::make_shared<RecordingBadgeSink>();
    ScriptedBadgeQuery query;
    std::shared_ptr<FinderSync> finderSync;
};

} // namespace korvana::finder::testing
