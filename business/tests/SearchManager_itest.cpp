// The search below a directory against the service emulator: the request,
// the items made from the answer, the last results kept in memory and the
// recent patterns file, and every way a search ends.

#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/SearchManager.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/ListedDirectories.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using SearchResult = common::Result<SearchManager::Items, BusinessError>;

std::vector<std::string> searchNames(const SearchManager::Items& items)
{
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->name().fullName);
    }
    return out;
}

// Sets up a search manager and the services it works with on top of the emulator fixture. gtest
// builds a new fixture object for each test, so last results held in memory do not pass from one
// test to the next.
class SearchTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerOnlineFacade();
        services = std::make_shared<ItemServices>();
        services->apiFacade = facade;
        // The services own the lister and the search manager, and both keep this closure. A shared
        // pointer in it would make the services own themselves and never be freed. Once they are
        // gone, lock() gives null and the context carries no services.
        std::weak_ptr<const ItemServices> weak = services;
        const auto itemContext = [weak] {
            ItemContext value;
            value.services = weak.lock();
            return value;
        };
        services->remoteDirectories = std::make_shared<APIDirectoryLister>(facade, itemContext);
        patternFile = folder / "bfwSearch" / "recentPatterns.txt";
        search = std::make_shared<SearchManager>(patternFile, facade, itemContext);
        services->searchManager = search;
        // The same manager fills both roles, so a change made through one is seen through the
        // other.
        services->searchResults = search;

        // "/a" and "/b" each hold "doc-<dir>.txt" and a directory "Docs";
        // "/a/Docs" holds "deep doc.txt"; "/other.txt" matches nothing.
        ASSERT_EQ(server.addDirectories(userId, "/", "a", 1), 1U);
        ASSERT_EQ(server.addDirectories(userId, "/", "b", 1), 1U);
        // Directories get a number after the given name: "a" with a count of 1 is addressed as
        // "/a0", and "Docs" below it as "/a0/Docs0".
        ASSERT_EQ(server.addDirectories(userId, "/a0", "Docs", 1), 1U);
        ASSERT_EQ(server.addDirectories(userId, "/b0", "Docs", 1), 1U);
        ASSERT_EQ(server.addFiles(userId, "/a0", {{"doc-a.txt", "1"}, {"Z doc.txt", "22"}}, 1600000000), 2U);
        ASSERT_EQ(server.addFiles(userId, "/b0", {{"doc-b.txt", "1"}}, 1600000000), 1U);
        ASSERT_EQ(server.addFiles(userId, "/a0/Docs0", {{"deep doc.txt", "333"}}, 1600000000), 1U);
        ASSERT_EQ(server.addFiles(userId, "/", {{"other.txt", "4"}}, 1600000000), 1U);
    }

    ItemContext context() const
    {
        ItemContext made;
        made.services = services;
        return made;
    }

    // Answers null after a recorded failure, because gtest's ASSERT macros cannot be used in a
    // function that returns a value. Callers assert the result before they use it.
    std::shared_ptr<KorvanaDirectory> directory(const std::string& name)
    {
        auto found = testing::listedChildDirectory(KorvanaDirectory::root(context()), name);
        EXPECT_TRUE(found) << "no directory " << name;
        return found;
    }

    // Turns the asynchronous search into a blocking call. The completion is due on the main
    // thread, so the main run loop is turned until it has arrived; simply blocking here would keep
    // it from ever running. The lambda refers to locals of this function, which stay valid while
    // the loop waits. The thread check applies to every search made this way, including those
    // answered from memory.
    SearchResult find(const std::shared_ptr<KorvanaDirectory>& where, const std::string& pattern)
    {
        testing::Results<SearchManager::Items> results;
        bool onMain = false;
        searchDirectory(where, pattern, [&](SearchResult result) {
            onMain = platform::isMainThread();
            results.completion()(std::move(result));
        });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() > 0; }, 60s));
        EXPECT_TRUE(onMain);
        return results.one();
    }

    // Counts the requests that reached the emulator, which is how the tests tell an answer from
    // memory from one by the server.
    std::size_t searchCalls() const { return server.callCount("GET", "search"); }

    /// Runs what is queued on "BusinessProcessing" before this call.
    static void drainProcessing()
    {
        KorvanaDispatchQueue::businessProcessingQueue()->sync([] {});
    }

    // A missing file reads as empty text too, so checking that the file is gone needs exists()
    // instead.
    std::string patternText() const
    {
        std::ifstream in(patternFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<OnlineAPIFacade> facade;
    std::shared_ptr<ItemServices> services;
    std::shared_ptr<SearchManager> search;
    std::filesystem::path patternFile;
};

TEST_F(SearchTest, FindsItemsBelowTheDirectorySortedEachWithItsOwnParent)
{
    const auto a = directory("a0");
    ASSERT_TRUE(a);
    // The upper-case pattern finds names in lower case. In plain byte order "Z doc.txt" would come
    // before "deep doc.txt", as capitals sort before small letters; ignoring case puts it last.
    // "doc-b.txt" matches as well but lies below another directory.
    const auto found = find(a, "DOC");
    ASSERT_TRUE(found) << found.error().description();
    // Directories first, then by name ignoring case.
    EXPECT_EQ(searchNames(*found), (std::vector<std::string>{"Docs0", "deep doc.txt", "doc-a.txt", "Z doc.txt"}));
    // Two results of "/a0" share their "parent_id", not their parent object.
    const auto& docs = (*found)[0];
    const auto& docA = (*found)[2];
    const auto& zDoc = (*found)[3];
    ASSERT_TRUE(docA->parentDirectory() && zDoc->parentDirectory());
    EXPECT_EQ(docA->parentDirectory()->identifier(), a->identifier());
    EXPECT_EQ(zDoc->parentDirectory()->identifier(), a->identifier());
    // Compares pointers: the identifiers are equal, but each result holds a parent object of its
    // own.
    EXPECT_NE(docA->parentDirectory(), zDoc->parentDirectory());
    // "deep doc.txt" lies one level further down, so its parent is the found directory "Docs0" and
    // not the one searched.
    EXPECT_EQ((*found)[1]->parentDirectory()->identifier(), docs->identifier());
    EXPECT_EQ(searchNames(*search->lastSearchResults()), searchNames(*found));
    // The pattern is stored as typed, not in lower case, and without a line feed at the end.
    EXPECT_EQ(patternText(), "DOC");
}

TEST_F(SearchTest, RepeatedSearchIsAnsweredFromMemoryOnlyForTheSameDirectory)
{
    const auto a = directory("a0");
    const auto b = directory("b0");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(find(a, "doc-"));
    // Taken after the first search, so any later rise comes from the searches below.
    const auto calls = searchCalls();

    // The same directory and pattern: from memory, the file untouched.
    std::filesystem::remove(patternFile);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next search starts.
    std::ofstream(patternFile) << "doc-";
    const auto again = find(a, "doc-");
    ASSERT_TRUE(again);
    EXPECT_EQ(searchNames(*again), (std::vector<std::string>{"doc-a.txt"}));
    EXPECT_EQ(searchCalls(), calls);

    // Another directory with the same pattern asks the server and answers
    // that directory's items.
    const auto other = find(b, "doc-");
    ASSERT_TRUE(other);
    EXPECT_EQ(searchNames(*other), (std::vector<std::string>{"doc-b.txt"}));
    // Memory matched by pattern alone would have returned "doc-a.txt" without this one extra
    // request.
    EXPECT_EQ(searchCalls(), calls + 1);
}

TEST_F(SearchTest, RecentPatternsKeepTheLastThreeWithoutRepeats)
{
    const auto root = KorvanaDirectory::root(context());
    for (const char* pattern : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(find(root, pattern));
    }
    // Newest first: the fourth pattern pushes out "a", the oldest.
    EXPECT_EQ(search->lastSearchPatterns(), (std::vector<std::string>{"d", "c", "b"}));
    EXPECT_EQ(patternText(), "d\nc\nb");
    ASSERT_TRUE(find(root, "b"));
    // A repeated pattern moves to the front instead of appearing twice: d, c, b becomes b, d, c.
    EXPECT_EQ(search->lastSearchPatterns(), (std::vector<std::string>{"b", "d", "c"}));

    // What the file may hold instead.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> patterns;
    };
    // The text is split at line feeds, which gives one piece more than there are line feeds, so
    // empty text is one empty pattern and "x\n" is two. A file that is not valid UTF-8 is dropped
    // whole, including its good first line "ok". The last case is a single byte over the limit.
    const std::vector<Case> cases = {
        {"empty text", "", {""}},
        {"trailing line feed", "x\n", {"x", ""}},
        {"not UTF-8", "ok\n\xff\xfe", {}},
        {"larger than a pattern file", std::string(SearchManager::maximumPatternFileSize + 1, 'p'), {}},
    };
    for (const auto& c : cases) {
        std::ofstream(patternFile, std::ios::binary | std::ios::trunc) << c.content;
        // The patterns follow each new content, so they are read from the file at the time of the
        // call.
        EXPECT_EQ(search->lastSearchPatterns(), c.patterns) << c.name;
    }
    // A search over an unreadable file starts the list afresh.
    ASSERT_TRUE(find(root, "e"));
    // The last case above left the oversized file behind; the search replaces it and keeps none of
    // it.
    EXPECT_EQ(patternText(), "e");

    search->reset();
    EXPECT_FALSE(std::filesystem::exists(patternFile));
    EXPECT_TRUE(search->lastSearchPatterns().empty());
    EXPECT_FALSE(search->lastSearchResults());
}

