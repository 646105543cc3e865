/*
 * Tests how the token refresher gathers simultaneous requests into rounds, and how client
 * credentials are loaded from a JSON file. The refresher talks to a scripted client that stores
 * every completion it is handed, so nothing is answered until a test calls a stored completion by
 * its index. Each request's own answer is appended as text to one list, which makes both values
 * and order comparable. The credentials test stands apart: it writes small files to a temporary
 * folder and compares what loading them gives.
 */
#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvana::api {
namespace {

/// A client whose operations answer only when the test says so, counting calls.
class ScriptedRefresherClient : public KorvanaTokenRefresherClient {
public:
    // Only the completion is kept. Token, configuration and scope are dropped, so a test tells
    // checks apart by their order alone.
    void isAccessTokenValid(std::optional<std::string>, std::shared_ptr<const KorvanaAuthenticationConfigurable>,
                            AccessTokenScope, Completion completion) override
    {
        checks.push_back(std::move(completion));
    }
    void refreshAuthentication(Completion completion) override { refreshes.push_back(std::move(completion)); }
    void requestBackupToken(Completion completion) override { backups.push_back(std::move(completion)); }

    // Completions stay here after they are called, so the sizes count all calls so far and an
    // index keeps its meaning across rounds.
    std::vector<Completion> checks, refreshes, backups;
};

class KorvanaTokenRefresherTest : public ::testing::Test {
protected:
    // Builds a completion that appends one entry such as "a=true", or the name followed by the
    // error's description. It holds a plain pointer to the fixture, so it must not be called after
    // the test has ended.
    KorvanaRequestTokenRefresherProvider::Completion record(std::string name)
    {
        return [this, name](common::Result<bool, APIError> result) {
            answers.push_back(name + "=" + (result ? (*result ? "true" : "false") : result.error().description()));
        };
    }

