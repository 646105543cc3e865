/*
 * Keeps the set of subscriptions that decide which directories below the sync root are synced,
 * each a root-relative path with a recursive flag and an optional remote identifier. Blocks run
 * through onQueue read and change the set; they call free functions and the tree builder, not
 * methods that would enter the queue again. Create, rename and remove look up the covering
 * subscription, take a snapshot, change the set in one block and end in applyRefreshRule, which
 * tells the delegate when the contents differ. The delegate has its own mutex and is called
 * outside both that lock and the queue.
 */
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include "core/IdentifierText.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/selective/SelectiveSyncLookups.h>

#include <algorithm>

namespace korvana::sync {

namespace {

using selective_sync::isSameLocation;

const char* flag(bool value)
{
    return value ? "true" : "false";
}

/// The item moved from below `oldRelative` to below `newRelative`: the path
/// components beyond the old ones follow the new place.
SubscribableItem reRooted(const SubscribableItem& item, const std::filesystem::path& oldRelative,
                          const std::filesystem::path& newRelative,
                          const std::optional<std::string>& remoteIdentifier)
{
    // The moved directory's own subscription takes the identifier passed in, if there is one.
    // Deeper subscriptions keep their own below, because the passed identifier belongs to the
    // moved directory alone.
    if (isSameLocation(item.relativeLocalURL(), oldRelative)) {
        return SubscribableItem(newRelative, item.recursive(),
                                remoteIdentifier ? remoteIdentifier : item.remoteIdentifier());
    }
    std::filesystem::path moved = newRelative;
    // With old /A/B, new /X/B and item /A/B/C, the rest is C and the result /X/B/C.
    const auto rest = url_helpers::relative(item.relativeLocalURL(), oldRelative);
    if (rest) {
        moved /= *rest;
    }
    return SubscribableItem(moved, item.recursive(), item.remoteIdentifier());
}

} // namespace

// The tree builder gets the member rootDirectoryURL_, since the parameter has been moved from by
// then. That needs rootDirectoryURL_ to be declared before the builder in the class, as members
// are initialised in declaration order.
SelectiveSyncHandler::SelectiveSyncHandler(URL rootDirectoryURL,
                                           std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , selectiveSyncTreeBuilder_(rootDirectoryURL_, std::move(localItemIgnoreDecider))
    , selectiveSyncHandlerQueue_(platform::DispatchQueue::create("SelectiveSyncHandler"))
{
}

// The deduced return type hands results back by value, so no reference into the set leaves the
// queue. It also means that this definition has to stand before its callers in the file.
template <class F>
auto SelectiveSyncHandler::onQueue(F&& block) const
{
    return selectiveSyncHandlerQueue_->sync(std::forward<F>(block));
}

// The returned shared_ptr keeps the delegate alive during a call, and the mutex is free again
// before the caller uses it, so a delegate may replace itself from within a callback. Null means
// that it is unset or gone; callers test for that.
std::shared_ptr<SelectiveSyncHandlerListenToRemoteDelegate> SelectiveSyncHandler::listenToRemoteDelegate() const
{
    std::lock_guard lock(delegateMutex_);
    return listenToRemoteDelegate_.lock();
}

void SelectiveSyncHandler::setListenToRemoteDelegate(
    std::weak_ptr<SelectiveSyncHandlerListenToRemoteDelegate> delegate)
{
    std::lock_guard lock(delegateMutex_);
    listenToRemoteDelegate_ = std::move(delegate);
}

bool SelectiveSyncHandler::hasActiveSubscriptions() const
{
    return onQueue([this] { return !selectiveSyncDirectories_.empty(); });
}

// Returns a copy, which callers can iterate while the set changes and which serves as the "before"
// state for applyRefreshRule.
SubscribableItemSet SelectiveSyncHandler::activeSubscriptions() const
{
    return onQueue([this] { return selectiveSyncDirectories_; });
}

bool SelectiveSyncHandler::isURLInSubscriptions(const URL& withURL, ItemType forItemType)
{
    return onQueue([&] {
        return selective_sync::isURLInSelectiveSyncItems(withURL, selectiveSyncDirectories_, rootDirectoryURL_,
                                                         forItemType);
    });
}

// When several subscriptions cover the URL, the set's unspecified iteration order decides which
// one comes back. Use fetchSelectiveSyncItems where all of them matter.
std::optional<SubscribableItem> SelectiveSyncHandler::fetchSelectiveSyncItem(const URL& withURL, ItemType itemType)
{
    return onQueue([&] {
        return selective_sync::fetchSubscriptionIn(withURL, selectiveSyncDirectories_, rootDirectoryURL_, itemType);
    });
}

std::vector<SubscribableItem> SelectiveSyncHandler::fetchSelectiveSyncItems(const URL& withURL, ItemType itemType)
{
    return onQueue([&] {
        return selective_sync::fetchSubscriptionListIn(withURL, selectiveSyncDirectories_, rootDirectoryURL_,
                                                       itemType);
    });
}

std::vector<SubscribableItem> SelectiveSyncHandler::fetchSelectiveSyncItems(const std::string& withRemoteIdentifier)
{
    return onQueue([&] {
        std::vector<SubscribableItem> found;
        for (const auto& item : selectiveSyncDirectories_) {
            // A subscription without an identifier compares unequal to any text, so unlinked ones
            // are not reported.
            if (item.remoteIdentifier() == withRemoteIdentifier) {
                found.push_back(item);
            }
        }
        return found;
    });
}

// The answer comes from whichever subscription covers the URL, which may be an enclosing
// directory's and not one for the URL itself.
SubscriptionType SelectiveSyncHandler::subscriptionStatus(const URL& forURL, ItemType forItemType)
{
    const auto found = fetchSelectiveSyncItem(forURL, forItemType);
    if (!found) {
        return SubscriptionType::notSubscribed;
    }
    return found->recursive() ? SubscriptionType::subscribedRecursively : SubscriptionType::subscribedNonRecursively;
}

// An identifier match wins over a match by place, even if it lies somewhere else. That is how
// checkAndAddSubscriptionForCreateDirectory notices a moved directory.
std::optional<SubscribableItem> SelectiveSyncHandler::subscription(const URL& forURL, ItemType forItemType,
                                                                   const std::optional<std::string>& remoteIdentifier)
{
    // The first subscription of the item's identifier, else the first that
    // covers its place, found in one look at the set: each listed file asks.
    struct Found {
        std::optional<SubscribableItem> item;
        bool byIdentifier = false;
    };
    Found found = onQueue([&] {
        if (remoteIdentifier) {
            for (const auto& item : selectiveSyncDirectories_) {
                if (item.remoteIdentifier() == *remoteIdentifier) {
                    return Found{item, true};
                }
            }
        }
        return Found{selective_sync::fetchSubscriptionIn(forURL, selectiveSyncDirectories_, rootDirectoryURL_,
                                                          forItemType),
                     false};
    });
    // A match by identifier skips the test below, since it is linked to the requested remote
    // directory by definition.
    if (!found.item || found.byIdentifier) {
        return std::move(found.item);
    }
    // The directory's own subscription already linked to another remote
    // directory does not belong to this one.
    if (found.item->remoteIdentifier() &&
        isSameLocation(selective_sync::subscriptionURL(*found.item, rootDirectoryURL_), forURL)) {
        // With /A linked to "7", asking for /A with "9" gives nothing, while asking for /A/B with
        // "9" still gives a recursive /A, whose identifier says nothing about B. A linked own
        // subscription is also held back when the caller passes no identifier.
        return std::nullopt;
    }
    return std::move(found.item);
}

// Replaces the whole set; duplicates in the list collapse, and the delegate is not told.
void SelectiveSyncHandler::refreshSubscriptions(const std::vector<SubscribableItem>& withSelectiveSyncDirectories)
{
    onQueue([&] {
        selectiveSyncDirectories_ =
            SubscribableItemSet(withSelectiveSyncDirectories.begin(), withSelectiveSyncDirectories.end());
    });
}

// Links a subscription to its remote directory. Set elements cannot be edited in place, so the old
// one is erased and a linked one with the same path and flag is added. The copy made in the same
// block is what gets persisted, so the delegate sees exactly this state.
void SelectiveSyncHandler::addRemoteIdentifier(const std::string& remoteIdentifier,
                                               const SubscribableItem& toSubscription)
{
    auto current = onQueue([&] {
        selectiveSyncDirectories_.erase(toSubscription);
        selectiveSyncDirectories_.emplace(toSubscription.relativeLocalURL(), toSubscription.recursive(),
                                          remoteIdentifier);
        return selectiveSyncDirectories_;
    });
    if (auto delegate = listenToRemoteDelegate()) {
        delegate->persistSelectiveSyncDirectories(current);
    }
}

// Three outcomes are possible: a directory without a subscription gets one if its surroundings are
// synced, a covered one without an identifier is left alone, and a covered one with an identifier
// may have its subscription moved or linked.
void SelectiveSyncHandler::checkAndAddSubscriptionForCreateDirectory(
    const URL& url, const std::optional<ItemIdentifier>& remoteIdentifier, bool resfreshListenToRemote,
    bool recursiveSubscription)
{
    const auto relative = selective_sync::relativeLocalURL(url, rootDirectoryURL_);
    if (!relative) {
        return;
    }
    const auto identifier = detail::identifierText(remoteIdentifier);
    const auto found = subscription(url, ItemType::directory, identifier);
    const SubscribableItemSet before = activeSubscriptions();

    if (!found) {
        SyncLog::selectiveSync()->debug("Create {} recursive {}. Refresh {}", url.string(),
                                        flag(recursiveSubscription), flag(resfreshListenToRemote));
        const bool isRoot = isSameLocation(url, rootDirectoryURL_);
        // A new directory is taken in if its parent is subscribed: with only /C subscribed,
        // creating /A/B changes nothing. The root is exempt because its parent lies outside the
        // synced tree.
        if (!isRoot && !isURLInSubscriptions(normalizedParentPath(url), ItemType::directory)) {
            return;
        }
        onQueue([&] { selectiveSyncDirectories_.emplace(*relative, recursiveSubscription, identifier); });
    } else if (!identifier) {
        return;
    } else {
        std::optional<SubscribableItem> replacement;
        // A different place without an identifier match means that an enclosing subscription
        // covers the directory; that one stays as it is and no replacement is made.
        if (!isSameLocation(found->relativeLocalURL(), *relative)) {
            // Found by its identifier elsewhere: the directory has moved.
            if (found->remoteIdentifier() == identifier) {
                replacement = SubscribableItem(*relative, found->recursive(), found->remoteIdentifier());
            }
        } else if (found->remoteIdentifier() != identifier) {
            // Only an unlinked subscription gets here, because subscription() returns nothing for
            // one at this place that is linked to another identifier.
            replacement = SubscribableItem(*relative, found->recursive(), identifier);
        }
        if (replacement) {
            // Erasing and inserting share one block, so that a lookup cannot find the directory
            // missing in between.
            onQueue([&] {
                selectiveSyncDirectories_.erase(*found);
                selectiveSyncDirectories_.insert(*replacement);
            });
        }
    }
    applyRefreshRule(before, resfreshListenToRemote);
}

// The old subscription may be the directory's own, one found by identifier, or an enclosing
// recursive one, and each case ends differently. A directory with no old subscription is treated
// as newly created at the new place, with a recursive subscription.
void SelectiveSyncHandler::checkAndUpdateSubscriptionForRenameDirectory(
    const URL& newURL, const URL& oldURL, const std::optional<ItemIdentifier>& remoteIdentifier,
    bool resfreshListenToRemote)
{
    SyncLog::selectiveSync()->debug("Rename {} to {}. Refresh {}", oldURL.string(), newURL.string(),
                                    flag(resfreshListenToRemote));
    const auto identifier = detail::identifierText(remoteIdentifier);
    const auto old = subscription(oldURL, ItemType::directory, identifier);
    if (!old) {
        checkAndAddSubscriptionForCreateDirectory(newURL, remoteIdentifier, resfreshListenToRemote, true);
        SyncLog::selectiveSync()->info("OldURL {} is not in the selective sync subscription", oldURL.string());
        return;
    }
    const auto newRelative = selective_sync::relativeLocalURL(newURL, rootDirectoryURL_);
    if (!newRelative) {
        SyncLog::selectiveSync()->error("Cannot get relative path from {} relative to {}", newURL.string(),
                                        rootDirectoryURL_.string());
        return;
    }
    // Looks by place alone: passing the identifier would find the old subscription again and not
    // what covers the new place.
    const auto target = subscription(newURL, ItemType::directory, std::nullopt);
    if (target && target->recursive() && old->recursive()) {
        // The new place is synced as a whole already.
        if (!isSameLocation(oldURL, newURL)) {
            // Without force this drops entries at or below the old place and leaves an enclosing
            // one. Renaming /A/X to /A/Y under a recursive /A therefore changes nothing. The call
            // applies the refresh rule itself.
            removeSubscription(oldURL, false, resfreshListenToRemote);
        }
        return;
    }

    // Taken from the found subscription and not from oldURL, since an identifier match can lie
    // elsewhere. It belongs to the local copy `old`, so erasing from the set does not affect it.
    const URL& oldRelative = old->relativeLocalURL();
    const SubscribableItemSet before = activeSubscriptions();
    std::vector<SubscribableItem> extra;
    // Say /B is recursive and holds C, and a partial /A becomes /B/A. The builder gives /B
    // non-recursive and /B/C recursive but leaves out /B/A, which is then added non-recursively.
    if (target && target->recursive() && !old->recursive()) {
        // A partially synced directory moves into a recursively synced area,
        // which is written out explicitly around it.
        extra = selectiveSyncTreeBuilder_.buildSelectiveSyncTree(newURL, *target);
        extra.emplace_back(*newRelative, false, old->remoteIdentifier());
    }

    onQueue([&] {
        std::vector<SubscribableItem> affected;
        // Entries are collected first and erased later, because erasing inside this loop would
        // invalidate its iterator.
        for (const auto& item : selectiveSyncDirectories_) {
            if (url_helpers::hasChild(oldRelative, item.relativeLocalURL())) {
                affected.push_back(item);
            }
        }
        // Tells the directory's own subscription from an enclosing one. With only a recursive /A,
        // renaming /A/B to /C finds /A, which is not at /A/B, so /C is added as a recursive
        // subscription.
        const bool exact = isSameLocation(selective_sync::subscriptionURL(*old, rootDirectoryURL_), oldURL);
        if (!exact && !(identifier && identifier == old->remoteIdentifier())) {
            // Covered by an enclosing recursive subscription, which stays.
            extra.emplace_back(*newRelative, true, identifier);
        } else {
            affected.push_back(*old);
            for (const auto& item : affected) {
                // Renaming a partial /A with a subscribed /A/B to /X yields /X and /X/B, each with
                // its old recursive flag.
                extra.push_back(reRooted(item, oldRelative, *newRelative, identifier));
            }
        }
        if (target) {
            // A recursive target has been written out in `extra`; left in the set, it would still
            // cover everything below it.
            affected.push_back(*target);
        }
        // Erasing comes before inserting, so an entry in both lists, as when the old and new place
        // are equal, is still there at the end.
        for (const auto& item : affected) {
            selectiveSyncDirectories_.erase(item);
        }
        selectiveSyncDirectories_.insert(extra.begin(), extra.end());
    });
    applyRefreshRule(before, resfreshListenToRemote);
}

// Removes the directory's subscription and those below it. An enclosing recursive subscription
// keeps covering the directory unless `force` asks for it to be split.
void SelectiveSyncHandler::removeSubscription(const URL& withURL, bool force, bool resfreshListenToRemote)
{
    SyncLog::selectiveSync()->debug("Delete {}, force {}. Refresh {}", withURL.string(), flag(force),
                                    flag(resfreshListenToRemote));
    const auto relative = selective_sync::relativeLocalURL(withURL, rootDirectoryURL_);
    if (!relative) {
        SyncLog::selectiveSync()->error("Can not create relativeOldPath for oldURL {}", withURL.string());
        return;
    }
    const SubscribableItemSet before = activeSubscriptions();
    // Fetched before anything is erased; afterwards a directory's own subscription could no longer
    // be found.
    const auto covering = fetchSelectiveSyncItem(withURL, ItemType::directory);

    onQueue([&] {
        const auto removed = std::erase_if(selectiveSyncDirectories_, [&](const SubscribableItem& item) {
            return isSameLocation(item.relativeLocalURL(), *relative) ||
                   url_helpers::hasChild(*relative, item.relativeLocalURL());
        });
        // Nothing removed means that the directory had no entry of its own, so `covering` encloses
        // it. With a recursive /A holding B and C, forcing out /A/B leaves /A non-recursive and
        // /A/C recursive.
        if (force && covering && covering->recursive() && removed == 0) {
            // The directory leaves a recursively synced area, which is
            // replaced by explicit subscriptions for everything around it.
            selectiveSyncDirectories_.erase(*covering);
            // The builder lists directories on disk while the queue is held, so other lookups wait
            // for it. If it cannot split the subscription it returns it unchanged, which puts the
            // erased one back.
            for (auto& item : selectiveSyncTreeBuilder_.buildSelectiveSyncTree(withURL, *covering)) {
                selectiveSyncDirectories_.insert(std::move(item));
            }
        }
    });
    applyRefreshRule(before, resfreshListenToRemote);
}

// Callers run this after their block has ended, because activeSubscriptions enters the queue
// itself. Comparing contents spares the delegate a refresh when a create or remove had no effect.
void SelectiveSyncHandler::applyRefreshRule(const SubscribableItemSet& before, bool resfreshListenToRemote)
{
    if (!resfreshListenToRemote) {
        return;
    }
    const SubscribableItemSet after = activeSubscriptions();
    if (after == before) {
        return;
    }
    if (auto delegate = listenToRemoteDelegate()) {
        // Reads the set once more, so the delegate gets the state at the moment of the call.
        delegate->refreshListenToRemote(activeSubscriptions());
    }
}

} // namespace korvana::sync
