// The block-hash comparison of a local file with its copy on the service
// emulator: how many hash requests a comparison sends, which blocks it
// reports against a brute-force comparison of the bytes, and how it refuses
// answers that do not fit the request.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/EmulatorFixture.h"
#include "support/RandomContent.h"
#include "support/ListenerFakes.h"
#include "support/TempFolder.h"

#include <KorvanaBusiness/SyncFileContentHashes.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/SyncDiffResolverTask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

namespace korvana::sync {
namespace {

using testing::MiB;

namespace fs = std::filesystem;
using namespace testing;
using Container = SyncFileContentHashContainer;
using ContainerPointer = std::shared_ptr<const Container>;


/// The emulator's communicator, recording every hash request and letting a
/// test act when one is sent or change the answer before the engine sees it.
class RecordingHost : public HostSyncAPICommunicator {
public:
    struct Request {
        std::uint64_t level;
        // Empty when the request names no byte range, as in the first request of a comparison; the
        // request for the next level down carries one.
        std::optional<Range> range;
    };

    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
                  Completion<ContainerPointer> completion) override
    {
        // The hook is copied into a local under the lock, so the completion built below owns its
        // own copy and does not read the member again when the answer arrives.
        std::function<void(Container&)> change;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({level, andRange});
            change = changeAnswer;
        }
        // Called after the request is recorded and after the lock is released. A hook may
        // therefore call requests() without deadlocking on the non-recursive mutex, and it already
        // finds the current request in the list.
        if (onRequest) {
            onRequest();
        }
        if (change) {
            completion = [change, completion = std::move(completion)](common::Result<ContainerPointer, SyncAPIError> result) {
                // Failures and null containers pass through untouched. A real answer is shared and
                // const, so the hook works on a copy and the completion receives a pointer to that
                // copy.
                if (result && *result) {
                    auto copy = std::make_shared<Container>(**result);
                    change(*copy);
                    result = ContainerPointer(copy);
                }
                completion(std::move(result));
            };
        }
        HostSyncAPICommunicator::fileHash(forRemoteIdentifier, level, andRange, std::move(completion));
    }

