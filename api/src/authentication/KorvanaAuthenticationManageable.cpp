/*
 * Shares the login plumbing between the authentication managers: it picks the manager in charge,
 * reaches the stored access token through the persistence delegate and builds the login web view.
 * The code retrieved by the web view goes to the manager's `handleRetrievedAccessCode`, while a
 * login that ends early goes straight to `reportLogin`. Both managers share one did-login block
 * for the whole process, guarded by a mutex, and it has to be set before a login ends for the
 * outcome to reach anyone.
 */
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaAuthenticationManager.h>
#include <KorvanaAPI/KorvanaExternalIDMAuthenticationManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <mutex>

namespace korvana::api {

namespace {

struct LoginState {
    std::mutex lock;
    DidLoginBlock didLoginBlock;
};

LoginState& loginState()
{
    // Never deleted, so a late callback can still lock the mutex while other statics are destroyed
    // at exit.
    static auto* state = new LoginState();
    return *state;
}

} // namespace

KorvanaAuthenticationManageable& KorvanaAuthenticationManageable::active()
{
    // Asked again on each call, so the choice follows the current configuration.
    if (KorvanaManager::shared().externalIDMConfig()) {
        return KorvanaExternalIDMAuthenticationManager::shared();
    }
    return KorvanaAuthenticationManager::shared();
}

std::shared_ptr<TokenPersistenceDelegate> KorvanaAuthenticationManageable::tokenPersistenceDelegate() const
{
    return KorvanaManager::tokenPersistenceDelegate();
}

std::optional<std::string> KorvanaAuthenticationManageable::accessToken() const
{
    auto delegate = tokenPersistenceDelegate();
    return delegate ? delegate->read(TokenType::korvanaAccess) : std::nullopt;
}

// No value removes the stored token. Without a delegate the call does nothing.
void KorvanaAuthenticationManageable::setAccessToken(std::optional<std::string> token)
{
    auto delegate = tokenPersistenceDelegate();
    if (!delegate) {
        return;
    }
    if (token) {
        (void)delegate->write(*token, TokenType::korvanaAccess);
    } else {
        (void)delegate->remove(TokenType::korvanaAccess);
    }
}

std::shared_ptr<KvLoginWebViewController>
KorvanaAuthenticationManageable::loginViewController(std::function<void(bool)> processingBlock,
                                                     bool scrollWebViewToTopOnFinish, bool disableNavigationMenuItems)
{
    auto url = authenticationURL();
    if (!url) {
        return nullptr;
    }
    // The callback keeps this raw pointer, so the manager must outlive the controller.
    auto* flow = this; // a process-wide object
    auto controller = KvLoginWebViewController::create(
        *url, std::move(processingBlock),
        [flow](std::optional<std::string> code, std::shared_ptr<KvLoginWebViewController> webViewController) {
            flow->handleRetrievedAccessCode(std::move(code), std::move(webViewController));
        },
        scrollWebViewToTopOnFinish, disableNavigationMenuItems);
    controller->setLoginEndedBlock(
        [](APIError error, bool cancelled) { reportLogin(false, std::move(error), cancelled); });
    return controller;
}

void KorvanaAuthenticationManageable::setDidLoginBlock(DidLoginBlock block)
{
    auto& state = loginState();
    std::lock_guard guard(state.lock);
    state.didLoginBlock = std::move(block);
}

bool KorvanaAuthenticationManageable::reportLogin(bool success, std::optional<APIError> error, bool cancelled)
{
    DidLoginBlock block;
    {
        auto& state = loginState();
        std::lock_guard guard(state.lock);
        // Taking the block out makes it run at most once: a second report finds none and returns
        // false. It is called after the lock is released, so it may itself set a new block without
        // deadlock.
        block.swap(state.didLoginBlock);
    }
    if (!block) {
        return false;
    }
    block(success, std::move(error), cancelled);
    return true;
}

bool KorvanaAuthenticationManageable::hasDidLoginBlock()
{
    auto& state = loginState();
    std::lock_guard guard(state.lock);
    return static_cast<bool>(state.didLoginBlock);
}

} // namespace korvana::api