TEST_F(SearchTest, AnswersOfTheServerAreReadOrRefused)
{
    const auto root = KorvanaDirectory::root(context());
    const auto item = [](const char* type, const char* id) {
        return nlohmann::json{{"id", id}, {"name", std::string("n") + id}, {"type", type}, {"path", "/x"},
                              {"size", 1}, {"mtime", 1}, {"readable", true}, {"writable", true},
                              {"mime_type", "text/plain"}, {"parent_id", "77"}};
    };
    struct Case {
        const char* name;
        nlohmann::json body;
        std::optional<std::vector<std::string>> names;
    };
    // In nlohmann's brace lists, entries that are all pairs starting with text make an object, and
    // other lists make an array. So {{"id", "1"}} is an object, while {item, 5} is an array with a
    // number in it. That one bad entry refuses the whole answer, although the item before it could
    // be read. An entry without a type is merely skipped. The "dir" entry comes first in the
    // expected names because directories sort before files.
    const std::vector<Case> cases = {
        {"empty result", {{"result", nlohmann::json::array()}}, std::vector<std::string>{}},
        {"links and unknown types are skipped",
         {{"result", {item("file", "1"), item("link", "2"), nlohmann::json{{"id", "3"}}, item("dir", "4")}}},
         std::vector<std::string>{"n4", "n1"}},
        {"empty object", nlohmann::json::object(), std::nullopt},
        {"no result", {{"members", nlohmann::json::array()}}, std::nullopt},
        {"result not an array", {{"result", {{"id", "1"}}}}, std::nullopt},
        {"result with a non-object", {{"result", {item("file", "1"), 5}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases use the same directory and pattern. Without the reset, the results of an
        // earlier case could answer from memory and the injected body would never be fetched.
        search->reset();
        server.injectFault({.method = "GET", .pathPattern = "search", .status = 200, .body = c.body.dump(), .times = 1});
        const auto found = find(root, "n");
        if (c.names) {
            ASSERT_TRUE(found) << c.name << ": " << found.error().description();
            EXPECT_EQ(searchNames(*found), *c.names) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error(), BusinessError::formatError(FormatError::missingJSONValue)) << c.name;
        }
    }
    // A server failure is handed on; the pattern was recorded before.
    server.injectFault({.method = "GET", .pathPattern = "search", .status = 500, .times = 1});
    const auto failed = find(root, "boom");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().kind(), BusinessError::Kind::cancelled);
    // The failed search still heads the recent patterns.
    EXPECT_EQ(search->lastSearchPatterns().front(), "boom");
}

TEST_F(SearchTest, SupersededAndCancelledSearchesNeverAnswerTheirCaller)
{
    const auto root = KorvanaDirectory::root(context());
    // The first request hangs at the server until cancelled.
    server.injectFault({.method = "GET", .pathPattern = "search", .delay = 5s, .times = 2});
    testing::Results<SearchManager::Items> first;
    testing::Results<SearchManager::Items> second;
    searchDirectory(root, "doc", first.completion());
    // Waits until the first request has reached the server, so that the second search replaces one
    // that is really running.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return searchCalls() == 1; }, 60s));
    searchDirectory(root, "other", second.completion());
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return searchCalls() == 2; }, 60s));
    // The first request's late answer has run by now; it leaves the second
    // request in place, so cancelling waits for that request.
    drainProcessing();
    // Work finished in the first pass may have queued more on the same queue; the second pass
    // waits for that as well.
    drainProcessing();
    int cancelled = 0;
    search->cancel([&] {
        EXPECT_TRUE(platform::isMainThread());
        ++cancelled;
    });
    // The request is still held at the server and the main loop has not been turned since
    // cancel(), so the closure must not have run yet.
    EXPECT_EQ(cancelled, 0);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return cancelled == 1; }, 60s));
    drainProcessing();
    // The condition never holds and the time limit is zero, so this only lets the main loop handle
    // what is already waiting. An answer wrongly queued there would arrive before the counts are
    // read.
    platform::RunLoop::main().runUntil([] { return false; }, 0s);
    EXPECT_EQ(first.count(), 0U);
    EXPECT_EQ(second.count(), 0U);

    // Without a running request the closure runs at once on the main thread.
    search->cancel([&] { ++cancelled; });
    // No run loop turn lies between the call and this check, so the closure must have run inside
    // cancel().
    EXPECT_EQ(cancelled, 2);
}