    // Returns a snapshot by value, so a test can index into it while further requests may still be
    // appended.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::function<void()> onRequest;
    std::function<void(Container&)> changeAnswer;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

/// The blocks of `level` whose bytes differ between the two contents (a block
/// present in one content only counts as differing), ascending.
std::vector<std::uint64_t> bruteForceDifferences(const std::string& a, const std::string& b, std::uint64_t level)
{
    // At level 1 a block is 1 MiB. Two contents of 3 MiB + 1000 bytes are then compared at offsets
    // 0, 1, 2 and 3 MiB, which makes four blocks, the last holding only 1000 bytes.
    const auto blockSize = static_cast<std::size_t>(FileBlock::blockSize(level));
    std::vector<std::uint64_t> blocks;
    for (std::size_t offset = 0, block = 0; offset < std::max(a.size(), b.size()); offset += blockSize, ++block) {
        // substr throws when the offset lies past the end, hence the check. Past the end of the
        // shorter content the empty string stands in, so a block found on one side only compares
        // as different. At the end of a content substr clips the block to the bytes left.
        const std::string left = offset < a.size() ? a.substr(offset, blockSize) : std::string();
        const std::string right = offset < b.size() ? b.substr(offset, blockSize) : std::string();
        if (left != right) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> blocks)
{
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// GoogleTest builds a new fixture object for each test, so the host starts with no recorded
// requests and no hooks. Within one test the request list keeps growing, which is why tests that
// loop over both directions compare against a count taken beforehand.
class DiffResolverTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        root = temp.path() / "Korvana";
        fs::create_directories(root);
        persistence = *PersistenceManager::make(temp.path() / "sync.sqlite");
        original = randomContent(3 * MiB + 1000, 11);
        // Three changed level-1 blocks (0, 2 and 3), one changed level-0 block in each.
        changed = withChangedBytes(original, std::vector<std::size_t>{100, 2 * MiB + 5000, 3 * MiB + 10});
    }

    void TearDown() override
    {
        // The fixture's pointer goes first, then the database is closed by its path. The folder
        // holding it still exists at this point, because temp is destroyed with the fixture object
        // after TearDown.
        persistence.reset();
        PersistenceManager::closeDatabase(temp.path() / "sync.sqlite");
        EmulatorFixture::TearDown();
    }

    /// The server holds `remote`, the local file `local`; the local container
    /// has its content hash tree computed and stored.
    std::shared_ptr<LocalFileContainer> fileWith(const std::string& local, const std::string& remote)
    {
        // The counter gives each call its own name, file1.bin, file2.bin and so on, so a test that
        // loops over both directions does not upload over its earlier file.
        const std::string name = "file" + std::to_string(++files) + ".bin";
        auto uploaded = put(name, remote);
        // ASSERT macros need a function returning void, so this helper uses EXPECT and carries on
        // with a fallback value; a failed container is returned as null.
        EXPECT_TRUE(uploaded.has_value());
        const std::string remoteIdentifier = uploaded ? (*uploaded)["id"].get<std::string>() : "";
        writeFile(root / name, local);
        auto container = LocalFileContainer::make(root / name, {ItemIdentifier(remoteIdentifier), std::nullopt},
                                                  root, *persistence, true);
        EXPECT_TRUE(container.has_value()) << container.error().description();
        return container ? *container : nullptr;
    }

    SyncDiffResolverTask::Result run(const std::shared_ptr<SyncDiffResolverTask>& task)
    {
        // The completion may arrive on another thread than the one pumping here, so the count and
        // the result are touched only under this mutex.
        std::mutex mutex;
        std::optional<SyncDiffResolverTask::Result> result;
        int calls = 0;
        task->perform([&](SyncDiffResolverTask::Result answer) {
            std::lock_guard lock(mutex);
            ++calls;
            result = std::move(answer);
        });
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex);
            return result.has_value();
        }));
        // Let any stray second completion show itself.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 1);
        // If no answer came, callers get an error value instead of an empty optional, and their
        // own assertions on the result fail in the normal way.
        return result.value_or(std::unexpected(SyncResolverError::unknown()));
    }

    std::shared_ptr<SyncDiffResolverTask> resolver(std::shared_ptr<LocalFileContainer> container,
                                                   std::uint64_t minLevel, SyncDiffResolverType type)
    {
        return SyncDiffResolverTask::make(std::move(container), minLevel, host, type, persistence);
    }

    // Declared first and so destroyed last, after the persistence manager and the host declared
    // below it.
    TempFolder temp;
    fs::path root;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::string original;
    std::string changed;
    int files = 0;
};

TEST_F(DiffResolverTest, EqualTopNodesTakeOneRequestAndReportNothing)
{
    for (auto type : {SyncDiffResolverType::download, SyncDiffResolverType::upload}) {
        auto container = fileWith(original, original);
        // Taken after fileWith, so the difference counts only the requests sent while the resolver
        // runs.
        const auto before = host->requests().size();
        auto result = run(resolver(container, 1, type));
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_TRUE(result->empty());
        EXPECT_EQ(host->requests().size() - before, 1U);
    }
}

TEST_F(DiffResolverTest, TwoLevelTreeTakesExactlyTwoRequestsAndFindsTheChangedBlocks)
{
    // Download: the server holds the changed content; upload: the local file does.
    for (auto type : {SyncDiffResolverType::download, SyncDiffResolverType::upload}) {
        SCOPED_TRACE(type == SyncDiffResolverType::download ? "download" : "upload");
        auto container = type == SyncDiffResolverType::download ? fileWith(original, changed)
                                                                 : fileWith(changed, original);
        const auto before = host->requests().size();
        auto result = run(resolver(container, 1, type));
        ASSERT_TRUE(result.has_value()) << result.error().description();
        // Compared without sorting, so at level 1 the order of the reported blocks is checked as
        // well as their numbers.
        EXPECT_EQ(*result, bruteForceDifferences(original, changed, 1));
        EXPECT_EQ(*result, (std::vector<std::uint64_t>{0, 2, 3}));
        const auto requests = host->requests();
        // Fatal, because the lines below index the two requests just counted.
        ASSERT_EQ(requests.size() - before, 2U);
        // The comparison starts at level 2 for the whole file. Since the top nodes differ, it goes
        // one level down, and minLevel 1 ends it there.
        EXPECT_EQ(requests[before].level, 2U);
        EXPECT_FALSE(requests[before].range.has_value());
        EXPECT_EQ(requests[before + 1].level, 1U);
        ASSERT_TRUE(requests[before + 1].range.has_value());
        EXPECT_EQ(requests[before + 1].range->lowerBound, 0);
        // The range is that of level-2 block 0: 256 level-1 blocks of 1 MiB are 268,435,456 bytes.
        // It is not cut to the file's real length of a little over 3 MiB.
        EXPECT_EQ(requests[before + 1].range->upperBound, 268'435'456);
    }
}

