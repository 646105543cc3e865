/*
 * Searches a directory through the API facade, keeps the latest results, and stores recent
 * patterns in a private file, newest first. search answers from the kept results when directory
 * parameters, scope and pattern are unchanged; otherwise it cancels the running request, records
 * the pattern and asks the facade. handleAnswer turns the answer into sorted items, keeps them and
 * delivers them on the main queue. One mutex guards the kept results, their key, the running
 * request and the cancellation block. The edit methods change the kept results in place, so a
 * later cached answer shows the edits.
 */
#include <KorvanaBusiness/SearchManager.h>

#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/PrivateFile.h>
#include <KorvanaBusiness/operations/ItemSorting.h>

#include <KorvanaCommon/UTF8.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogChannel.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <typeinfo>

namespace korvana::business {

namespace {

platform::LogChannel& searchLog()
{
    return BusinessLog::channel(BusinessLogChannel::search);
}

void runSearchBlockOnMain(std::function<void()> work)
{
    if (work) {
        callAsynchronous(platform::DispatchQueue::main(), std::move(work));
    }
}

// Posts the completion instead of calling it directly, so it does not run under a lock held by the
// caller. An empty completion drops the result.
void deliverSearchResult(const SearchManager::Completion& completion, common::Result<SearchManager::Items, BusinessError> result)
{
    if (completion) {
        runSearchBlockOnMain([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
    }
}

/// A directory known only by its identifier: every search result gets one of
/// its own, as results come from many directories.
std::shared_ptr<KorvanaDirectory> detachedSearchParent(std::string identifier, const ItemContext& context)
{
    return KorvanaDirectory::make(ItemIdentifier{std::move(identifier)}, nullptr, "", std::nullopt, 0,
                                  KorvanaMetaData::directoryDefault(), context);
}

/// The items of a "result" array, in order; objects of another "type" and
/// objects the items cannot read are left out.
std::vector<std::shared_ptr<InternalBasicItem>> searchResultItems(const nlohmann::json& objects,
                                                            const BusinessTokenScope& scope,
                                                            const ItemContext& context)
{
    const auto detached = detachedSearchParent("", context);
    std::vector<std::shared_ptr<InternalBasicItem>> items;
    for (const auto& object : objects) {
        const auto type = object.find("type");
        const bool isText = type != object.end() && type->is_string();
        if (!isText || (*type != "dir" && *type != "file")) {
            BusinessLog::channel(BusinessLogChannel::directoryListing)
                .error("unknown item type (" + (isText ? "Optional(\"" + type->get<std::string>() + "\")" : "nil") +
                       " for: " + object.dump() + ")");
            continue;
        }
        auto parent = detached;
        if (const auto parentId = object.find("parent_id"); parentId != object.end() && parentId->is_string() &&
                                                             parentId->get<std::string>() != detached->identifier().value) {
            parent = detachedSearchParent(parentId->get<std::string>(), context);
        }
        std::shared_ptr<InternalBasicItem> item;
        if (*type == "dir") {
            item = KorvanaDirectory::fromAPI(object, {}, parent, CryptoItemInfoOption::fetch(), context);
        } else {
            item = KorvanaFile::fromAPI(object, {}, parent, CryptoItemInfoOption::fetch(), context);
        }
        if (item) {
            item->setAccessTokenScope(scope);
            items.push_back(std::move(item));
        }
    }
    return items;
}

/// The sorted items of a search answer, or `formatError(missingJSONValue)`
/// for an answer without an array of objects under "result".
common::Result<SearchManager::Items, BusinessError> itemsOfSearchAnswer(const api::JSONObject& answer,
                                                                  const BusinessTokenScope& scope,
                                                                  const ItemContext& context)
{
    const auto result = answer.find("result");
    // all_of holds for an empty array, so a search without hits is a valid answer with no items,
    // not a format error.
    const bool isObjectArray =
        result != answer.end() && result->is_array() &&
        std::all_of(result->begin(), result->end(), [](const nlohmann::json& object) { return object.is_object(); });
    if (answer.empty() || !isObjectArray) {
        searchLog().error("unexpected search result format: " + answer.dump());
        return std::unexpected(BusinessError::formatError(FormatError::missingJSONValue));
    }
    const auto items = sortedBySettings(searchResultItems(*result, scope, context));
    return SearchManager::Items(items.begin(), items.end());
}

} // namespace

SearchManager::SearchManager(std::filesystem::path patternFile, std::shared_ptr<APIFacade> apiFacade,
                             std::function<ItemContext()> context)
    : patternFile_(std::move(patternFile))
    , apiFacade_(std::move(apiFacade))
    , context_(std::move(context))
{
}

// Splits the file at newlines: two lines "b" and "a" give b first, the newer one. A file that
// cannot be read, is too large or is not valid UTF-8 counts as no history.
std::vector<std::string> SearchManager::lastSearchPatterns() const
{
    std::ifstream in(patternFile_, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string text;
    // One byte more than allowed is requested, so a file over the limit shows up as too long
    // instead of being cut silently.
    text.resize(maximumPatternFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return {};
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maximumPatternFileSize || !common::isWellFormedUTF8(text)) {
        return {};
    }
    std::vector<std::string> patterns;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        patterns.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return patterns;
        }
        start = end + 1;
    }
}

// Patterns past the maximum are dropped from the end, where the oldest are, since recordPattern
// puts new ones in front. A failed write is ignored: the search still runs, only the history is
// not updated.
void SearchManager::setLastSearchPatterns(const std::vector<std::string>& patterns) const
{
    std::string text;
    for (std::size_t index = 0; index < patterns.size() && index < maximumPatternCount; ++index) {
        if (index > 0) {
            text += '\n';
        }
        text += patterns[index];
    }
    (void)writePrivateFileAtomically(patternFile_, text);
}

// Moves a known pattern to the front instead of storing it twice: recording b in a, b, c gives b,
// a, c.
void SearchManager::recordPattern(const std::string& pattern) const
{
    auto patterns = lastSearchPatterns();
    if (const auto found = std::find(patterns.begin(), patterns.end(), pattern); found != patterns.end()) {
        patterns.erase(found);
    }
    patterns.insert(patterns.begin(), pattern);
    setLastSearchPatterns(patterns);
}

// Returns a copy. Nullopt means no finished search is kept; an empty list means one is kept but
// holds no items.
std::optional<SearchManager::Items> SearchManager::lastSearchResults() const
{
    std::lock_guard lock(mutex_);
    return lastSearchResults_;
}

void SearchManager::search(const std::string& pattern, const std::shared_ptr<KorvanaDirectory>& directory,
                           const BusinessTokenScope& scope, Completion completion)
{
    if (!directory) {
        deliverSearchResult(completion, std::unexpected(BusinessError::unsupported(
                                "nil does not conform to Directory & KvQueryParameterGenerator & Searchable")));
        return;
    }
    if (directory->isEncrypted()) {
        deliverSearchResult(completion, std::unexpected(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem)));
        return;
    }
    const auto directoryParameters = directory->queryParameters();
    Key key{directoryParameters.dump(), scope.description(), pattern};
    {
        std::unique_lock lock(mutex_);
        if (lastSearchResults_ && lastSearchKey_ == key) {
            const auto patterns = lastSearchPatterns();
            // The pattern must also still head the stored history. If the file was changed,
            // removed or could not be written, the search goes to the server again.
            if (!patterns.empty() && patterns.front() == pattern) {
                auto results = *lastSearchResults_;
                lock.unlock();
                searchLog().info("returning cached search for '" + pattern + "': " + std::to_string(results.size()));
                deliverSearchResult(completion, std::move(results));
                return;
            }
        }
    }
    // The listing fields of a search; the items are sorted here.
    nlohmann::json parameters = {{"fields", APIQuerys::search()}};
    // A directory parameter replaces a default of the same name, and the pattern is set last so
    // that nothing overrides it.
    for (const auto& [name, value] : directoryParameters.items()) {
        parameters[name] = value;
    }
    parameters["pattern"] = pattern;

