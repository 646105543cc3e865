/*
 * Replaces one recursive subscription by explicit ones that cover its directories except a single
 * excluded one. The path from the subscription down to the excluded directory is walked level by
 * level on disk: directories on the way become non-recursive, their siblings recursive, and the
 * last one is left out. Nothing is stored between calls, so the result reflects the folders
 * present at that moment.
 */
#include <KorvanaSync/selective/SelectiveSyncTreeBuilder.h>

#include <KorvanaSync/core/FileManagerExtensions.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/selective/SelectiveSyncLookups.h>

#include <algorithm>

namespace korvana::sync {

namespace {

// /A/B gives A and B, and the root gives an empty list. The "/" part and the empty part that a
// trailing slash produces are skipped, so sizes count real steps.
std::vector<std::string> components(const std::filesystem::path& path)
{
    std::vector<std::string> parts;
    for (const auto& part : normalizedPath(path)) {
        const std::string text = part.string();
        if (!text.empty() && text != "/") {
            parts.push_back(text);
        }
    }
    return parts;
}

} // namespace

SelectiveSyncTreeBuilder::SelectiveSyncTreeBuilder(URL rootDirectoryURL,
                                                   std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
{
}

std::vector<SubscribableItem> SelectiveSyncTreeBuilder::buildSelectiveSyncTree(
    const URL& excludingURL, const SubscribableItem& startingFromSubscription) const
{
    const auto relative = selective_sync::relativeLocalURL(excludingURL, rootDirectoryURL_);
    if (!relative) {
        SyncLog::selectiveSync()->error("Cannot get relativeURL for {}", excludingURL.string());
        // Returning the input keeps the subscription alive: SelectiveSyncHandler erases it and
        // inserts whatever comes back.
        return {startingFromSubscription};
    }
    const std::vector<std::string> excluded = components(*relative);
    const std::vector<std::string> subscribed = components(startingFromSubscription.relativeLocalURL());
    // The steps from the subscription's directory down to the excluded one;
    // an excluded directory elsewhere cannot be expressed by this subscription.
    const auto sameName = [](const std::string& lhs, const std::string& rhs) {
        return lhs == rhs || nfcNormalized(lhs) == nfcNormalized(rhs);
    };
    // The size test must come first, because std::equal reads as many parts from `excluded` as
    // `subscribed` has. Excluding /A from a subscription of /A/B stops here with 1 < 2.
    if (excluded.size() < subscribed.size() ||
        !std::equal(subscribed.begin(), subscribed.end(), excluded.begin(), sameName)) {
        SyncLog::selectiveSync()->error("Cannot get relativeURL for {}", excludingURL.string());
        return {startingFromSubscription};
    }

    // The starting directory stays subscribed with its identifier, but non-recursively, so it no
    // longer covers the excluded one.
    std::vector<SubscribableItem> result{SubscribableItem(startingFromSubscription.relativeLocalURL(), false,
                                                          startingFromSubscription.remoteIdentifier())};
    const URL base = selective_sync::subscriptionURL(startingFromSubscription, rootDirectoryURL_);
    // The walk starts at the first part beyond the subscription. If both paths are equal there is
    // no such part, and the non-recursive entry is the whole result.
    auto below = buildSelectiveSyncTreeRecursively(excluded, subscribed.size(), base);
    result.insert(result.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    return result;
}

// Take a subscription of /A and the excluded /A/B/C. The first step lists /A and adds B
// non-recursively and its sibling D recursively; the second lists /A/B, skips C and adds its
// sibling E recursively.
std::vector<SubscribableItem> SelectiveSyncTreeBuilder::buildSelectiveSyncTreeRecursively(
    const std::vector<std::string>& pathComponents, std::size_t first, const URL& forBaseURL) const
{
    std::vector<SubscribableItem> items;
    URL base = normalizedPath(forBaseURL);
    for (std::size_t step = first; step < pathComponents.size(); ++step) {
        const URL next = base / pathComponents[step];
        const bool isLastStep = step + 1 == pathComponents.size();
        for (const URL& child : file_manager::childrenOfDirectory(base)) {
            if (!shouldSubscribeToItem(child)) {
                continue;
            }
            const bool isOnTheWay = selective_sync::isSameLocation(child, next);
            if (isLastStep && isOnTheWay) {
                continue; // the excluded directory itself
            }
            const auto relative = selective_sync::relativeLocalURL(child, rootDirectoryURL_);
            if (!relative) {
                SyncLog::selectiveSync()->info("Cannot find relativePath for {} relative to {}", child.string(),
                                               base.string());
                continue;
            }
            // These entries have no remote identifier, as just the local path is known here.
            items.emplace_back(*relative, !isOnTheWay);
        }
        base = next;
    }
    return items;
}

// Files are turned down, since the result consists of directory subscriptions. Without an ignore
// decider every directory is accepted.
bool SelectiveSyncTreeBuilder::shouldSubscribeToItem(const URL& atURL) const
{
    if (!url_helpers::isDirectory(atURL)) {
        return false;
    }
    return !localItemIgnoreDecider_ || !localItemIgnoreDecider_->shouldIgnoreItem(atURL, false, true);
}

} // namespace korvana::sync
