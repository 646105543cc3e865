#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ItemServices.h>

#include <KorvanaCommon/Cancelable.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

class BasicItem;
class InternalBasicItem;
class KorvanaDirectory;
struct ItemContext;

/// The server's name search below a directory, with the items of the last
/// search kept in memory and the last three patterns in a small text file
/// (most recent first, one per line, no line feed after the last).
///
/// A search answered from memory needs the same directory, token scope and
/// pattern as the one that produced the last results. A new search cancels
/// the running one, whose caller then never hears back; a cancelled request
/// runs the closure given to `cancel` instead. Safe to call from any thread;
/// completions run on the main queue.
class SearchManager final : public SearchResults, public std::enable_shared_from_this<SearchManager> {
public:
    using Items = std::vector<std::shared_ptr<BasicItem>>;
    using Completion = std::function<void(common::Result<Items, BusinessError>)>;

    /// `patternFile`: where the recent patterns live. `context`: the
    /// account's view for the items made from answers, asked on each answer.
    SearchManager(std::filesystem::path patternFile, std::shared_ptr<APIFacade> apiFacade,
                  std::function<ItemContext()> context);

    /// Searches `pattern` (sent as it is) below `directory` under `scope`.
    /// An encrypted directory fails with `unavailableFeatureForEncryptedItem`
    /// and nothing else changes. The results are sorted by the stored sort
    /// option. Completion once, on the main queue, unless the search is
    /// superseded or cancelled.
    void search(const std::string& pattern, const std::shared_ptr<KorvanaDirectory>& directory,
                const BusinessTokenScope& scope, Completion completion);

    /// The recent patterns, most recent first: empty when the file is
    /// missing, unreadable, larger than a pattern file can be, or not UTF-8.
    std::vector<std::string> lastSearchPatterns() const;
    /// Keeps the first three and writes them atomically; a failure is ignored.
    void setLastSearchPatterns(const std::vector<std::string>& patterns) const;

    /// The last results, none when there are none.
    std::optional<Items> lastSearchResults() const;

    /// Forgets the last results and cancels the running request; `completion`
    /// runs on the main queue once that request has reported its
    /// cancellation, or at once when none runs.
    void cancel(std::function<void()> completion);
    /// Puts `item` in place of the last result with that identifier.
    void replace(const ItemIdentifier& identifier, std::shared_ptr<BasicItem> item);
    /// Removes each last result of the same kind and hash as one of `items`;
    /// items that are not among the results are skipped.
    void deleteItems(const std::vector<std::shared_ptr<BasicItem>>& items);
    /// Drops the cancellation closure without running it, cancels, and
    /// removes the patterns file.
    void reset();

    // SearchResults: the item operations keep the last results in step.
    void removeItems(const std::vector<ItemIdentifier>& identifiers) override;
    void replaceItem(const ItemIdentifier& identifier, std::shared_ptr<InternalBasicItem> replacement) override;

    /// The largest patterns file that is read; a larger one reads as empty.
    static constexpr std::size_t maximumPatternFileSize = 64 * 1024;
    static constexpr std::size_t maximumPatternCount = 3;

private:
    /// What a result set was made for: the directory's parameters, the token
    /// scope and the pattern.
    struct Key {
        std::string directoryParameters;
        std::string scope;
        std::string pattern;
        friend bool operator==(const Key&, const Key&) = default;
    };

    void handleAnswer(const std::shared_ptr<common::Cancelable>& request, const Key& key,
                      const BusinessTokenScope& scope, BusinessResult<api::JSONObject> answer, Completion completion);
    void recordPattern(const std::string& pattern) const;

    const std::filesystem::path patternFile_;
    const std::shared_ptr<APIFacade> apiFacade_;
    const std::function<ItemContext()> context_;

    mutable std::mutex mutex_;
    std::optional<Items> lastSearchResults_;
    std::optional<Key> lastSearchKey_;
    std::shared_ptr<common::Cancelable> searchRequest_;
    std::function<void()> cancellationBlock_;
};

/// The search of a directory as callers start it: on "BusinessProcessing",
/// through the search manager of the directory's services, under the user's
/// own token scope; the result reaches `completion` on the main queue. Fails
/// with `dependency` when the directory's services have no search manager.
void searchDirectory(const std::shared_ptr<KorvanaDirectory>& directory, const std::string& pattern,
                     SearchManager::Completion completion);

} // namespace korvana::business