    // Clears the kept results and stops the previous request. The null block also takes the place
    // of an older one, so that request's cancelled answer runs nothing.
    cancel(nullptr);
    recordPattern(pattern);

    // The handler learns its own request through this slot, filled once the
    // facade has returned it.
    // The request holds the handler: the handler holds the request weakly.
    auto ownRequest = std::make_shared<std::weak_ptr<common::Cancelable>>();
    // The answer may come on the processing queue while this thread is still filling the slot, so
    // both sides take this mutex. An answer that arrives first finds the slot empty.
    auto requestMutex = std::make_shared<std::mutex>();
    // A running request does not keep the manager alive. The manager has to be owned by a
    // shared_ptr: otherwise this pointer is empty and the handler takes the branch for a manager
    // that is gone.
    std::weak_ptr<SearchManager> weak = weak_from_this();
    auto request = apiFacade_->search(
        APIFacadeCommonParameter{std::move(parameters), KorvanaDispatchQueue::businessProcessingQueue(), scope},
        [weak, key, scope, contextOf = context_, ownRequest, requestMutex,
         completion](BusinessResult<api::JSONObject> answer) mutable {
            std::shared_ptr<common::Cancelable> own;
            {
                std::lock_guard lock(*requestMutex);
                own = ownRequest->lock();
            }
            if (const auto self = weak.lock()) {
                self->handleAnswer(own, key, scope, std::move(answer), std::move(completion));
                return;
            }
            // The manager is gone: the caller still hears back, nothing is kept.
            if (!answer) {
                // As in handleAnswer, a cancelled search does not reach its completion.
                if (answer.error().kind() != BusinessError::Kind::cancelled) {
                    deliverSearchResult(completion, std::unexpected(answer.error()));
                }
                return;
            }
            deliverSearchResult(completion, itemsOfSearchAnswer(*answer, scope, contextOf ? contextOf() : ItemContext{}));
        });
    {
        std::lock_guard lock(*requestMutex);
        *ownRequest = request;
    }
    std::lock_guard lock(mutex_);
    searchRequest_ = std::move(request);
}

// A cancelled request runs the block given to cancel in place of the completion. Another error or
// a malformed answer reaches the completion and keeps nothing; a good answer is kept first and
// then delivered.
void SearchManager::handleAnswer(const std::shared_ptr<common::Cancelable>& request, const Key& key,
                                 const BusinessTokenScope& scope, BusinessResult<api::JSONObject> answer, Completion completion)
{
    {
        // Only this answer's own request is cleared: a newer search's stays.
        std::lock_guard lock(mutex_);
        if (request && searchRequest_ == request) {
            searchRequest_.reset();
        }
    }
    if (!answer) {
        searchLog().error("search error: " + answer.error().description());
        if (answer.error().kind() == BusinessError::Kind::cancelled) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex_);
                block = cancellationBlock_;
            }
            runSearchBlockOnMain(std::move(block));
            return;
        }
        deliverSearchResult(completion, std::unexpected(answer.error()));
        return;
    }
    auto items = itemsOfSearchAnswer(*answer, scope, context_ ? context_() : ItemContext{});
    if (!items) {
        deliverSearchResult(completion, std::move(items));
        return;
    }
    {
        // Results and key are set under one lock so that search cannot pair new results with an
        // old key.
        std::lock_guard lock(mutex_);
        lastSearchResults_ = *items;
        lastSearchKey_ = key;
    }
    // at finds "result" here, as an answer without it has already failed above. The two counts
    // differ when objects were skipped: ten objects with one of an unknown type log 9 results,
    // expected 10.
    const auto expected = answer->at("result").size();
    searchLog().info("search for '" + key.pattern + "': " + std::to_string(items->size()) + " results (expected: " +
                     std::to_string(expected) + ")");
    deliverSearchResult(completion, std::move(items));
}

