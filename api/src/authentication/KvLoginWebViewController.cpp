/*
 * Runs an OAuth sign-in in the system browser and receives the access code through a listener on
 * the loopback interface. Loading the controller or a change of reachability leads through
 * loadRequest to performAuthorizationRequest, which starts a listener, points the authorize URL at
 * it and opens the browser; without a network a placeholder message is given out instead. The
 * listener's outcome comes back through handleOutcome, which hands the code to the application or
 * ends the login with an error. One lock guards the changing state, and a generation counter
 * raised for each request lets late outcomes of earlier ones be dropped.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include <KorvanaPlatform/HttpError.h>
#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaPlatform/OAuthPKCE.h>
#include <KorvanaPlatform/SystemBrowserLauncher.h>

#include <array>
#include <string_view>

namespace korvana::api {

namespace {

// Process-wide settings for controllers created without an environment of their own; the lock
// guards both optionals. A set environment is used as a whole, so the timeout counts only while no
// environment is set.
struct DefaultEnvironment {
    std::mutex lock;
    std::optional<KvLoginWebViewController::Environment> environment;
    std::optional<std::chrono::steady_clock::duration> timeout;
};

DefaultEnvironment& defaultEnvironmentState()
{
    // Allocated once and never deleted, so code that still runs during static destruction at
    // process exit finds a live mutex.
    static auto* state = new DefaultEnvironment();
    return *state;
}

/// The query items of the authorize URL that the loopback sign-in sets itself.
constexpr std::array<std::string_view, 5> replacedItems{"redirect_uri", "state", "code_challenge",
                                                        "code_challenge_method", "client_secret"};

std::string_view itemName(std::string_view item)
{
    // An item without '=' is its own name, because find gives npos and substr then takes the whole
    // text.
    return item.substr(0, item.find('='));
}

/// The value of the first query item `name` of `url`, percent-decoded.
std::optional<std::string> queryValue(std::string_view url, std::string_view name)
{
    auto question = url.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    auto query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        // The size test demands an '=' after the name: a bare "state" is passed over and the
        // search goes on, while "state=" counts as an empty value.
        if (itemName(item) == name && item.size() > name.size()) {
            std::string value(item.substr(name.size() + 1));
            for (char& c : value) {
                if (c == '+') {
                    // Plus signs have to become spaces before the percent-decoding, or an encoded
                    // plus would turn into a space too: "a+b%2Bc" gives "a b+c".
                    c = ' ';
                }
            }
            return platform::percentDecode(value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

/// The path of a configured loopback redirect URI ("http://127.0.0.1/callback"
/// gives "/callback"); the listener serves the same path, so the service's
/// registered redirect matches on any port. Else the listener's default.
std::string listenerPath(const std::string& authorizeURL)
{
    auto redirect = queryValue(authorizeURL, "redirect_uri");
    std::string path(platform::LoopbackRedirectListener::defaultPath);
    if (!redirect) {
        return path;
    }
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (redirect->starts_with(prefix)) {
            std::string_view rest(*redirect);
            rest.remove_prefix(prefix.size());
            // A port stands before the first slash and is dropped with it: a remainder of
            // ":8080/cb" gives the path "/cb", and ":8080" alone gives the default.
            auto slash = rest.find('/');
            if (slash == std::string_view::npos) {
                return path;
            }
            auto candidate = rest.substr(slash);
            // A lone "/" or a path that carries a query or fragment is not taken over; the
            // listener's default path is used instead.
            if (candidate.find_first_of("?#") == std::string_view::npos && candidate.size() > 1) {
                return std::string(candidate);
            }
            return path;
        }
    }
    return path;
}

/// `url` without the items the sign-in sets, followed by the loopback
/// redirect, the state and the PKCE challenge; the fragment stays last.
std::string loopbackAuthorizeURL(const std::string& url, const std::string& redirectURI, const std::string& state,
                                 const std::string& challenge)
{
    // Example: "/authorize?client_id=a&state=x#f" is split into the base "/authorize", the kept
    // item "client_id=a" and the fragment "#f". The old state is dropped, the four new items
    // follow client_id, and "#f" is put back at the end. Kept items are copied as they stand,
    // without decoding or encoding them again.
    std::string_view rest(url);
    std::string fragment;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    std::string base(rest.substr(0, rest.find('?')));
    std::vector<std::string> items;
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        auto query = rest.substr(question + 1);
        while (true) {
            auto amp = query.find('&');
            auto item = query.substr(0, amp);
            bool replaced = false;
            for (auto name : replacedItems) {
                // The names are compared whole, so "state" does not remove an item such as
                // "state_hint". client_secret is only dropped and not set again below, which keeps
                // it out of the URL given to the browser.
                replaced = replaced || itemName(item) == name;
            }
            if (!item.empty() && !replaced) {
                items.emplace_back(item);
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
    }
    items.push_back("redirect_uri=" + platform::percentEncode(redirectURI));
    items.push_back("state=" + platform::percentEncode(state));
    items.push_back("code_challenge=" + platform::percentEncode(challenge));
    items.push_back("code_challenge_method=" + std::string(platform::OAuthPKCE::challengeMethod));
    std::string out = base + "?";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : "&") + items[i];
    }
    return out + fragment;
}

} // namespace

KvLoginWebViewController::Environment KvLoginWebViewController::defaultEnvironment()
{
    Environment environment;
    {
        auto& state = defaultEnvironmentState();
        std::lock_guard guard(state.lock);
        // A set environment is returned as it is, with its own timeout and connectivity manager;
        // the default timeout is not applied to it.
        if (state.environment) {
            return *state.environment;
        }
        environment.timeout = state.timeout.value_or(environment.timeout);
    }
    // Each controller follows reachability with a manager of its own, which
    // it stops when it goes away.
    environment.connectivityManager = std::make_shared<KorvanaConnectivityManager>();
    return environment;
}

void KvLoginWebViewController::setDefaultTimeout(std::optional<std::chrono::steady_clock::duration> timeout)
{
    // Affects controllers created afterwards, since each one holds its environment from creation
    // on. An empty value brings back the timeout that Environment itself starts with.
    auto& state = defaultEnvironmentState();
    std::lock_guard guard(state.lock);
    state.timeout = timeout;
}

void KvLoginWebViewController::setDefaultEnvironment(std::optional<Environment> environment)
{
    auto& state = defaultEnvironmentState();
    std::lock_guard guard(state.lock);
    state.environment = std::move(environment);
}

std::shared_ptr<KvLoginWebViewController>
KvLoginWebViewController::create(std::string authenticationURL, ProcessingBlock processingBlock,
                                 AccessCodeRetrievedBlock accessCodeRetrievedBlock, bool scrollWebViewToTopOnFinish,
                                 bool disableNavigationMenuItems, std::optional<Environment> environment)
{
    // The controller has to be owned by a shared_ptr, because its callbacks rely on weak_from_this
    // and shared_from_this. The defaults are looked up only when the caller gives no environment.
    return std::make_shared<KvLoginWebViewController>(
        PrivateTag{}, std::move(authenticationURL), std::move(processingBlock), std::move(accessCodeRetrievedBlock),
        scrollWebViewToTopOnFinish, disableNavigationMenuItems,
        environment ? std::move(*environment) : defaultEnvironment());
}

// queue_ and browser_ are chosen from the member environment_, as the parameter has been moved
// from by then; environment_ must therefore stay declared before both in the class. A missing
// queue or browser is replaced by one made here.
KvLoginWebViewController::KvLoginWebViewController(PrivateTag, std::string authenticationURL,
                                                   ProcessingBlock processingBlock,
                                                   AccessCodeRetrievedBlock accessCodeRetrievedBlock,
                                                   bool scrollWebViewToTopOnFinish, bool disableNavigationMenuItems,
                                                   Environment environment)
    : authenticationURL_(std::move(authenticationURL))
    , processingBlock_(std::move(processingBlock))
    , accessCodeRetrievedBlock_(std::move(accessCodeRetrievedBlock))
    , scrollWebViewToTopOnFinish_(scrollWebViewToTopOnFinish)
    , disableNavigationMenuItems_(disableNavigationMenuItems)
    , environment_(std::move(environment))
    , queue_(environment_.queue ? environment_.queue : platform::DispatchQueue::create("KvLoginWebViewController"))
    , browser_(environment_.browser ? environment_.browser : std::make_shared<platform::SystemBrowserLauncher>())
{
}

KvLoginWebViewController::~KvLoginWebViewController()
{
    // The manager is stopped even when the caller supplied it through the environment. Outcomes or
    // status changes that still arrive find their weak pointer expired and do nothing.
    if (environment_.connectivityManager) {
        environment_.connectivityManager->stopListening();
    }
    stopListener();
}

void KvLoginWebViewController::setLoginEndedBlock(LoginEndedBlock block)
{
    std::lock_guard guard(lock_);
    loginEndedBlock_ = std::move(block);
}

void KvLoginWebViewController::viewDidLoad()
{
    const auto& connectivity = environment_.connectivityManager;
    if (connectivity) {
        // The controller holds the manager and the manager holds this callback, so a strong
        // pointer here would form a cycle and keep both alive.
        std::weak_ptr<KvLoginWebViewController> weak = weak_from_this();
        connectivity->setConnectionStatusChanged([weak](NetworkConnectivityInfo info) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard guard(self->lock_);
                // Repeated reports of the same status are ignored; otherwise each of them would
                // stop the running listener and open the browser again.
                if (info.hasInternetConnection == self->isReachable_) {
                    return;
                }
                self->isReachable_ = info.hasInternetConnection;
            }
            // Called after the lock is released, because loadRequest takes it again on its way.
            self->loadRequest(info.hasInternetConnection);
        });
    }
    // Without a connectivity manager the network counts as reachable.
    const bool reachable = connectivity ? connectivity->isReachable() : true;
    {
        std::lock_guard guard(lock_);
        isReachable_ = reachable;
        started_ = true;
    }
    loadRequest(reachable);
}

void KvLoginWebViewController::reloadViewController()
{
    const bool reachable = environment_.connectivityManager ? environment_.connectivityManager->isReachable() : true;
    {
        std::lock_guard guard(lock_);
        isReachable_ = reachable;
    }
    loadRequest(reachable);
}

void KvLoginWebViewController::loadRequest(bool loadRemote)
{
    // The previous attempt's listener is stopped in both cases, so going offline also closes a
    // sign-in that is waiting for the browser.
    stopListener();
    if (loadRemote) {
        performAuthorizationRequest(authenticationURL_);
    } else {
        loadPlaceholder();
    }
}

void KvLoginWebViewController::performAuthorizationRequest(const std::string& url)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        // Raising the counter makes this the current request. With the counter at 4, this request
        // becomes 5, and an outcome still tagged 4 is dropped by handleOutcome and endLogin. The
        // values of the earlier attempt are cleared with it, so the getters return empty strings
        // until the new listener runs.
        generation = ++generation_;
        ended_ = false;
        codeVerifier_.clear();
        redirectURI_.clear();
        openedURL_.clear();
    }
    auto state = platform::OAuthState::make();
    auto verifier = platform::OAuthPKCE::makeCodeVerifier();
    if (!state || !verifier) {
        endLogin(generation, APIError::unfulfilledRequirement("No random sign-in values: " +
                                                             (state ? verifier.error() : state.error())),
                 false);
        return;
    }
    platform::LoopbackRedirectListener::Options options;
    options.completionQueue = queue_;
    options.timeout = environment_.timeout;
    options.clock = environment_.clock;
    auto listener = std::make_unique<platform::LoopbackRedirectListener>(std::move(options));
    std::weak_ptr<KvLoginWebViewController> weak = weak_from_this();
    // The listener has to run before the URL is built, because its redirect URI goes into that
    // URL. The callback carries the generation so that its outcome can be matched to this request.
    auto started = listener->start(
        *state,
        [weak, generation](platform::LoopbackRedirectListener::Outcome outcome) {
            if (auto self = weak.lock()) {
                self->handleOutcome(generation, std::move(outcome));
            }
        },
        listenerPath(url));
    if (!started) {
        endLogin(generation, APIError::unfulfilledRequirement("The sign-in listener could not start: " + started.error()),
                 false);
        return;
    }
    const auto redirect = listener->redirectURI();
    // Only the challenge derived from the verifier goes to the browser; the verifier itself stays
    // here for the later exchange of the code.
    const auto opened = loopbackAuthorizeURL(url, redirect, *state, platform::OAuthPKCE::codeChallengeS256(*verifier));
    {
        std::lock_guard guard(lock_);
        // Returning here destroys the local listener and opens no browser. When the request is
        // still current, listener and values are stored before the browser starts, so they are in
        // place when the code comes back.
        if (generation != generation_) {
            return; // a newer request replaced this one meanwhile
        }
        listener_ = std::move(listener);
        codeVerifier_ = *verifier;
        redirectURI_ = redirect;
        openedURL_ = opened;
    }
    // Without a browser no redirect can be expected, so the login ends at once instead of waiting
    // for the timeout.
    if (auto openedInBrowser = browser_->open(opened); !openedInBrowser) {
        stopListener();
        endLogin(generation, APIError::unfulfilledRequirement("No browser could be started: " + openedInBrowser.error()),
                 false);
    }
}

void KvLoginWebViewController::loadPlaceholder()
{
    auto html = loadFromResourceBundle("offlinePlaceholder", "html");
    // Without a placeholder block the waiting state shows up only in the log. The login is not
    // ended; a later change of reachability starts a new request.
    if (environment_.placeholderBlock) {
        environment_.placeholderBlock(html);
    } else {
        Log::Channel::API::calls().info("Sign-in waits for a network connection");
    }
}

std::string KvLoginWebViewController::loadFromResourceBundle(const std::string& /*name*/, const std::string& /*type*/)
{
    // The library ships no resources; the application shows its own message
    // through the placeholder block.
    return "Keine Verbindung";
}

