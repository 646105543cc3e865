/*
 * Wraps another facade and passes each call on with the same arguments, so a test subclass
 * replaces just the calls it cares about. The wrapper keeps no state besides the shared pointer to
 * the wrapped facade. An override is seen only by callers that hold the wrapper: calls the wrapped
 * facade makes on itself, or that its managers make on it, do not come back through here. A
 * subclass can do its own work and still reach the real behaviour through the protected pointer.
 */
#pragma once

#include <KorvanaBusiness/KorvanaFacade.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app::testing {

/// The program's facade, call for call: a test overrides the one call whose
/// answer the emulator cannot give in a test's time or on the thread a case
/// needs.
class ForwardingFacade : public business::BusinessFacade {
public:
    // Shares ownership, so the wrapped facade lives at least as long as the wrapper. The pointer
    // is not checked and each forwarded call dereferences it, so it must not be null.
    explicit ForwardingFacade(std::shared_ptr<business::BusinessFacade> inner) : inner_(std::move(inner)) {}
    ~ForwardingFacade() override;

    void connectAPI(business::ConnectAPIOptions options, business::DoneCompletion completion) override
    {
        // The completion is moved on and the wrapper keeps no copy, so whether, when and on which
        // thread it runs is decided by the wrapped facade alone. The same holds for the other
        // calls here that take one.
        inner_->connectAPI(options, std::move(completion));
    }

    // This getter and those below hand out the wrapped facade's own objects. To change what one of
    // them does, a test has to override the getter and return a different object.
    std::shared_ptr<business::UserManager> userManager() const override { return inner_->userManager(); }
    std::shared_ptr<business::BackupFacade> backup() override { return inner_->backup(); }
    std::shared_ptr<business::BusinessUploadManager> upload() const override { return inner_->upload(); }
    std::shared_ptr<business::DownloadManager> download() const override { return inner_->download(); }
    std::shared_ptr<settings::SettingsManagerProtocol> settings() const override { return inner_->settings(); }
    std::shared_ptr<business::ConnectivityManager> connectivity() const override { return inner_->connectivity(); }
    std::shared_ptr<business::BusinessSyncFacade> syncFacade() const override { return inner_->syncFacade(); }
    // Returned by reference, unlike the shared pointers around it, so holding the result extends
    // no lifetime.
    business::DebugManager& debug() override { return inner_->debug(); }
    std::shared_ptr<business::OfflineManager> offline() const override { return inner_->offline(); }
    bool reconnectNeededForFileProvider(bool reset) override { return inner_->reconnectNeededForFileProvider(reset); }
    void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) override
    {
        inner_->handleEventsForBackgroundSession(identifier, std::move(completion));
    }
    std::shared_ptr<api::KvLoginWebViewController> loginViewController(std::function<void(bool)> processing,
                                                                        bool scrollToTop, bool disableMenuItems,
                                                                        business::DoneCompletion completion) override
    {
        return inner_->loginViewController(std::move(processing), scrollToTop, disableMenuItems, std::move(completion));
    }
    void refetchUser(business::DoneCompletion completion) override { inner_->refetchUser(std::move(completion)); }
    void logout(business::LogoutReason reason, business::DoneCompletion completion) override
    {
        inner_->logout(reason, std::move(completion));
    }
    void refetchFeatures(business::DoneCompletion completion) override
    {
        inner_->refetchFeatures(std::move(completion));
    }
    void sharedItems(business::ItemsCompletion completion) override { inner_->sharedItems(std::move(completion)); }
    void sharedExternalItems(business::ItemsCompletion completion) override
    {
        inner_->sharedExternalItems(std::move(completion));
    }
    void clearCache(std::function<void()> completion) override { inner_->clearCache(std::move(completion)); }
    void setAccessToken(const std::string& token) override { inner_->setAccessToken(token); }
    void setRefreshToken(const std::string& token) override { inner_->setRefreshToken(token); }
    business::DirectoryListing::SortOption sortOption() const override { return inner_->sortOption(); }
    void setSortOption(business::DirectoryListing::SortOption option, std::function<void()> completion) override
    {
        inner_->setSortOption(option, std::move(completion));
    }
    // The factory and configuration go through unchanged and the result comes straight back, so an
    // error from the wrapped facade reaches the caller as it is.
    common::Result<void, business::BusinessError> setupSync(
        const business::SyncEngineFactory& type, const business::SyncFacadeConfiguration& configuration) override
    {
        return inner_->setupSync(type, configuration);
    }
    std::optional<std::vector<business::SelectiveSyncItem>> selectiveSyncItemsForUser() override
    {
        return inner_->selectiveSyncItemsForUser();
    }
    common::Result<std::shared_ptr<caching::CachingManager>, business::BusinessError> setupCachingManager(
        const caching::CachingManagerFactory& type) override
    {
        return inner_->setupCachingManager(type);
    }

protected:
    // Protected rather than private so that an override can delegate to the wrapped facade, before
    // or after its own part.
    std::shared_ptr<business::BusinessFacade> inner_;
};

} // namespace korvana::app::testing
