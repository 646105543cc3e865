#pragma once

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/XViewControllerReloadable.h>

#include <KorvanaPlatform/BrowserLauncher.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LoopbackRedirectListener.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::api {

/// The browser sign-in: opens the authorize page in the system browser and
/// waits on a loopback listener (127.0.0.1, any free port) whose address is
/// the redirect URI. Every authorize request carries a fresh random "state"
/// and a PKCE S256 challenge; the listener takes only a GET on exactly the
/// redirect path with that state, reads "code" with a real query parser, and
/// answers the browser with a page saying the window can be closed.
///
/// Outcomes:
/// - a code: `processingBlock(true)`, then, unless it repeats the last code,
///   `accessCodeRetrievedBlock(code, this)`; the flow exchanges it with
///   `codeVerifier()` and `redirectURI()`;
/// - "error=access_denied" (the user declined): the sign-in ends as cancelled;
///   `reloadViewController()` opens the authorize page again;
/// - another redirect error, no redirect within the time-out, a browser that
///   cannot be started: the sign-in ends with an error; the listener is
///   closed.
/// Endings go to `loginEndedBlock` (error, cancelled), once per authorize
/// request. While offline the placeholder is shown (through the
/// environment's `placeholderBlock`) instead, and a change to online opens
/// the authorize page.
///
/// All members may be called from any thread; the blocks run on the
/// environment's queue.
class KvLoginWebViewController : public XViewControllerReloadable,
                                 public std::enable_shared_from_this<KvLoginWebViewController> {
    struct PrivateTag {};

public:
    using ProcessingBlock = std::function<void(bool)>;
    using AccessCodeRetrievedBlock =
        std::function<void(std::optional<std::string> code, std::shared_ptr<KvLoginWebViewController> controller)>;
    using LoginEndedBlock = std::function<void(APIError error, bool cancelled)>;

    /// The operating-system seams of the sign-in.
    struct Environment {
        /// Opens the authorize page; none: the system browser.
        std::shared_ptr<platform::BrowserLauncher> browser;
        /// Reachability; none counts as reachable. The default environment
        /// has a new `KorvanaConnectivityManager` over the platform's
        /// reachability for each controller.
        std::shared_ptr<ConnectivityManagerProtocol> connectivityManager;
        /// How long to wait for the browser to come back.
        std::chrono::steady_clock::duration timeout = std::chrono::minutes(5);
        std::shared_ptr<platform::Clock> clock = platform::Clock::system();
        /// Where outcomes are handled; none: a serial queue of the controller.
        std::shared_ptr<platform::DispatchQueue> queue;
        /// Shows the offline page (HTML). None: the page is only logged.
        std::function<void(const std::string& html)> placeholderBlock;
    };

    /// The environment `create` uses when given none: the system browser and
    /// the machine's reachability. Tests replace it; none restores it.
    static Environment defaultEnvironment();
    static void setDefaultEnvironment(std::optional<Environment> environment);
    /// How long the default environment waits for the browser (a program's
    /// setting); none: `Environment::timeout`'s five minutes. An environment
    /// set with `setDefaultEnvironment` keeps its own.
    static void setDefaultTimeout(std::optional<std::chrono::steady_clock::duration> timeout);

    static std::shared_ptr<KvLoginWebViewController> create(std::string authenticationURL,
                                                            ProcessingBlock processingBlock,
                                                            AccessCodeRetrievedBlock accessCodeRetrievedBlock,
                                                            bool scrollWebViewToTopOnFinish,
                                                            bool disableNavigationMenuItems,
                                                            std::optional<Environment> environment = std::nullopt);

    KvLoginWebViewController(PrivateTag, std::string authenticationURL, ProcessingBlock processingBlock,
                             AccessCodeRetrievedBlock accessCodeRetrievedBlock, bool scrollWebViewToTopOnFinish,
                             bool disableNavigationMenuItems, Environment environment);
    ~KvLoginWebViewController() override;
    KvLoginWebViewController(const KvLoginWebViewController&) = delete;
    KvLoginWebViewController& operator=(const KvLoginWebViewController&) = delete;

    void setLoginEndedBlock(LoginEndedBlock block);

    /// Starts: follows reachability and opens the authorize page when online.
    void viewDidLoad();
    /// Re-reads reachability and loads again (a new authorize request).
    void reloadViewController() override;
    void loadRequest(bool loadRemote);
    /// Starts a listener, then opens `url` with redirect, state and challenge.
    void performAuthorizationRequest(const std::string& url);
    void loadPlaceholder();
    /// The offline page: the bundled resource, else "Keine Verbindung".
    static std::string loadFromResourceBundle(const std::string& name, const std::string& type);
    /// Closes the listener; no more outcomes are reported.
    void dismissAfterCompletedLogin();

    const std::string& authenticationURL() const noexcept { return authenticationURL_; }
    /// The redirect URI and PKCE verifier of the current authorize request.
    std::string redirectURI() const;
    std::string codeVerifier() const;
    /// The authorize URL as opened in the browser, with the loopback redirect.
    std::string openedAuthorizeURL() const;
    /// The port of the listener; 0 when none is listening.
    std::uint16_t listeningPort() const;
    bool isReachable() const;
    /// Where reachability comes from; none: always reachable.
    const std::shared_ptr<ConnectivityManagerProtocol>& connectivityManager() const noexcept
    {
        return environment_.connectivityManager;
    }

    /// Called by the flow when the code exchange has ended.
    void callProcessingBlock(bool processing) const;
    /// `callProcessingBlock(false)` on the main queue; nothing without a
    /// controller.
    static void endProcessingOnMain(const std::shared_ptr<KvLoginWebViewController>& controller);

private:
    void handleOutcome(std::uint64_t generation, platform::LoopbackRedirectListener::Outcome outcome);
    void accessCodeUpdated(const std::string& code);
    void endLogin(std::uint64_t generation, APIError error, bool cancelled);
    void stopListener();

    const std::string authenticationURL_;
    const ProcessingBlock processingBlock_;
    const AccessCodeRetrievedBlock accessCodeRetrievedBlock_;
    const bool scrollWebViewToTopOnFinish_;
    const bool disableNavigationMenuItems_;
    const Environment environment_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::BrowserLauncher> browser_;

    mutable std::mutex lock_;
    LoginEndedBlock loginEndedBlock_;
    std::unique_ptr<platform::LoopbackRedirectListener> listener_;
    std::uint64_t generation_ = 0;
    bool ended_ = false;
    std::optional<std::string> accessCode_;
    std::string codeVerifier_;
    std::string redirectURI_;
    std::string openedURL_;
    bool isReachable_ = false;
    bool started_ = false;
};

} // namespace korvana::api
