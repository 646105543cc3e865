#pragma once

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaRequestTokenRefresherProvider.h>

#include "support/APITestSupport.h"

#include <KorvanaEmulator/EmulatorServer.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

namespace korvana::api::testing {

/// Collects the results of calls and lets the test wait for them.
template <class T>
class Results {
public:
    using Result = common::Result<T, APIError>;

    std::function<void(Result)> completion()
    {
        return [this](Result result) {
            std::lock_guard guard(lock_);
            results_.push_back(std::move(result));
            changed_.notify_all();
        };
    }
    /// Waits for `count` results; they are also what the test reads.
    std::vector<Result> waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(changed_.wait_for(guard, timeout, [&] { return results_.size() >= count; }))
            << "only " << results_.size() << " of " << count << " results";
        return results_;
    }
    Result one()
    {
        auto all = waitFor(1);
        return all.empty() ? Result(std::unexpected(APIError::unknown())) : all.front();
    }
    std::size_t count() const
    {
        std::lock_guard guard(lock_);
        return results_.size();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Result> results_;
};

/// A token refresher for tests: answers with what `answer` says, at once or
/// when released, and counts the checks.
class FakeRefresher : public KorvanaRequestTokenRefresherProvider {
public:
    std::function<common::Result<bool, APIError>(AccessTokenScope::Kind)> answer = [](auto) { return true; };
    bool holdAnswers = false;

    void checkAndRefreshUserToken(std::optional<std::string>, std::shared_ptr<const KorvanaAuthenticationConfigurable>,
                                  APIError, Completion completion) override
    {
        handle(AccessTokenScope::Kind::userSpace, std::move(completion));
    }
    void checkAndRefreshBackupToken(std::optional<std::string>, std::shared_ptr<const KorvanaAuthenticationConfigurable>,
                                    APIError, Completion completion) override
    {
        handle(AccessTokenScope::Kind::backup, std::move(completion));
    }
    /// Answers the held checks.
    void release()
    {
        std::vector<std::pair<AccessTokenScope::Kind, Completion>> held;
        {
            std::lock_guard guard(lock_);
            held.swap(held_);
        }
        for (auto& [kind, completion] : held) {
            completion(answer(kind));
        }
    }
    bool waitForChecks(std::size_t count)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return checks_ >= count; });
    }
    std::size_t checks() const
    {
        std::lock_guard guard(lock_);
        return checks_;
    }

private:
    void handle(AccessTokenScope::Kind kind, Completion completion)
    {
        {
            std::lock_guard guard(lock_);
            ++checks_;
            changed_.notify_all();
            if (holdAnswers) {
                held_.emplace_back(kind, std::move(completion));
                return;
            }
        }
        completion(answer(kind));
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::size_t checks_ = 0;
    std::vector<std::pair<AccessTokenScope::Kind, Completion>> held_;
};

/// Runs the service emulator over TLS and points the REST layer at it, with
/// the emulator's certificate as the one to trust.
class EmulatorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        emulator::EmulatorOptions options;
        server.start(options);
        userId = server.addUser("alice");
        token = server.issueToken(userId);
        KorvanaManager::shared().resetHttpSessionManager(sessionConfiguration());
        KorvanaManager::shared().setKorvanaConfig(makeConfig(server.baseURL()));
        tokens = std::make_shared<MemoryTokenStore>();
        tokens->write(token, TokenType::korvanaAccess);
        KorvanaManager::setTokenPersistenceDelegate(tokens);
        refresher = std::make_shared<FakeRefresher>();
        KorvanaManager::setTokenRefresherProvider(refresher);
        // A parameterised test's name holds a '/', which would leave the
        // folder above the one removed behind. Each set-up takes a folder of
        // its own: a repeated test (`--gtest_repeat`) would otherwise remove
        // and make again the folder whose database the last run's engine may
        // still have open.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '-');
        static std::atomic<unsigned> setUps{0};
        folder = std::filesystem::temp_directory_path() /
                 ("korvana-api-itest-" + std::to_string(::getpid()) + "-" + std::to_string(++setUps) + "-" + name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }

    void TearDown() override
    {
        KorvanaManager::setTokenRefresherProvider(nullptr);
        KorvanaManager::setTokenPersistenceDelegate({});
        KorvanaManager::shared().setKorvanaConfig(nullptr);
        // The last call may still hold the sessions for a moment on the
        // response queue; they go before the emulator stops.
        EXPECT_TRUE(dropSessions());
        server.stop();
        std::filesystem::remove_all(folder);
    }

    /// What the REST layer's sessions share: the emulator's certificate is
    /// the one trusted, and no cookies are kept.
    platform::HttpSessionConfiguration sessionConfiguration() const
    {
        platform::HttpSessionConfiguration base;
        base.caFile = server.certificateFile();
        base.httpCookieStorage = nullptr;
        return base;
    }

    /// New sessions whose retry delays run on a clock the test moves.
    std::shared_ptr<platform::ManualClock> useManualClock()
    {
        auto clock = std::make_shared<platform::ManualClock>();
        auto base = sessionConfiguration();
        base.clock = clock;
        EXPECT_TRUE(dropSessions(std::move(base)));
        return clock;
    }

    /// Uploads `content` as "/<name>" and waits for the answer.
    common::Result<JSONObject, APIError> put(const std::string& name, const std::string& content)
    {
        Results<JSONObject> results;
        auto elements = std::make_shared<UploadElementsForRequest>(Bytes(content.begin(), content.end()), std::nullopt,
                                                                   name, name, std::nullopt, HTTPMethod::POST, nullptr);
        auto builder = Endpoint(Endpoint::Case::file).uploadRequest<JSONObject>();
        builder->addUploadElements(elements).addParameters({{"dir", "/"}}).addCompletion(results.completion());
        builder->build()->perform();
        return results.one();
    }

    emulator::EmulatorServer server;
    std::string userId;
    std::string token;
    std::shared_ptr<MemoryTokenStore> tokens;
    std::shared_ptr<FakeRefresher> refresher;
    std::filesystem::path folder;
};

} // namespace korvana::api::testing
