/*
 * Runs a whole browser sign-in inside a test. The login controller opens a URL through a recording
 * launcher, whose hook fetches it with a separate HTTP session, and the did-login block reports
 * the outcome to a recorder the test waits on. The set-up starts from the emulator fixture and
 * then replaces its configuration, token store and token refresher. Other helpers seed and read
 * the stored tokens and make REST calls with a chosen token scope.
 */
#pragma once

#include <KorvanaAPI/KorvanaAuthenticationManager.h>
#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include "support/EmulatorFixture.h"
#include "support/SettingsTokenPersistorDouble.h"

#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace korvana::api::testing {

/// The outcome the did-login block received, waited for with a deadline.
struct LoginOutcomeRecorder {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool success = false;
    std::optional<APIError> error;
    bool cancelled = false;

    // The block keeps a bare pointer to this recorder, so the recorder must outlive any call of
    // it. A later call overwrites the outcome, and `calls` shows that there was more than one.
    DidLoginBlock block()
    {
        return [this](bool ok, std::optional<APIError> failure, bool wasCancelled) {
            std::lock_guard guard(lock);
            ++calls;
            success = ok;
            error = std::move(failure);
            cancelled = wasCancelled;
            changed.notify_all();
        };
    }
    // The predicate tests `calls`, so an outcome that came before the wait is not missed. Returns
    // false after 60 seconds without one.
    bool wait()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

/// Sign-in through the browser against the service emulator, with tokens
/// kept in the settings store's keychain items and refused requests renewed
/// through the shared refresher, as in the program.
class SignInFixture : public EmulatorFixture {
protected:
    // The base goes first because the steps below need its server, userId and folder. Its
    // in-memory store with the ready-made access token is then replaced by a persistor on a new
    // keychain, so a test begins without stored tokens.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        persistor = std::make_shared<SettingsTokenPersistorDouble>(folder / "suite.json", userId);
        KorvanaManager::setTokenPersistenceDelegate(persistor);
        configure("user");
        // Refused requests are renewed through the shared refresher, as in the program.
        KorvanaManager::setTokenRefresherProvider(nullptr);
        browserSession = platform::HttpSession::create(browserConfiguration());
        browser = std::make_shared<platform::RecordingBrowserLauncher>();
        KvLoginWebViewController::Environment environment;
        environment.browser = browser;
        KvLoginWebViewController::setDefaultEnvironment(environment);
    }

    void TearDown() override
    {
        // A test that never started a sign-in has no controller to dismiss.
        if (controller) {
            controller->dismissAfterCompletedLogin();
            controller.reset();
        }
        KorvanaAuthenticationManageable::setDidLoginBlock({});
        KvLoginWebViewController::setDefaultEnvironment({});
        browserSession.reset();
        // Main-queue blocks of the sign-in (the busy indicator) run before the end.
        platform::RunLoop::main().runFor(std::chrono::milliseconds(10));
        // Comes last because it stops the server and removes the folder that holds the persistor's
        // suite file.
        EmulatorFixture::TearDown();
    }

    // The browser's session is separate from the REST layer's, so the trusted certificate and the
    // lack of cookie storage have to be set again here.
    platform::HttpSessionConfiguration browserConfiguration()
    {
        platform::HttpSessionConfiguration configuration;
        configuration.caFile = server.certificateFile();
        configuration.httpCookieStorage = nullptr;
        return configuration;
    }

