/*
 * Makes the process's business facade and hands it out. makeBusinessFacade assembles configuration
 * and dependencies and reports problems as text; a holder runs its builder once, on first access,
 * and keeps the result. The shared holder uses the builder installed by then, so install must come
 * before the first shared().businessFacade(). A failed build is fatal: stop reports the reason and
 * aborts.
 */
#include <KorvanaAppCore/BusinessFacadeHolder.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaCaching/EmptyCachingManager.h>
#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <cstdio>
#include <cstdlib>

namespace korvana::app {
namespace {

constexpr std::int64_t facadeMinimumFreeDiskSpace = 100000000;

struct SharedHolderState {
    std::mutex mutex;
    BusinessFacadeHolder::Builder builder;
};

SharedHolderState& sharedHolderState()
{
    // A function-local static is created on the first call, so install works even when called
    // during the start-up of other static objects.
    static SharedHolderState state;
    return state;
}

} // namespace

common::Result<std::shared_ptr<business::BusinessFacade>, std::string> makeBusinessFacade(
    const BusinessFacadeInputs& inputs)
{
    if (!inputs.appConfiguration) {
        return std::unexpected(std::string("noConfig"));
    }
    auto configuration = business::KvFacadeConfiguration::make(
        *inputs.appConfiguration, inputs.appBundleIdentifier, inputs.appGroupIdentifier, nullptr, std::nullopt,
        facadeMinimumFreeDiskSpace, inputs.tokenKeychainAccount, inputs.containerDirectory);

    // The store must live in the group's suite, which the extension reads too;
    // the standard suite in its place would split the settings in two.
    const auto suite = platform::UserDefaults::suite(inputs.appGroupIdentifier);
    if (!suite) {
        return std::unexpected("the settings suite \"" + inputs.appGroupIdentifier + "\" cannot be opened");
    }
    business::DependencyProvider dependencies;
    dependencies.settingsManager = std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(suite), inputs.appGroupIdentifier, false,
        inputs.keychain);
    dependencies.cachingManagerType = [](const std::filesystem::path& permanent, const std::filesystem::path& lossy)
        -> caching::Result<std::shared_ptr<caching::CachingManager>, caching::KvCachingError> {
        return std::make_shared<caching::EmptyCachingManager>(permanent, lossy);
    };
    // The REST client is the process's one object, never released.
    dependencies.apiManagerType =
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());

    // Client-side encryption: the listing decrypts the names of encrypted
    // folders and files with it.
    dependencies.cryptoManager = std::make_shared<crypto::KvCryptoManager>();

    auto facade = business::KorvanaFacade::make(std::move(configuration), std::move(dependencies));
    if (!facade) {
        return std::unexpected(facade.error().description());
    }
    return std::shared_ptr<business::BusinessFacade>(std::move(*facade));
}

BusinessFacadeHolder::BusinessFacadeHolder(Builder builder) : builder_(std::move(builder)) {}

const std::shared_ptr<business::BusinessFacade>& BusinessFacadeHolder::businessFacade()
{
    // Concurrent first callers wait here until one of them has built the facade. Failing paths end
    // in stop, which aborts, so no caller receives a null pointer. The builder must not ask this
    // same holder for its facade: a nested call_once on one flag deadlocks.
    std::call_once(once_, [this] {
        if (!builder_) {
            stop("noConfig");
        }
        auto built = builder_();
        if (!built) {
            stop(built.error());
        }
        // A builder can report success and still hold a null pointer, which is treated like a
        // missing configuration.
        if (!*built) {
            stop("noConfig");
        }
        facade_ = std::move(*built);
    });
    return facade_;
}

BusinessFacadeHolder& BusinessFacadeHolder::shared()
{
    // This wrapper looks up the installed builder when it runs, not when the holder is created, so
    // obtaining shared() before install does no harm as long as the facade is not yet requested.
    static BusinessFacadeHolder holder([]() -> common::Result<std::shared_ptr<business::BusinessFacade>, std::string> {
        Builder builder;
        {
            // The builder is copied under the lock and run after its release. Run under the lock,
            // a builder that called install would block on the mutex its own thread holds.
            std::lock_guard guard(sharedHolderState().mutex);
            builder = sharedHolderState().builder;
        }
        if (!builder) {
            return std::unexpected(std::string("noConfig"));
        }
        return builder();
    });
    return holder;
}

void BusinessFacadeHolder::install(Builder builder)
{
    std::lock_guard guard(sharedHolderState().mutex);
    // Once the shared facade exists, a further install has no effect on it, because call_once does
    // not build again.
    sharedHolderState().builder = std::move(builder);
}

void BusinessFacadeHolder::stop(const std::string& description)
{
    const std::string message = std::string(fatalMessagePrefix) + description;
    AppLog::channel(AppLogChannel::setup).error(message);
    // The flushes must precede abort, which runs no destructors and need not write out buffered
    // output.
    platform::Logger::flush();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace korvana::app