void KvLoginWebViewController::dismissAfterCompletedLogin()
{
    {
        std::lock_guard guard(lock_);
        // The raised counter also makes a request that is still being prepared give up at its own
        // generation check, before it opens a browser.
        ++generation_; // outcomes of the closed listener are dropped
        ended_ = true;
    }
    stopListener();
}

std::string KvLoginWebViewController::redirectURI() const
{
    std::lock_guard guard(lock_);
    return redirectURI_;
}

std::string KvLoginWebViewController::codeVerifier() const
{
    std::lock_guard guard(lock_);
    return codeVerifier_;
}

std::string KvLoginWebViewController::openedAuthorizeURL() const
{
    std::lock_guard guard(lock_);
    return openedURL_;
}

std::uint16_t KvLoginWebViewController::listeningPort() const
{
    std::lock_guard guard(lock_);
    // Port 0 means that no listener is held at the moment.
    return listener_ ? listener_->port() : 0;
}

bool KvLoginWebViewController::isReachable() const
{
    std::lock_guard guard(lock_);
    return isReachable_;
}

void KvLoginWebViewController::callProcessingBlock(bool processing) const
{
    if (processingBlock_) {
        processingBlock_(processing);
    }
}

void KvLoginWebViewController::endProcessingOnMain(const std::shared_ptr<KvLoginWebViewController>& controller)
{
    if (controller) {
        // The captured shared_ptr keeps the controller alive until the block has run on the main
        // queue; a null controller is ignored.
        platform::DispatchQueue::main()->async([controller] { controller->callProcessingBlock(false); });
    }
}

