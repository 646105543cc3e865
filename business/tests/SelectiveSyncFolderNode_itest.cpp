// The selective-sync folder picker's nodes against the service emulator:
// directories listed through the items' services over the online API facade,
// the choice of a business sync facade over real settings, and the
// three-state marks laid over what the walk loaded.

#include <KorvanaBusiness/DirectoryHierarchyStateNode.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/SelectiveSyncFolderNode.h>

#include <support/SharedManagerFacade.h>
#include <support/BusinessTestSupport.h>
#include <support/RecordingKeychain.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <KorvanaEmulator/FaultRule.h>
#include <KorvanaEmulator/ItemFlags.h>

#include <gtest/gtest.h>

#include <map>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using State = SelectiveSyncItemState;
using testing::Results;

class FolderPickerTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        apiFacade = testing::sharedManagerOnlineFacade();
        // The item services as the component provider makes them: the remote
        // listing over the API facade, items made with the same services.
        services = std::make_shared<ItemServices>();
        services->apiFacade = apiFacade;
        std::weak_ptr<const ItemServices> weak = services;
        services->remoteDirectories = std::make_shared<APIDirectoryLister>(apiFacade, [weak] {
            ItemContext context;
            context.services = weak.lock();
            return context;
        });
        services->temporaryDirectory = folder;
        settings = std::make_shared<settings::KorvanaSettingsManager>(
            settings::KvSettingsUserDefaultsProtocol::forUserDefaults(
                platform::UserDefaults::atPath(folder / "suite.json")),
            std::nullopt, true, std::make_shared<testing::RecordingKeychain>());
        settings->setAccountId("alice");
        syncFacade = std::make_shared<KvBusinessSyncFacade>(nullptr, settings);

        // "/" holds "a b%20c", Empty, Photos (2019, 2020 with Summer) and
        // Private, which the user may not read.
        for (const char* path : {"/Photos", "/Photos/2019", "/Photos/2020", "/Photos/2020/Summer", "/Empty",
                                 "/Private", "/Private/inner", "/a b%20c", "/a b%20c/x"}) {
            makeDirectory(path);
        }
        server.setItemFlags(userId, "/Private", emulator::ItemFlags{.readable = false});
    }

    void makeDirectory(const std::string& path)
    {
        Results<api::JSONObject> made;
        apiFacade->createDirectory(
            APIFacadeCommonParameter{{{"path", path}}, KorvanaDispatchQueue::businessProcessingQueue()},
            made.completion());
        const auto result = made.one();
        ASSERT_TRUE(result.has_value()) << path << ": " << result.error().description();
    }

    SelectiveSyncFolderNode::Pointer rootNode()
    {
        ItemContext context;
        context.services = services;
        return SelectiveSyncFolderNode::root(context, syncFacade);
    }

    /// Runs a walk and waits on the main loop for its one answer.
    common::Result<SelectiveSyncFolderNode::Pointer, BusinessError> walk(const SelectiveSyncFolderNode::Pointer& node,
                                                                         std::size_t levels,
                                                                         bool cancelAtOnce = false)
    {
        auto answers = std::make_shared<std::vector<common::Result<SelectiveSyncFolderNode::Pointer, BusinessError>>>();
        bool offMain = false;
        auto handle = node->directoryHierarchy(levels, false, [answers, &offMain](auto result) {
            offMain = offMain || !platform::isMainThread();
            answers->push_back(std::move(result));
        });
        if (cancelAtOnce) {
            handle->cancel();
        }
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !answers->empty(); }, 60s));
        EXPECT_EQ(answers->size(), 1U);
        EXPECT_FALSE(offMain);
        if (answers->empty()) {
            return std::unexpected(BusinessError::unsupported("no answer"));
        }
        return answers->front();
    }

    std::shared_ptr<OnlineAPIFacade> apiFacade;
    std::shared_ptr<ItemServices> services;
    std::shared_ptr<settings::KorvanaSettingsManager> settings;
    std::shared_ptr<KvBusinessSyncFacade> syncFacade;
};

/// Path to loaded children's paths (absent: not loaded) of every node below.
std::map<std::string, std::optional<std::vector<std::string>>> loaded(const std::shared_ptr<DirectoryHierarchyNode>& top)
{
    std::map<std::string, std::optional<std::vector<std::string>>> out;
    std::vector<std::shared_ptr<DirectoryHierarchyNode>> pending{top};
    while (!pending.empty()) {
        const auto node = pending.back();
        pending.pop_back();
        auto& entry = out[node->path().value_or("?")];
        if (const auto children = node->loadedChildren()) {
            entry.emplace();
            for (const auto& child : *children) {
                entry->push_back(child->path().value_or("?"));
                pending.push_back(child);
            }
        }
    }
    return out;
}

std::map<std::string, State> states(const std::shared_ptr<DirectoryHierarchyStateNode>& top)
{
    std::map<std::string, State> out;
    std::vector<std::shared_ptr<DirectoryHierarchyStateNode>> pending{top};
    while (!pending.empty()) {
        const auto node = pending.back();
        pending.pop_back();
        out[node->path()] = node->state();
        pending.insert(pending.end(), node->children().begin(), node->children().end());
    }
    return out;
}

using Paths = std::optional<std::vector<std::string>>;

