/*
 * Puts any `Keychain` that a factory supplies through the same saves, fetches and removals. For
 * each test the fixture makes a keychain, gives service names a prefix of their own, and notes
 * what was saved so that `TearDown` can remove it. Tests therefore build names with `service` and
 * save through the fixture's `save`, or add to `created` themselves, as the threaded test does.
 */
#pragma once

// The behaviour every keychain implementation must show, as a value-
// parameterised suite. Each test binary instantiates it with the
// implementations it can reach.

#include <KorvanaPlatform/Keychain.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::platform::testing {

struct KeychainFactory {
    std::string name;
    /// Null, with `skipReason` set, when the implementation cannot be reached here.
    std::function<std::shared_ptr<Keychain>(std::string& skipReason)> make;
};

// Found by argument-dependent lookup when an instantiation names its tests with GoogleTest's
// `PrintToStringParamName`; names then have to be unique and made of letters, digits and
// underscores.
inline std::string PrintToString(const KeychainFactory& factory)
{
    return factory.name;
}

/// Set by run-with-secret-service.sh: there, a keychain that cannot be
/// reached is a failure, not a reason to skip.
inline bool secretServiceRequired()
{
    const char* required = std::getenv("KORVANA_REQUIRE_SECRET_SERVICE");
    // Only the exact value "1" counts; an unset variable or any other value leaves skipping
    // allowed.
    return required != nullptr && std::string_view(required) == "1";
}

class KeychainContract : public ::testing::TestWithParam<KeychainFactory> {
protected:
    void SetUp() override
    {
        std::string reason;
        keychain = GetParam().make(reason);
        if (!keychain) {
            if (secretServiceRequired()) {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        // Services unique to this run, so items of earlier runs never interfere.
        prefix = "korvana-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-";
    }

    void TearDown() override
    {
        // `TearDown` runs even when `SetUp` failed or skipped, and the keychain is null then.
        if (keychain) {
            // Results are ignored, because a test may have removed an item already and one saved
            // twice is listed twice.
            for (const auto& [service, account] : created) {
                (void)keychain->remove(service, account);
            }
        }
    }

    std::string service(const std::string& name)
    {
        return prefix + name;
    }

    std::expected<void, KeychainError> save(const std::string& name, const std::string& account,
                                            const std::vector<std::uint8_t>& payload)
    {
        // Noted before the attempt, so that an item is cleaned up even if its save reports an
        // error.
        created.emplace_back(service(name), account);
        return keychain->save(service(name), account, payload);
    }

    std::shared_ptr<Keychain> keychain;
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> created;
};

inline std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST_P(KeychainContract, SavesFetchesOverwritesAndRemoves)
{
    // Zero bytes and bytes that are not valid UTF-8 show up a store that treats payloads as text.
    const std::vector<std::uint8_t> binary{0x00, 0xff, 0x00, 0x80, 0x0a};
    ASSERT_TRUE(save("token", "alice", bytesOf("first")).has_value());
    ASSERT_TRUE(save("token", "bob", binary).has_value());
    ASSERT_TRUE(save("other", "alice", {}).has_value());

    EXPECT_EQ(keychain->fetch(service("token"), "alice"), bytesOf("first"));
    EXPECT_EQ(keychain->fetch(service("token"), "bob"), binary);
    // An empty payload is still an item: the fetch succeeds with no bytes rather than reporting
    // `itemNotFound`.
    EXPECT_EQ(keychain->fetch(service("other"), "alice"), std::vector<std::uint8_t>{});

    ASSERT_TRUE(save("token", "alice", bytesOf("second")).has_value());
    EXPECT_EQ(keychain->fetch(service("token"), "alice"), bytesOf("second"));

    ASSERT_TRUE(keychain->remove(service("token"), "alice").has_value());
    const auto gone = keychain->fetch(service("token"), "alice");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, KeychainError::Code::itemNotFound);
    EXPECT_EQ(gone.error().status(), KeychainError::itemNotFoundStatus);
    // The other account's item of the same service is untouched.
    EXPECT_EQ(keychain->fetch(service("token"), "bob"), binary);
}

TEST_P(KeychainContract, MissingItemsAreItemNotFound)
{
    const auto fetched = keychain->fetch(service("never"), "nobody");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().code, KeychainError::Code::itemNotFound);
    // The literal pins the number itself; the test above compares only with the named constant.
    EXPECT_EQ(fetched.error().status(), -25300);

    const auto removed = keychain->remove(service("never"), "nobody");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, KeychainError::Code::itemNotFound);

    // Service and account are matched exactly, not as prefixes.
    ASSERT_TRUE(save("exact", "account", bytesOf("x")).has_value());
    EXPECT_FALSE(keychain->fetch(service("exac"), "account").has_value());
    EXPECT_FALSE(keychain->fetch(service("exact"), "accoun").has_value());
}

TEST_P(KeychainContract, ConcurrentCallersSeeTheirOwnItems)
{
    constexpr int threads = 4;
    constexpr int rounds = 10;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value since the loop goes on changing it. The rest is shared by
        // reference, which holds because all workers are joined before those variables go away.
        workers.emplace_back([&, t] {
            const std::string account = "thread-" + std::to_string(t);
            for (int round = 0; round < rounds; ++round) {
                const auto payload = bytesOf(account + "-" + std::to_string(round));
                // Calls the keychain directly, because the fixture's `save` appends to `created`
                // without a lock. The payload changes each round, so a stale value counts as a
                // failure, as does a fetch error.
                if (!keychain->save(service("shared"), account, payload)
                    || keychain->fetch(service("shared"), account) != payload) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (int t = 0; t < threads; ++t) {
        // Registered only after the joins, when no other thread is running, so that `TearDown`
        // removes these items too.
        created.emplace_back(service("shared"), "thread-" + std::to_string(t));
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace korvana::platform::testing