void KvLoginWebViewController::stopListener()
{
    std::unique_ptr<platform::LoopbackRedirectListener> listener;
    {
        std::lock_guard guard(lock_);
        // The listener is taken out under the lock but stopped outside it, so an outcome delivered
        // during stop can take the lock in handleOutcome. The swap also lets a second call find
        // nothing left to stop.
        listener.swap(listener_);
    }
    if (listener) {
        listener->stop();
    }
}

void KvLoginWebViewController::handleOutcome(std::uint64_t generation,
                                             platform::LoopbackRedirectListener::Outcome outcome)
{
    {
        std::lock_guard guard(lock_);
        if (generation != generation_) {
            return;
        }
    }
    using Listener = platform::LoopbackRedirectListener;
    // A code leaves the listener in place; dismissAfterCompletedLogin closes it once the
    // application is done with the login.
    if (auto* code = std::get_if<Listener::Code>(&outcome)) {
        accessCodeUpdated(code->value);
        return;
    }
    if (std::holds_alternative<Listener::Cancelled>(outcome)) {
        return; // our own stop
    }
    stopListener();
    if (std::holds_alternative<Listener::AccessDenied>(outcome)) {
        // This is the one ending reported with cancelled set to true, which lets the application
        // tell a user's refusal from a failure.
        endLogin(generation, APIError::unauthorized("access_denied: the sign-in was declined in the browser"), true);
    } else if (auto* error = std::get_if<Listener::Error>(&outcome)) {
        endLogin(generation, APIError::badRequest("The sign-in was refused: " + error->message), false);
    } else {
        // With the other outcomes handled above, what remains is reported as a timeout, in the
        // form of a URL error.
        endLogin(generation,
                 APIError::error(UnderlyingError{std::string(platform::HttpError::urlErrorDomain),
                                                 platform::HttpError::codeFor(platform::HttpError::Kind::timedOut),
                                                 "The browser did not come back before the sign-in timed out"}),
                 false);
    }
}

void KvLoginWebViewController::accessCodeUpdated(const std::string& code)
{
    callProcessingBlock(true);
    {
        std::lock_guard guard(lock_);
        // The last code is remembered so that the same code arriving twice in a row reaches the
        // retrieved block once.
        if (accessCode_ == code) {
            return;
        }
        accessCode_ = code;
    }
    if (accessCodeRetrievedBlock_) {
        // The block gets the controller along with the code, so it can read the verifier and
        // redirect URI and dismiss the controller afterwards.
        accessCodeRetrievedBlock_(code, shared_from_this());
    }
}

void KvLoginWebViewController::endLogin(std::uint64_t generation, APIError error, bool cancelled)
{
    LoginEndedBlock block;
    {
        std::lock_guard guard(lock_);
        // Test and set of ended_ happen under one lock, so each request reports at most one
        // ending, and an outdated request reports none.
        if (generation != generation_ || ended_) {
            return;
        }
        ended_ = true;
        block = loginEndedBlock_;
    }
    Log::Channel::API::authorization().warning("Sign-in ended: " + error.description());
    if (block) {
        // The block was copied under the lock and runs outside it, so it may call back into the
        // controller, for instance to reload.
        block(std::move(error), cancelled);
    }
}

} // namespace korvana::api
