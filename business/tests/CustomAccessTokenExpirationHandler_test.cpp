/*
 * Checks how CustomAccessTokenExpirationHandler::check ends a request: it hands the result on
 * through one callback, or has the request repeated through the other once the share has a new
 * token. A scripted token source holds every fetch open until the test answers it, so further
 * refusals can come in while a renewal is still running. An outcome object per request counts both
 * callbacks and keeps the delivered error. The first test covers requests that must not start a
 * fetch, the second takes one token through a successful renewal and then a failed one.
 */
#include <KorvanaBusiness/CustomAccessTokenExpirationHandler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

using api::APIError;

/// A share root whose token fetches the test answers by hand.
class ScriptedSource final : public ShareTokenSource {
public:
    std::optional<std::string> password() const override { return "pw"; }
    void fetchToken(std::optional<std::string> password, FetchCompletion completion) override
    {
        // Recorded when the fetch starts, not when it is answered, and never cleared, so the size
        // of `passwords` is the number of fetches so far.
        passwords.push_back(password);
        pending.push_back(std::move(completion));
    }
    std::string description() const override { return "ScriptedSource"; }

    void answer(common::Result<std::string, BusinessError> result)
    {
        // The waiting completions are taken out before any of them runs, so one that starts
        // another fetch adds to the emptied `pending` and not to the list being walked. The
        // clear() is needed because a moved-from vector is valid but not guaranteed to be empty.
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& completion : waiting) {
            completion(result);
        }
    }

    std::vector<std::optional<std::string>> passwords;
    std::vector<FetchCompletion> pending;
};

/// What the handler decided for one request.
struct Outcome {
    int notRefreshed = 0;
    int retried = 0;
    // Empty both before the callback has run and after it delivered a success; `notRefreshed`
    // tells the two apart.
    std::optional<BusinessError> failure;

    std::function<void(common::Result<void, BusinessError>)> tokenNotRefreshed()
    {
        // Both callbacks hold a bare pointer to this object, so an Outcome must neither move nor
        // go away while a callback may still run.
        return [this](common::Result<void, BusinessError> result) {
            ++notRefreshed;
            if (!result) {
                failure = result.error();
            }
        };
    }
    std::function<void()> retry()
    {
        return [this] { ++retried; };
    }
};

TEST(CustomAccessTokenExpirationHandler, OnlyAnExpiredShareTokenIsRenewed)
{
    auto source = std::make_shared<ScriptedSource>();
    auto token = std::make_shared<ExternalShareAccessToken>("old", source);
    struct Case {
        const char* name;
        std::optional<APIError> error;
        BusinessTokenScope scope;
        std::optional<BusinessError::Kind> delivered; // none: success delivered
    };
    // Every case ends in one delivery and no retry. An unauthorized answer alone is not enough for
    // a renewal: the last case has a custom scope made from text, with no source behind it to ask,
    // and becomes invalidExternalShareToken. Other errors on a share keep their own kind, so URL
    // error -1001 arrives as a timeout.
    const std::vector<Case> cases = {
        {"success", std::nullopt, BusinessTokenScope::custom(token), std::nullopt},
        {"user token refused", APIError::unauthorized(), BusinessTokenScope::userSpace(), BusinessError::Kind::apiError},
        {"backup token refused", APIError::unauthorized(), BusinessTokenScope::backup(), BusinessError::Kind::apiError},
        {"share other failure", APIError::notFound(), BusinessTokenScope::custom(token), BusinessError::Kind::apiError},
        {"share timed out",
         APIError::error(api::UnderlyingError{std::string(PlatformError::urlErrorDomain), -1001, "slow"}),
         BusinessTokenScope::custom(token), BusinessError::Kind::timeout},
        {"plain custom token", APIError::unauthorized(), BusinessTokenScope::customText("text"),
         BusinessError::Kind::invalidExternalShareToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        CustomAccessTokenExpirationHandler::check(c.error, c.scope, c.scope.currentToken(), outcome.tokenNotRefreshed(),
                                                  outcome.retry());
        EXPECT_EQ(outcome.notRefreshed, 1);
        EXPECT_EQ(outcome.retried, 0);
        EXPECT_EQ(outcome.failure.has_value(), c.delivered.has_value());
        // The check above does not stop the test, so both optionals are tested before they are
        // dereferenced.
        if (c.delivered && outcome.failure) {
            EXPECT_EQ(outcome.failure->kind(), *c.delivered);
        }
    }
    EXPECT_TRUE(source->passwords.empty()) << "no token was fetched";
}

TEST(CustomAccessTokenExpirationHandler, ExpiriesDuringARenewalWaitForIt)
{
    auto source = std::make_shared<ScriptedSource>();
    auto token = std::make_shared<ExternalShareAccessToken>("old", source);
    const auto scope = BusinessTokenScope::custom(token);
    // Sized before the callbacks are made, because they point at the elements and growing the
    // vector would move them.
    std::vector<Outcome> outcomes(3);
    for (auto& outcome : outcomes) {
        // All three requests were sent with "old". The first refusal starts the fetch, the other
        // two find it running and join it.
        CustomAccessTokenExpirationHandler::check(APIError::unauthorized(), scope, "old", outcome.tokenNotRefreshed(),
                                                  outcome.retry());
    }
    // Stops the test here on a mismatch, since front() below needs an element.
    ASSERT_EQ(source->passwords.size(), 1U) << "one renewal for all three";
    EXPECT_EQ(source->passwords.front(), "pw");
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.retried + outcome.notRefreshed, 0) << "waiting for the renewal";
    }
    source->answer(std::string("new"));
    EXPECT_EQ(token->token(), "new");
    EXPECT_EQ(scope.apiScope(), api::AccessTokenScope::custom("new"));
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.retried, 1);
        EXPECT_EQ(outcome.notRefreshed, 0);
    }

    // A refusal of a request sent before the renewal finished just repeats it.
    Outcome late;
    // The request carried "old" while the token is already "new", so the handler retries at once
    // and the fetch count stays at 1.
    CustomAccessTokenExpirationHandler::check(APIError::unauthorized(), scope, "old", late.tokenNotRefreshed(),
                                              late.retry());
    EXPECT_EQ(late.retried, 1);
    EXPECT_EQ(source->passwords.size(), 1U);

    // The new token expires too: a second renewal, whose failure is delivered.
    Outcome failing;
    CustomAccessTokenExpirationHandler::check(APIError::unauthorized(), scope, "new", failing.tokenNotRefreshed(),
                                              failing.retry());
    ASSERT_EQ(source->passwords.size(), 2U);
    source->answer(std::unexpected(BusinessError::plain(BusinessError::Kind::passwordNeeded)));
    EXPECT_EQ(failing.retried, 0);
    EXPECT_EQ(failing.notRefreshed, 1);
    ASSERT_TRUE(failing.failure);
    EXPECT_EQ(failing.failure->kind(), BusinessError::Kind::passwordNeeded);
    EXPECT_EQ(token->token(), "new") << "a failed renewal keeps the token";
}

} // namespace
} // namespace korvana::business