    std::shared_ptr<ScriptedRefresherClient> client = std::make_shared<ScriptedRefresherClient>();
    std::shared_ptr<KorvanaTokenRefresher> refresher = KorvanaTokenRefresher::create(client);
    // The scripted client ignores its values. What counts is that it is not null, since a null
    // configuration makes the refresher skip the check.
    std::shared_ptr<const KorvanaAuthenticationConfigurable> config =
        std::make_shared<KorvanaConfig>("id", std::nullopt, std::nullopt, "https://api.example.com", nullptr, nullptr,
                                        nullptr, nullptr);
    std::vector<std::string> answers;
};

TEST_F(KorvanaTokenRefresherTest, RequestsOfOneRoundShareOneCheckAndOneRefreshAndAnswerInOrder)
{
    for (const char* name : {"a", "b", "c"}) {
        refresher->checkAndRefreshUserToken("t", config, APIError::unauthorized(), record(name));
    }
    ASSERT_EQ(client->checks.size(), 1U);
    client->checks[0](false);
    ASSERT_EQ(client->refreshes.size(), 1U);
    // An invalid token answers nobody yet: all three requests wait for the refresh.
    EXPECT_TRUE(answers.empty());
    client->refreshes[0](true);
    EXPECT_EQ(answers, (std::vector<std::string>{"a=true", "b=true", "c=true"}));

    // A request after the hand-out starts a new round with a new check; a
    // failed check counts as an invalid token.
    refresher->checkAndRefreshUserToken("t", config, APIError::unauthorized(), record("d"));
    ASSERT_EQ(client->checks.size(), 2U);
    client->checks[1](std::unexpected(APIError::serverError()));
    ASSERT_EQ(client->refreshes.size(), 2U);
    client->refreshes[1](std::unexpected(APIError::unauthorized("gone")));
    // The caller gets the error of the refresh, not the server error with which the check failed.
    EXPECT_EQ(answers.back(), "d=" + APIError::unauthorized("gone").description());
}

TEST_F(KorvanaTokenRefresherTest, ValidTokenAnswersWithoutRefreshAndNoConfigurationRefreshesAtOnce)
{
    refresher->checkAndRefreshUserToken("t", config, APIError::unauthorized(), record("valid"));
    client->checks[0](true);
    EXPECT_TRUE(client->refreshes.empty());
    refresher->checkAndRefreshUserToken("t", nullptr, APIError::unauthorized(), record("noconfig"));
    EXPECT_EQ(client->checks.size(), 1U);
    ASSERT_EQ(client->refreshes.size(), 1U);
    client->refreshes[0](false);
    EXPECT_EQ(answers, (std::vector<std::string>{"valid=true", "noconfig=false"}));
}

TEST_F(KorvanaTokenRefresherTest, UserAndBackupRoundsShareOneRefreshAndOnlyTheBackupSideFetchesItsToken)
{
    refresher->checkAndRefreshUserToken("u", config, APIError::unauthorized(), record("user"));
    refresher->checkAndRefreshBackupToken("b", config, APIError::unauthorized(), record("backup"));
    ASSERT_EQ(client->checks.size(), 2U);
    // Index 0 is the user's check and 1 the backup's, in call order. The second invalid token
    // joins the refresh already in flight instead of starting another.
    client->checks[0](false);
    client->checks[1](false);
    ASSERT_EQ(client->refreshes.size(), 1U);
    client->refreshes[0](true);
    // The successful refresh settles the user side, while the backup side still has to fetch its
    // own token.
    EXPECT_EQ(answers, (std::vector<std::string>{"user=true"}));
    ASSERT_EQ(client->backups.size(), 1U);
    client->backups[0](true);
    EXPECT_EQ(answers, (std::vector<std::string>{"user=true", "backup=true"}));

    // A failed user renewal never asks for a backup token.
    refresher->checkAndRefreshBackupToken("b", nullptr, APIError::unauthorized(), record("backup2"));
    client->refreshes[1](false);
    EXPECT_EQ(client->backups.size(), 1U);
    EXPECT_EQ(answers.back(), "backup2=false");
}

TEST(KorvanaClientCredentials, FileValuesOverrideTheBuiltInOnes)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        ("korvana-credentials-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    struct Case {
        const char* content; // none: no file
        // Empty means that load() must report an error. A missing file is no error and yields the
        // built-in values.
        std::optional<KorvanaClientCredentials> expected;
    };
    // Each value replaces its built-in counterpart separately, so a file with only an id keeps the
    // built-in secret. An empty secret means having none, whereas an empty id is an error.
    const std::vector<Case> cases{
        {nullptr, KorvanaClientCredentials::builtIn()},
        {R"({"client_id": "other"})", KorvanaClientCredentials{"other", KorvanaClientCredentials::builtInClientSecret}},
        {R"({"client_id": "x", "client_secret": "s"})", KorvanaClientCredentials{"x", "s"}},
        {R"({"client_secret": ""})", KorvanaClientCredentials{KorvanaClientCredentials::builtInClientId, std::nullopt}},
        {R"({"client_id": 5})", std::nullopt},
        {R"({"client_id": ""})", std::nullopt},
        {R"(["client_id"])", std::nullopt},
        {"not json", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto path = folder / ("credentials-" + std::to_string(index++) + ".json");
        if (c.content) {
            // The temporary stream is closed at the end of this statement, so the content is on
            // disk before load() reads it.
            std::ofstream(path) << c.content;
        }
        auto loaded = KorvanaClientCredentials::load(path);
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        ASSERT_EQ(loaded.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*loaded, *c.expected);
        } else {
            EXPECT_EQ(loaded.error().find("\"s\""), std::string::npos);
            // A rejected file is dropped as a whole, and the built-in pair takes its place.
            EXPECT_EQ(KorvanaClientCredentials::loadOrBuiltIn(path), KorvanaClientCredentials::builtIn());
        }
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::api