TEST_F(FolderPickerTest, WalkLoadsReadableSubfoldersAndTheChoiceMarksThem)
{
    const auto root = rootNode();
    EXPECT_FALSE(root->loadedChildren());
    EXPECT_FALSE(root->hasChildren());

    // Two levels: the root's readable folders in name order; below them only
    // those with members are walked, and the second level is the last.
    const auto walked = walk(root, 2);
    ASSERT_TRUE(walked.has_value()) << walked.error().description();
    EXPECT_EQ(*walked, root);
    EXPECT_TRUE(root->hasChildren());
    EXPECT_EQ(loaded(root), (std::map<std::string, Paths>{
                                {"/", std::vector<std::string>{"/a b%20c", "/Empty", "/Photos"}},
                                {"/a b%20c", std::vector<std::string>{"/a b%20c/x"}},
                                {"/a b%20c/x", std::nullopt},
                                {"/Empty", std::nullopt},
                                {"/Photos", std::vector<std::string>{"/Photos/2019", "/Photos/2020"}},
                                {"/Photos/2019", std::nullopt},
                                {"/Photos/2020", std::nullopt},
                            }));

    // The tree of marks reads the facade's choice; names that look encoded
    // stay as they are.
    syncFacade->setSelectiveSyncItems(
        {SelectiveSyncItem("/Photos", true), SelectiveSyncItem("/a b%20c", false)});
    const auto marks = DirectoryHierarchyStateNode::fromHierarchy(root);
    EXPECT_EQ(states(marks), (std::map<std::string, State>{{"/", State::off},
                                                             {"/a b%20c", State::mixed},
                                                             {"/a b%20c/x", State::off},
                                                             {"/Empty", State::off},
                                                             {"/Photos", State::on},
                                                             {"/Photos/2019", State::on},
                                                             {"/Photos/2020", State::on}}));

    // Deeper walks fill in what the first one left out.
    ASSERT_TRUE(walk(root, 3).has_value());
    EXPECT_EQ(loaded(root).at("/Photos/2020"), (Paths{std::vector<std::string>{"/Photos/2020/Summer"}}));

    // A tree that outlives the sync facade reads as having none: all off.
    std::weak_ptr<KvBusinessSyncFacade> gone = syncFacade;
    syncFacade.reset();
    ASSERT_TRUE(gone.expired());
    const auto orphaned = states(DirectoryHierarchyStateNode::fromHierarchy(root));
    for (const auto& [path, state] : orphaned) {
        EXPECT_EQ(state, State::off) << path;
    }
}

TEST_F(FolderPickerTest, FailedOrCancelledWalksLeaveTheLoadedChildren)
{
    const auto root = rootNode();
    ASSERT_TRUE(walk(root, 1).has_value());
    const auto before = loaded(root);
    ASSERT_EQ(before.at("/"), (Paths{std::vector<std::string>{"/a b%20c", "/Empty", "/Photos"}}));

    // A listing fails: the walk fails with it and the root keeps the
    // children of the walk before.
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 500, .times = 1});
    const auto first = walk(root, 2);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(loaded(root), before);

    // A walk cancelled before its listing answered ends as cancelled.
    server.injectFault({.method = "GET", .pathPattern = "dir", .delay = 2000ms, .times = 1});
    const auto cancelled = walk(root, 2, true);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), BusinessError::Kind::cancelled);
    EXPECT_EQ(loaded(root), before);
}

TEST_F(FolderPickerTest, OneLevelForZeroOrOneAndTheLastFailingChildDecides)
{
    for (const std::size_t levels : {0U, 1U}) {
        const auto root = rootNode();
        ASSERT_TRUE(walk(root, levels).has_value()) << levels;
        EXPECT_EQ(loaded(root), (std::map<std::string, Paths>{
                                    {"/", std::vector<std::string>{"/a b%20c", "/Empty", "/Photos"}},
                                    {"/a b%20c", std::nullopt},
                                    {"/Empty", std::nullopt},
                                    {"/Photos", std::nullopt},
                                }))
            << levels;
    }

    // Both walked children fail; the one answered last names the error.
    const auto root = rootNode();
    server.injectFault({.method = "GET", .pathPattern = "dir", .times = 1});
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 500, .times = 1});
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 404, .delay = 300ms, .times = 1});
    const auto failed = walk(root, 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), BusinessError::apiError(api::APIError::byStatusCode(404, "")))
        << failed.error().description();
    EXPECT_EQ(loaded(root).at("/"), std::nullopt);

    // Cancelled while the second level is listed: cancelled, nothing set.
    server.injectFault({.method = "GET", .pathPattern = "dir", .times = 1});
    server.injectFault({.method = "GET", .pathPattern = "dir", .delay = 5000ms});
    const auto calls = server.callCount("GET", "dir");
    std::optional<common::Result<SelectiveSyncFolderNode::Pointer, BusinessError>> answer;
    const auto handle = root->directoryHierarchy(3, false, [&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return server.callCount("GET", "dir") >= calls + 2; }, 60s));
    handle->cancel();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return answer.has_value(); }, 60s));
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind(), BusinessError::Kind::cancelled);
    EXPECT_EQ(loaded(root).at("/"), std::nullopt);
    server.clearFaults();
}

} // namespace
} // namespace korvana::business