    /// The service configuration of the emulator's OAuth2 server, with the
    /// built-in client and the authorize page asking for `scope`.
    void configure(const std::string& scope)
    {
        const auto oauth = server.oauthBaseURL();
        // Only the authorize end point carries these parameters; the other three are given a bare
        // URL.
        auto params = std::make_shared<KorvanaAuthenticationURLParams>("code", scope, "http://127.0.0.1/callback");
        auto credentials = KorvanaClientCredentials::builtIn();
        KorvanaManager::shared().setKorvanaConfig(std::make_shared<KorvanaConfig>(
            credentials.clientId, credentials.clientSecret, std::nullopt, server.baseURL(),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/authorize", params),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/token"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/tokeninfo"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/revoke")));
    }

    /// The scripted browser: fetches the authorize page, which redirects to
    /// the loopback listener, and follows that redirect as a browser does.
    void scriptBrowserToFollowRedirects()
    {
        // The hook only starts the request and returns, so the launcher is not held up while the
        // page is fetched. Answers are added on a global queue, hence browserLock.
        browser->setHook([this](const std::string& url) {
            platform::HttpRequest request;
            request.url = url;
            // The wide range lets an error page count as an answer: a 404 is recorded as 404, and
            // -1 is left for requests that got no result.
            request.acceptableStatusCodes = std::pair{100, 599};
            browserSession->dataRequest(request, platform::DispatchQueue::global(), [this](platform::HttpResult result) {
                std::lock_guard guard(browserLock);
                browserAnswers.push_back(result ? result->statusCode : -1);
                browserChanged.notify_all();
            });
        });
    }

    /// A GET of `url` (on the loopback listener); its status, -1 on failure.
    int fetchStatus(const std::string& url)
    {
        // Shared with the callback, because after a timeout this function returns while the answer
        // may still arrive and set the promise.
        auto status = std::make_shared<std::promise<int>>();
        auto future = status->get_future();
        platform::HttpRequest request;
        request.url = url;
        request.acceptableStatusCodes = std::pair{100, 599};
        browserSession->dataRequest(request, platform::DispatchQueue::global(), [status](platform::HttpResult result) {
            status->set_value(result ? result->statusCode : -1);
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from " << url;
            // Differs from -1, so a caller can tell a timeout from a failed request.
            return -2;
        }
        return future.get();
    }

    /// Starts the sign-in of the service flow and waits for its outcome.
    void startSignIn(LoginOutcomeRecorder& outcome)
    {
        // Installed before the controller exists, so that even an immediate outcome finds the
        // recorder.
        KorvanaAuthenticationManageable::setDidLoginBlock(outcome.block());
        controller = KorvanaAuthenticationManager::shared().loginViewController(
            [this](bool busy) { (busy ? busyOn : busyOff)++; }, false, false);
        ASSERT_TRUE(controller);
        controller->viewDidLoad();
    }

    // The browser is scripted first, since loading the controller may open the page at once. A
    // failed ASSERT leaves only this function, so a caller that must not go on has to check for
    // it.
    void signIn()
    {
        scriptBrowserToFollowRedirects();
        LoginOutcomeRecorder outcome;
        startSignIn(outcome);
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
    }

    // Each type gets a different text made from its enumerator's number, such as "seeded-0" for
    // the value 0, so a token stored under the wrong type shows.
    void seedTokens()
    {
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            ASSERT_TRUE(persistor->write("seeded-" + std::to_string(static_cast<int>(type)), type));
        }
    }
    // Entries follow allTypes, so index 1 is korvanaAccess; a type without a token gives nullopt.
    std::vector<std::optional<std::string>> storedTokens()
    {
        std::vector<std::optional<std::string>> all;
        for (auto type : SettingsTokenPersistorDouble::allTypes) {
            all.push_back(persistor->read(type));
        }
        return all;
    }

    // Performs the call through the REST layer and blocks until its result is in. If none comes
    // within the 60 seconds of waitFor(), the test is marked failed and an unknown error is
    // returned.
    common::Result<JSONObject, APIError> fetchMe(AccessTokenScope scope = AccessTokenScope::userSpace())
    {
        Results<JSONObject> results;
        auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
        builder->addAccessTokenScope(scope).addCompletion(results.completion());
        builder->build()->perform();
        return results.one();
    }
    // The scope has no default here, so the caller must choose which token the request uses.
    common::Result<JSONObject, APIError> fetchApplication(AccessTokenScope scope)
    {
        Results<JSONObject> results;
        auto builder = Endpoint(Endpoint::Case::application).getRequest<JSONObject>();
        builder->addAccessTokenScope(scope).addCompletion(results.completion());
        builder->build()->perform();
        return results.one();
    }

    std::shared_ptr<SettingsTokenPersistorDouble> persistor;
    std::shared_ptr<platform::HttpSession> browserSession;
    std::shared_ptr<platform::RecordingBrowserLauncher> browser;
    // Kept as a member so that the controller lives on after startSignIn() returns, until
    // TearDown() dismisses it.
    std::shared_ptr<KvLoginWebViewController> controller;
    std::atomic<int> busyOn{0};
    std::atomic<int> busyOff{0};
    // Guards browserAnswers; a test that waits on browserChanged or reads the answers must hold
    // it.
    std::mutex browserLock;
    std::condition_variable browserChanged;
    std::vector<int> browserAnswers;
};

} // namespace korvana::api::testing