TEST_F(DiffResolverTest, LevelZeroBlocksCoverTheChangedBytes)
{
    const auto expected = bruteForceDifferences(original, changed, 0);
    // Level-0 blocks hold 4096 bytes. Byte 100 lies in block 0, byte 2 MiB + 5000 in block 512 + 1
    // = 513, and byte 3 MiB + 10 in block 768.
    ASSERT_EQ(expected, (std::vector<std::uint64_t>{0, 513, 768}));
    // The sync database keeps no level-0 nodes, so a download compares the
    // server's level-0 nodes of each changed level-1 block with nothing and
    // reports them all: never fewer than changed, never outside those blocks.
    auto download = run(resolver(fileWith(original, changed), 0, SyncDiffResolverType::download));
    ASSERT_TRUE(download.has_value()) << download.error().description();
    // std::includes needs both ranges in ascending order. The brute-force list is built that way;
    // the resolver's answer is sorted first because this test makes no claim about its order.
    const auto reported = sorted(*download);
    EXPECT_TRUE(std::includes(reported.begin(), reported.end(), expected.begin(), expected.end()));
    for (auto block : reported) {
        // A level-1 block covers 256 level-0 blocks, so dividing by 256 gives the parent. Parent
        // 1, blocks 256 to 511, is the one level-1 block without a change, and nothing below it
        // may be reported.
        EXPECT_NE(block / 256, 1U) << block;
    }
    // An upload needs the local children and says so.
    auto upload = run(resolver(fileWith(changed, original), 0, SyncDiffResolverType::upload));
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
}

