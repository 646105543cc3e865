/*
 * Builds a rename event from full URLs by reducing the original one to a root-relative path, and
 * gives no event when that fails.
 */
#include <KorvanaSync/core/SyncEvent.h>

#include <KorvanaSync/core/UrlHelpers.h>

namespace korvana::sync {

std::optional<SyncEvent> SyncEvent::localItemRenamedDueToNameConflict(const URL& originalURL,
                                                                      const URL& rootDirectoryURL, std::string newName)
{
    const auto relative = url_helpers::relative(originalURL, rootDirectoryURL);
    if (!relative) {
        return std::nullopt;
    }
    // The leading slash makes "a/b.txt" into "/a/b.txt".
    return localItemRenamedDueToNameConflict("/" + relative->generic_string(), std::move(newName));
}

} // namespace korvana::sync
