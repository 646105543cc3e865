// The emulator's communicator for the remote writes that transfers need:
// truncation, a new modification time, and the quota rule that asks the
// server only for large uploads.

#include "host/RestSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/EmulatorFixture.h"
#include "support/ListenerFakes.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvana::sync {
namespace {

using namespace testing;

// Turns a completion-based call into a blocking one. It starts the call, pumps until the
// completion has filled the box, then returns a copy of the result. If pumping gives up first, the
// test is marked failed and the caller gets an `unknown` error instead.
template <class T>
common::Result<T, SyncAPIError> await(const std::function<void(SyncAPICommunicator::Completion<T>)>& call)
{
    // Shared with the completion, so an answer that comes after this function has given up still
    // writes into live memory.
    auto box = std::make_shared<std::pair<std::mutex, std::optional<common::Result<T, SyncAPIError>>>>();
    call([box](common::Result<T, SyncAPIError> result) {
        std::lock_guard lock(box->first);
        box->second = std::move(result);
    });
    // EXPECT rather than ASSERT: gtest's fatal checks return without a value, which a function
    // with a result can't do. The lock is taken anew for each check, so the completion can get in
    // between.
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(box->first);
        return box->second.has_value();
    }));
    std::lock_guard lock(box->first);
    return box->second.value_or(std::unexpected(SyncAPIError::unknown("no answer")));
}

class RestWritesTest : public api::testing::EmulatorFixture {
protected:
    std::string upload(const std::string& name, const std::string& content)
    {
        auto answer = put(name, content);
        EXPECT_TRUE(answer.has_value());
        // A failed upload gives an empty identifier; the test is already marked failed by then and
        // goes on.
        return answer ? (*answer)["id"].get<std::string>() : std::string();
    }

    RestSyncAPICommunicator host;
};

TEST_F(RestWritesTest, TruncateAndModificationTime)
{
    const std::string id = upload("notes.txt", "hello world");
    const common::Date date(std::chrono::seconds(1'650'000'000));
    auto truncated = await<SyncAPICommunicator::ItemPointer>(
        [&](auto done) { host.truncateFile(id, 5, date, std::move(done)); });
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_TRUE(truncated.has_value()) << truncated.error().description();
    EXPECT_EQ((*truncated)->size(), 5);
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "hello");

    const common::Date later(std::chrono::seconds(1'700'000'000));
    for (const auto& identifier : {SyncAPIItemIdentifier::pid(id), SyncAPIItemIdentifier::path("/notes.txt")}) {
        auto updated =
            await<void>([&](auto done) { host.updateModifiedTime(later, identifier, std::move(done)); });
        ASSERT_TRUE(updated.has_value()) << updated.error().description();
        auto item = await<SyncAPICommunicator::ItemWithHashPointer>(
            [&](auto done) { host.itemMetadata(SyncAPIItemIdentifier::pid(id), std::move(done)); });
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ((*item)->modificationTime(), later);
    }
}

TEST_F(RestWritesTest, QuotaIsAskedOnlyForLargeUploads)
{
    struct Case {
        std::uint64_t quota;
        std::uint64_t fileSize;
        std::uint64_t total;
        bool allowed;
        bool asksServer;
    };
    // In the first two rows one of the two sizes is a byte short of 10 MiB, which is enough to
    // skip the server even though the quota is only 1 MiB. The 30 MiB rows sit one byte either
    // side of the limit. In the last row a flat 10 MiB margin would need only 410 MiB and let 419
    // MiB pass, so the refusal shows the 5 % margin at work.
    const std::vector<Case> cases{
        {1 * MiB, 10 * MiB - 1, 100 * MiB, true, false},
        {1 * MiB, 20 * MiB, 10 * MiB - 1, true, false},
        {1000 * MiB, 20 * MiB, 30 * MiB, true, true},
        // 30 MiB need 40 MiB free (10 MiB over the size beats 5 % over it).
        {40 * MiB + 1, 20 * MiB, 30 * MiB, true, true},
        {40 * MiB - 1, 20 * MiB, 30 * MiB, false, true},
        // 400 MiB need 420 MiB free (5 % over the size).
        {419 * MiB, 400 * MiB, 400 * MiB, false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::to_string(testCase.quota) + " " + std::to_string(testCase.fileSize) + " " +
                     std::to_string(testCase.total));
        server.setQuota(userId, testCase.quota);
        // The count runs on across the cases, so each one compares against its own starting value.
        const auto before = server.callCount("GET", "zone");
        auto result = await<void>([&](auto done) {
            host.isEnoughQuotaAvailableForUpload(testCase.fileSize, testCase.total, std::move(done));
        });
        EXPECT_EQ(server.callCount("GET", "zone") - before, testCase.asksServer ? 1U : 0U);
        if (testCase.allowed) {
            EXPECT_TRUE(result.has_value()) << result.error().description();
        } else {
            // Ends the whole test, remaining cases included, since a successful result has no
            // error to read below.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), SyncAPIError::Kind::insufficientStorage);
        }
    }
}

} // namespace
} // namespace korvana::sync