TEST_F(SearchTest, DeletedAndReplacedItemsKeepTheLastResultsInStep)
{
    const auto a = directory("a0");
    ASSERT_TRUE(a);
    const auto found = find(a, "doc");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 4U);
    // found is the test's own list and keeps all four items, so its indices stay usable while the
    // manager's list shrinks.
    const auto docs = (*found)[0];
    const auto zDoc = (*found)[3];

    // An item that never was a result is skipped; the later ones still go.
    const auto stranger = KorvanaFile::make(ItemIdentifier{"none"}, nullptr, "x", "text/plain", {}, context());
    // The unknown item comes first, so stopping at it would leave "Docs0" in the list. Removing
    // that directory does not take out "deep doc.txt" below it, which stays as a result of its
    // own.
    search->deleteItems({stranger, docs});
    EXPECT_EQ(searchNames(*search->lastSearchResults()),
              (std::vector<std::string>{"deep doc.txt", "doc-a.txt", "Z doc.txt"}));
    search->removeItems({ItemIdentifier{"none"}, zDoc->identifier()});
    EXPECT_EQ(searchNames(*search->lastSearchResults()), (std::vector<std::string>{"deep doc.txt", "doc-a.txt"}));

    const auto renamed = KorvanaFile::make((*found)[1]->identifier(), nullptr, "renamed", "text/plain", {}, context());
    // The new item takes the old one's place and the list is not sorted again: "renamed" stays
    // ahead of "doc-a.txt". The call after it uses an identifier that is not in the list and must
    // add nothing.
    search->replace(renamed->identifier(), renamed);
    search->replace(ItemIdentifier{"none"}, stranger);
    EXPECT_EQ(searchNames(*search->lastSearchResults()), (std::vector<std::string>{"renamed", "doc-a.txt"}));
}

} // namespace
} // namespace korvana::business
