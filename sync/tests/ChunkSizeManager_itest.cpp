// The chunk-size policy against the service emulator's chunk-size document:
// which documents are accepted, that a refused one leaves the default
// geometry, and that an accepted one is kept for the process.

#include "support/EmulatorFixture.h"
#include "core/TestHooks.h"

#include <KorvanaSync/transfers/ChunkSizeManager.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace korvana::sync {
namespace {

using ChunkErrorKind = ChunkSizeError::Kind;

class ChunkSizeManagerTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        resetChunkSizeCacheForTesting();
    }
    void TearDown() override
    {
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    ChunkSizeManager manager(const std::string& url)
    {
        return ChunkSizeManager(url, std::make_shared<ChunkSizeManagerClient>(server.certificateFile()));
    }

    /// Fetches and waits for the one completion.
    ChunkSizeManager::FetchResult fetch(const ChunkSizeManager& chunkSize)
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<ChunkSizeManager::FetchResult> result;
        auto handle = chunkSize.fetchChunkSize([&](ChunkSizeManager::FetchResult answer) {
            std::lock_guard lock(mutex);
            result = std::move(answer);
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
        return result.value_or(std::unexpected(ChunkSizeError{ChunkErrorKind::transport, "no answer"}));
    }
};

TEST_F(ChunkSizeManagerTest, DocumentsAreValidatedStrictly)
{
    struct Case {
        int status;
        std::string body;
        std::optional<ChunkErrorKind> failure; // none: accepted
        std::int64_t blockCount = 0;
    };
    const std::vector<Case> cases{
        {200, R"({"size": 100})", std::nullopt, 100},
        {200, R"({"size": 1, "other": true})", std::nullopt, 1},
        // The status is not examined: a readable document counts.
        {500, R"({"size": 8})", std::nullopt, 8},
        {200, R"({"size": 101})", ChunkErrorKind::failedValidation},
        {200, R"({"size": 0})", ChunkErrorKind::failedValidation},
        {200, R"({"size": -4})", ChunkErrorKind::failedValidation},
        {200, R"({"size": 18446744073709551615})", ChunkErrorKind::failedValidation},
        {200, R"({"size": "7"})", ChunkErrorKind::decoding},
        {200, R"({"size": 7.0})", ChunkErrorKind::decoding},
        {200, R"({"size": 7.5})", ChunkErrorKind::decoding},
        {200, R"({})", ChunkErrorKind::decoding},
        {200, R"([{"size": 7}])", ChunkErrorKind::decoding},
        // An empty body is a body: it does not decode.
        {200, "", ChunkErrorKind::decoding},
        {200, std::string(5000, ' ') + R"({"size": 7})", ChunkErrorKind::decoding},
        {200, std::string(2000, '[') + std::string(2000, ']'), ChunkErrorKind::decoding},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body.substr(0, 40) + " / " + std::to_string(testCase.status));
        resetChunkSizeCacheForTesting();
        server.setChunkSizeDocument(testCase.status, testCase.body);
        const auto result = fetch(manager(server.chunkSizeURL()));
        if (testCase.failure) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, *testCase.failure) << result.error().message;
            EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, 5}));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, testCase.blockCount}));
        }
    }
}

TEST_F(ChunkSizeManagerTest, AnAcceptedSizeIsKeptForTheProcess)
{
    EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, 5}));
    // A failed transport leaves the default.
    auto unreachable = fetch(manager("https://127.0.0.1:1/__emulator/chunksize"));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind, ChunkErrorKind::transport);
    EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, 5}));

    server.setChunkSizeDocument(200, R"({"size": 12})");
    ASSERT_TRUE(fetch(manager(server.chunkSizeURL())).has_value());
    EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, 12}));

    // From now on no request is made, even for another address: the
    // completion runs at once, on the caller's thread, without a handle.
    bool completed = false;
    auto handle = manager("https://127.0.0.1:1/elsewhere").fetchChunkSize([&](ChunkSizeManager::FetchResult result) {
        completed = result.has_value();
    });
    EXPECT_TRUE(completed);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ChunkSizeManager::currentBlockInfo(), (ChunkSizeBlockInfo{1, 12}));
}

} // namespace
} // namespace korvana::sync
