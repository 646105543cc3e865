/*
 * Translates between absolute URLs and the "/"-led paths stored in subscriptions, and finds the
 * subscriptions that cover a URL. The searches walk the set and ask covers for each entry, which
 * builds the subscription's absolute path and leaves the decision to SubscribableItem::compare. No
 * state is kept here; callers pass the set and must keep it unchanged during a search.
 */
#include <KorvanaSync/selective/SelectiveSyncLookups.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/UrlHelpers.h>

namespace korvana::sync::selective_sync {

URL subscriptionURL(const SubscribableItem& subscription, const URL& rootDirectoryURL)
{
    // The leading "/" has to go first: joining a path with an absolute one discards the left side,
    // so /sync with /A would give /A.
    return normalizedPath(rootDirectoryURL / subscription.relativeLocalURL().relative_path());
}

std::optional<URL> relativeLocalURL(const URL& url, const URL& rootDirectoryURL)
{
    auto relative = url_helpers::relative(url, rootDirectoryURL);
    if (!relative) {
        return std::nullopt;
    }
    // For the root /sync, /sync/A becomes /A, the form in which subscriptions store their place.
    return normalizedPath(URL("/") / *relative);
}

bool isSameLocation(const URL& lhs, const URL& rhs)
{
    const std::string left = normalizedPath(lhs).string();
    const std::string right = normalizedPath(rhs).string();
    // The same accented name can be spelled with one code point or with a letter plus a combining
    // mark; NFC makes both equal. The plain comparison comes first and saves that work when the
    // texts already match.
    return left == right || nfcNormalized(left) == nfcNormalized(right);
}

bool covers(const SubscribableItem& subscription, const URL& url, const URL& rootDirectoryURL, ItemType forItemType)
{
    // The subscription's URL as text, without a path of its own: a normal
    // root and the subscription's normal "/"-led path join as they stand.
    const std::string& root = rootDirectoryURL.native();
    const std::string& relative = subscription.relativeLocalURL().native();
    // Plain joining is correct for normal paths alone; anything else takes the slower route
    // through subscriptionURL.
    if (root.empty() || !isLexicallyNormal(root) || !relative.starts_with('/') || !isLexicallyNormal(relative)) {
        return subscription.compare(url, subscriptionURL(subscription, rootDirectoryURL), forItemType);
    }
    const std::string_view urlText = url.native();
    // Joining would leave a trailing slash here, /sync/ for the root /sync.
    if (relative == "/") {
        return subscription.compare(urlText, root, forItemType);
    }
    // Joining would double the slash here, //A for /A.
    if (root == "/") {
        return subscription.compare(urlText, relative, forItemType);
    }
    std::string joined;
    joined.reserve(root.size() + relative.size());
    joined.append(root).append(relative);
    return subscription.compare(urlText, joined, forItemType);
}

bool isURLInSelectiveSyncItems(const URL& url, const std::unordered_set<SubscribableItem>& selectiveSyncDirectories,
                               const URL& rootDirectoryURL, ItemType forItemType)
{
    return fetchSubscriptionIn(url, selectiveSyncDirectories, rootDirectoryURL, forItemType).has_value();
}

// Stops at the first hit in the set's unspecified order and returns a copy, so the result outlives
// later changes to the set.
std::optional<SubscribableItem> fetchSubscriptionIn(const URL& url,
                                                    const std::unordered_set<SubscribableItem>& selectiveSyncDirectories,
                                                    const URL& rootDirectoryURL, ItemType forItemType)
{
    for (const auto& subscription : selectiveSyncDirectories) {
        if (covers(subscription, url, rootDirectoryURL, forItemType)) {
            return subscription;
        }
    }
    return std::nullopt;
}

std::vector<SubscribableItem> fetchSubscriptionListIn(
    const URL& url, const std::unordered_set<SubscribableItem>& selectiveSyncDirectories, const URL& rootDirectoryURL,
    ItemType forItemType)
{
    std::vector<SubscribableItem> found;
    for (const auto& subscription : selectiveSyncDirectories) {
        if (covers(subscription, url, rootDirectoryURL, forItemType)) {
            found.push_back(subscription);
        }
    }
    return found;
}

} // namespace korvana::sync::selective_sync