// With no request the completion is posted at once; with one it is kept as the cancellation block
// and runs when handleAnswer receives the cancelled error.
void SearchManager::cancel(std::function<void()> completion)
{
    std::shared_ptr<common::Cancelable> request;
    {
        std::lock_guard lock(mutex_);
        lastSearchResults_.reset();
        lastSearchKey_.reset();
        request = searchRequest_;
        if (request) {
            cancellationBlock_ = completion;
        }
    }
    if (request) {
        // Called without the lock: if the request answers from within cancel, handleAnswer takes
        // the same mutex.
        request->cancel();
        return;
    }
    runSearchBlockOnMain(std::move(completion));
}

// Swaps the first match only and leaves the key, so a cached answer holds the new item. A null
// item leaves a null entry, which is why the edit methods test each result.
void SearchManager::replace(const ItemIdentifier& identifier, std::shared_ptr<BasicItem> item)
{
    std::lock_guard lock(mutex_);
    if (!lastSearchResults_) {
        return;
    }
    for (auto& result : *lastSearchResults_) {
        if (result && result->identifier().value == identifier.value) {
            result = std::move(item);
            return;
        }
    }
}

// Removes at most one result per given item, matched by dynamic type and hash, so a file and a
// directory with equal hashes stay distinct. removeItems instead goes by identifier and takes out
// every match.
void SearchManager::deleteItems(const std::vector<std::shared_ptr<BasicItem>>& items)
{
    std::lock_guard lock(mutex_);
    for (const auto& removed : items) {
        if (!lastSearchResults_ || lastSearchResults_->empty()) {
            return;
        }
        if (!removed) {
            continue;
        }
        auto& results = *lastSearchResults_;
        const auto found = std::find_if(results.begin(), results.end(), [&](const std::shared_ptr<BasicItem>& result) {
            return result && typeid(*result) == typeid(*removed) && result->hashValue() == removed->hashValue();
        });
        if (found != results.end()) {
            results.erase(found);
        }
    }
}