TEST_F(DiffResolverTest, CancelBetweenStepsEndsWithCanceledAfterTheRequestInFlight)
{
    auto task = resolver(fileWith(original, changed), 1, SyncDiffResolverType::download);
    // Held weakly: the task holds the communicator that holds this hook.
    host->onRequest = [weak = std::weak_ptr<SyncDiffResolverTask>(task)] {
        if (auto running = weak.lock()) {
            running->cancel();
        }
    };
    auto result = run(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    // The request for the top node is still sent and recorded. The second one, for level 1, must
    // not follow although the top nodes differ.
    EXPECT_EQ(host->requests().size(), 1U);
}

TEST_F(DiffResolverTest, AnswersThatDoNotFitTheRequestAreRefused)
{
    // Each case damages an otherwise genuine answer of the emulator in one respect, so a refusal
    // can be traced to that single change.
    struct Case {
        const char* what;
        std::function<void(Container&)> change;
    };
    const std::vector<Case> cases{
        {"node of another level",
         [](Container& c) {
             for (auto& node : c.hashes) {
                 node.hashLevel += 1;
             }
         }},
        {"block outside the range",
         [](Container& c) {
             for (auto& node : c.hashes) {
                 // Shifting by 256 moves level-1 block 0 to offset 256 × 1 MiB = 268,435,456,
                 // which is the upper bound of the range asked for at that level.
                 node.blockNumber += 256;
             }
         }},
        {"block whose range overflows",
         [](Container& c) {
             for (auto& node : c.hashes) {
                 // Multiplying this number by a block size of 1 MiB does not fit in 64 bits. A
                 // range check that let the product wrap could take the block for one inside the
                 // range.
                 node.blockNumber = UINT64_MAX;
             }
         }},
        {"top node above the deepest level", [](Container& c) { c.topLevelHash.hashLevel = 7; }},
        {"top node not block 0", [](Container& c) { c.topLevelHash.blockNumber = 3; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        for (auto type : {SyncDiffResolverType::download, SyncDiffResolverType::upload}) {
            host->changeAnswer = testCase.change;
            auto container = type == SyncDiffResolverType::download ? fileWith(original, changed)
                                                                     : fileWith(changed, original);
            auto result = run(resolver(container, 1, type));
            ASSERT_FALSE(result.has_value());
            // The pointer is null when the resolver's error does not wrap an API error, so it is
            // checked before the next line dereferences it.
            ASSERT_NE(result.error().apiErrorValue(), nullptr) << result.error().description();
            EXPECT_EQ(result.error().apiErrorValue()->kind(), SyncAPIError::Kind::deserialization);
        }
    }
}

TEST(HashAnswerTest, NodesAndContainersDecodeStrictly)
{
    using api::JSONObject;
    // The expected value lists level, block and hash in that order, while the JSON names them
    // freely. An empty expected value means the node must be refused.
    struct NodeCase {
        JSONObject node;
        std::optional<SyncFileContentHash> expected;
    };
    // The rows fix the decoding rules. A string chash wins over hash, and hash is used when chash
    // is not a string. A block that is missing, negative or fractional becomes 0, but a level that
    // is missing, negative, fractional or a string refuses the node, as does a node without any
    // hash.
    const std::vector<NodeCase> nodes{
        {{{"chash", "aa"}, {"hash", "bb"}, {"level", 1}, {"block", 2}}, SyncFileContentHash{1, 2, "aa"}},
        {{{"chash", 5}, {"hash", "bb"}, {"level", 0}}, SyncFileContentHash{0, 0, "bb"}},
        {{{"chash", "aa"}, {"level", 1}, {"block", -1}}, SyncFileContentHash{1, 0, "aa"}},
        {{{"chash", "aa"}, {"level", 1}, {"block", 1.5}}, SyncFileContentHash{1, 0, "aa"}},
        {{{"chash", "aa"}, {"level", 2.5}}, std::nullopt},
        {{{"chash", "aa"}, {"level", -1}}, std::nullopt},
        {{{"chash", "aa"}, {"level", "1"}}, std::nullopt},
        {{{"chash", "aa"}}, std::nullopt},
        {{{"level", 1}}, std::nullopt},
        {JSONObject::array(), std::nullopt},
    };
    for (const auto& testCase : nodes) {
        auto decoded = business::fileContentHash(testCase.node);
        if (testCase.expected) {
            ASSERT_TRUE(decoded.has_value()) << testCase.node.dump();
            EXPECT_EQ(*decoded, *testCase.expected);
        } else {
            ASSERT_FALSE(decoded.has_value()) << testCase.node.dump();
            EXPECT_EQ(decoded.error().kind(), SyncAPIError::Kind::deserialization);
        }
    }

    const JSONObject top{{"chash", "tt"}, {"level", 1}, {"block", 0}};
    // Takes the list and puts it into a fresh copy of the top node, so one answer does not carry
    // over into the next.
    auto with = [&](JSONObject list) {
        JSONObject answer = top;
        answer["list"] = std::move(list);
        return business::fileContentHashContainer(answer);
    };
    // The list is an array of arrays of nodes. An empty outer array and an absent list are both
    // refused, while one empty inner array is a valid answer without nodes.
    EXPECT_FALSE(with(JSONObject::array()).has_value());
    EXPECT_FALSE(business::fileContentHashContainer(top).has_value());
    auto empty = with(JSONObject::array({JSONObject::array()}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->topLevelHash, (SyncFileContentHash{1, 0, "tt"}));
    EXPECT_TRUE((*empty)->hashes.empty());
    auto two = with(JSONObject::array({JSONObject::array({{{"chash", "a0"}, {"level", 0}, {"block", 0}},
                                                          {{"chash", "a1"}, {"level", 0}, {"block", 1}}})}));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ((*two)->hashes, (std::vector<SyncFileContentHash>{{0, 0, "a0"}, {0, 1, "a1"}}));
    auto bad = with(JSONObject::array({JSONObject::array({{{"level", 0}}})}));
    ASSERT_FALSE(bad.has_value());
    // The error carries the node that failed to decode, not the whole answer around it.
    EXPECT_EQ(bad.error().dictionary(), (JSONObject{{"level", 0}}));
}

} // namespace
} // namespace korvana::sync