void SearchManager::removeItems(const std::vector<ItemIdentifier>& identifiers)
{
    std::lock_guard lock(mutex_);
    if (!lastSearchResults_) {
        return;
    }
    auto& results = *lastSearchResults_;
    std::erase_if(results, [&](const std::shared_ptr<BasicItem>& result) {
        return result && std::find(identifiers.begin(), identifiers.end(), result->identifier()) != identifiers.end();
    });
}

void SearchManager::replaceItem(const ItemIdentifier& identifier, std::shared_ptr<InternalBasicItem> replacement)
{
    replace(identifier, std::move(replacement));
}

void SearchManager::reset()
{
    {
        std::lock_guard lock(mutex_);
        // cancel stores its block only when a request is running, so an older block has to be
        // dropped here.
        cancellationBlock_ = nullptr;
    }
    cancel(nullptr);
    std::error_code ignored;
    // A file that does not exist is no error here.
    std::filesystem::remove(patternFile_, ignored);
}

// Moves the work to the processing queue, so the pattern file is read and written off the calling
// thread. A null directory ends as a missing service here, before search could report it.
void searchDirectory(const std::shared_ptr<KorvanaDirectory>& directory, const std::string& pattern,
                     SearchManager::Completion completion)
{
    KorvanaDispatchQueue::businessProcessingQueue()->async([directory, pattern, completion] {
        const auto services = directory ? directory->services() : nullptr;
        if (!services || !services->searchManager) {
            deliverSearchResult(completion, std::unexpected(missingService("searchManager")));
            return;
        }
        services->searchManager->search(pattern, directory, BusinessTokenScope::userSpace(), completion);
    });
}

} // namespace korvana::business
