/*
 * Parses the command line and puts the running application together. AppShell::start loads the
 * deployment, then sets up the HTTP sessions, logging, the business facade, the settings and the
 * controllers, and connects near the end; later steps rely on what earlier ones installed. With an
 * application in the environment it also builds the AppDelegate with its sync, quota, store and
 * update parts. The destructor of a shell with a delegate stops the engine and saves the upload
 * queue while the facade still exists.
 */
#include <KorvanaAppCore/AppShell.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppDelegate.h>
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>
#include <KorvanaAppCore/BusinessFrameworkController.h>
#include <KorvanaAppCore/ErrorPresentation.h>
#include <KorvanaAppCore/FeaturesController.h>
#include <KorvanaAppCore/PathResolver.h>
#include <KorvanaAppCore/QuotaController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/SettingsController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppCore/SyncExtensionController.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaCommon/Version.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/HttpSession.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/SystemBrowserLauncher.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::app {
namespace {

constexpr std::string_view deploymentOption = "--deployment";
constexpr std::string_view shareOption = "--share";

// Answers a wrong call: the reason and the help text go to standard error, and exit code 2 sets it
// apart from the 0 of --version.
CommandLine usage(std::string reason)
{
    const auto version = common::version();
    CommandLine result;
    result.exitCode = 2;
    result.standardError = "korvana " + std::string(version) + "\nkorvana: " + reason +
                           "\nusage: korvana [--version] [--deployment FILE] [--share PATH]\n"
                           "  --version          print the version and exit\n"
                           "  --deployment FILE  read the service's deployment settings from FILE\n"
                           "                     (default: deployment.json beside the settings)\n"
                           "  --share PATH       share the item at the absolute PATH (the running\n"
                           "                     program is asked when there is one)\n";
    return result;
}

/// The update check's session: it trusts the certificates the deployment
/// names, as the REST client does (a local service serves a test feed); none:
/// the check makes a session of its own.
std::shared_ptr<platform::HttpSession> updateSession()
{
    const auto certificates = app::environment(Api::orvex).trustedCertificatesFile;
    if (!certificates) {
        return nullptr;
    }
    return platform::HttpSession::create({.identifier = "updates", .caFile = *certificates});
}

} // namespace

// Reads from left to right and returns at the first argument that settles the outcome. So "--share
// /a --version" prints the version and drops /a, while an unknown argument before --version gives
// the usage error.
CommandLine parseCommandLine(std::span<const std::string_view> arguments)
{
    bool deploymentNamed = false;
    std::vector<std::string> sharedPaths;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const auto argument = arguments[index];
        if (argument == "--version" || argument == "-v") {
            CommandLine result;
            result.exitCode = 0;
            result.standardOutput = "korvana " + std::string(common::version()) + "\n";
            return result;
        }
        if (argument == deploymentOption) {
            // A missing value and an empty one are refused alike. The size test comes first, so
            // that index + 1 is not read past the end.
            if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
                return usage("--deployment needs a FILE");
            }
            // Unlike --share, this option names a single file, so a second one is refused instead
            // of silently replacing the first.
            if (deploymentNamed) {
                return usage("--deployment is given twice");
            }
            deploymentNamed = true;
            // Steps over the value, which the next round would otherwise refuse as an unknown
            // argument.
            ++index;
            continue;
        }
        if (argument == shareOption) {
            if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
                return usage("--share needs a PATH");
            }
            // Several are kept: the program answers them as several items.
            sharedPaths.emplace_back(arguments[index + 1]);
            ++index;
            continue;
        }
        return usage("unknown argument \"" + std::string(argument) + "\"");
    }
    CommandLine result;
    // The loop has only checked the form of --deployment; the path is worked out here from the
    // whole argument list. The exit code is not set on this way out, unlike on the early returns.
    result.deploymentFile = deploymentFile(arguments);
    result.sharedPaths = std::move(sharedPaths);
    return result;
}

// Describes the real program: shared configuration, secret service keychain, system clock and the
// process-wide facade holder. The application is not named here, and start builds the delegate and
// the badge extension only when it is set.
AppShellEnvironment AppShellEnvironment::program(std::filesystem::path deploymentFile, std::shared_ptr<Alerts> alerts)
{
    return AppShellEnvironment{
        .configuration = KvConfigurationProvider::shared(),
        .deploymentFile = std::move(deploymentFile),
        .keychain = platform::Keychain::secretService(),
        .alerts = std::move(alerts),
        .clock = platform::Clock::system(),
        .containerDirectory = std::nullopt,
        .logExportFolder = defaultLogExportFolder(),
        .ownFacadeHolder = false,
    };
}

AppShell::AppShell(AppShellEnvironment environment) : environment_(std::move(environment)) {}

AppShell::~AppShell()
{
    // A shell without a delegate, because it ran without an application or start failed before
    // that point, skips both the stop and the saving.
    if (!delegate_) {
        return;
    }
    // The engine stops before the controllers and the facade go.
    delegate_.reset();
    // The cast is needed because facade_ may be another implementation, for which nothing is done
    // here. Members are destroyed after this body, so facade_ is still valid.
    if (const auto korvanaFacade = std::dynamic_pointer_cast<business::KorvanaFacade>(facade_)) {
        korvanaFacade->components()->stopSync();
        // Saved after the stop, so that the queue is written when sync no longer works on it.
        korvanaFacade->components()->saveUploadQueue();
    }
}

std::unique_ptr<AppShell> AppShell::start(AppShellEnvironment environment)
{
    // The unique_ptr owns the shell from the first step, so an exception further down also
    // releases what was built so far. The parameter has been moved from; read the environment only
    // through env below.
    std::unique_ptr<AppShell> shell(new AppShell(std::move(environment)));
    const auto& env = shell->environment_;
    const auto appGroupIdentifier = env.configuration.infoValue("AppGroupIdentifier");
    const auto appBundleIdentifier = env.configuration.infoValue("AppBundleIdentifier");

    // Has to come before the uses of app::environment below, since the deployment names the
    // certificates they look up.
    loadDeployment(env.deploymentFile);
    // A service of its own authority (a local or test service): the REST
    // client trusts the certificates the deployment names, as the engine does.
    if (const auto certificates = app::environment(Api::orvex).trustedCertificatesFile) {
        platform::HttpSessionConfiguration sessions;
        sessions.caFile = *certificates;
        api::KorvanaManager::shared().resetHttpSessionManager(std::move(sessions));
    }
    // Done before the facade is requested, so that messages from building it already meet the
    // configured channels. The result is not used: the program also runs with console logging
    // only.
    configureLogging({appGroupIdentifier, appBundleIdentifier, env.logExportFolder});

    // The app configuration stays empty until the holder calls the builder and is filled in at
    // that moment. Changing the captured inputs is why the lambda is mutable.
    BusinessFacadeHolder::Builder builder = [inputs = BusinessFacadeInputs{
                                                 .appConfiguration = std::nullopt,
                                                 .appGroupIdentifier = appGroupIdentifier,
                                                 .tokenKeychainAccount =
                                                     env.configuration.infoValue("TokenKeychainAccount"),
                                                 .appBundleIdentifier = appBundleIdentifier,
                                                 .keychain = env.keychain,
                                                 .containerDirectory = env.containerDirectory,
                                             }]() mutable {
        // A base URL that is no URL stops the program with its reason.
        inputs.appConfiguration = requireAppConfig(business::AppType::kestoVara, app::environment(Api::orvex));
        return makeBusinessFacade(inputs);
    };
    BusinessFacadeHolder* holder = nullptr;
    // With a holder of its own, the shell keeps its facade apart from the process-wide one, and
    // the holder goes away with the shell. Otherwise the builder must be installed before the
    // shared holder is asked for its facade.
    if (env.ownFacadeHolder) {
        shell->ownHolder_ = std::make_unique<BusinessFacadeHolder>(std::move(builder));
        holder = shell->ownHolder_.get();
    } else {
        BusinessFacadeHolder::install(std::move(builder));
        holder = &BusinessFacadeHolder::shared();
    }
    shell->facade_ = holder->businessFacade();

    // The settings must be installed before the defaults are registered, and before the callbacks
    // below use a SettingsController, which they construct without passing any settings.
    SettingsController::install(shell->facade_->settings());
    SettingsController::registerDefaultSettings();

    shell->userController_ = std::make_shared<UserController>(UserController::Dependencies{
        .facade = shell->facade_,
        .pathResolver = nullptr,
        .standardDefaults = platform::UserDefaults::standard(),
        .logoutCollaborators = {},
    });
    shell->reachability_ = ReachabilityController::make(shell->facade_->connectivity());

    // The callbacks below lock these weak references on each call, so one that comes after the
    // object is gone does nothing, and the callbacks do not keep the alerts alive.
    std::weak_ptr<Alerts> weakAlerts = env.alerts;
    std::weak_ptr<UserController> weakUsers = shell->userController_;
    // The badge extension follows the account: each connection of it (a
    // start signed in, a sign-in) switches the extension on when badges are
    // wanted, as quitting switched it off.
    if (env.application) {
        shell->syncExtension_ = SyncExtensionController::create(
            SyncExtensionController::programDependencies(shell->facade_->settings(), env.application->extensionProgram));
    }
    // Without an application syncExtension_ is null, so this reference is empty and
    // updateExtension has no effect.
    std::weak_ptr<SyncExtensionController> weakExtension = shell->syncExtension_;
    shell->connection_ = BusinessFrameworkController::make(BusinessFrameworkController::Dependencies{
        .facade = shell->facade_,
        .userController = shell->userController_,
        .clock = env.clock,
        .presentError =
            [weakAlerts](const AppError& error) {
                if (const auto alerts = weakAlerts.lock()) {
                    presentError(*alerts, error);
                }
            },
        .presentSetupFailure =
            [weakAlerts] {
                if (const auto alerts = weakAlerts.lock()) {
                    alerts->runModal(Alert{});
                }
            },
        .resetUserSession =
            [weakUsers] {
                if (const auto users = weakUsers.lock()) {
                    users->logOut();
                }
            },
        .updateExtension =
            [weakExtension](bool isLoggedIn) {
                if (const auto extension = weakExtension.lock()) {
                    extension->update(isLoggedIn);
                }
            },
        .userSignedOut = [] { SettingsController().settings()->setIsAlreadyLaunched(false); },
    });

    // The transformers read the settings anew on every call.
    shell->transformers_ = ValueTransformerRegistry::registerValueTransformers(
        {.settings = [] { return SettingsController().transformerSettings(); }});

    if (env.application) {
        // The delegate goes through its launch before connect is called, so it is in place when
        // the connection begins its work.
        shell->startDelegate();
        // The delegate's end of launching said "App did start".
        shell->connection_->connect();
        return shell;
    }
    // With no delegate to do it, the shell writes the start message itself, after connecting.
    shell->connection_->connect();
    AppLog::channel(AppLogChannel::applicationLifeCycle).info("App did start");
    return shell;
}

// Needs env.application to be set, as it is dereferenced without a check, and needs start to have
// filled facade_, userController_, connection_ and syncExtension_, which are shared with the
// delegate.
void AppShell::startDelegate()
{
    const auto& env = environment_;
    const auto& application = *env.application;
    const auto settings = facade_->settings();
    const auto standardDefaults = platform::UserDefaults::standard();
    const auto alerts = env.alerts;
    const auto browser = std::make_shared<platform::SystemBrowserLauncher>();
    // One quota controller serves both the sync controller and the delegate, so the two work from
    // the same quota state.
    const auto quota = QuotaController::make({
        .userProvider = std::make_shared<KvFacadeUserProvider>(facade_),
        .connectivity = facade_->connectivity(),
        .clock = env.clock,
    });

    // Only the parts are gathered here; they are moved into the delegate's dependencies below, so
    // sync must not be used after that.
    SyncController::Dependencies sync;
    sync.facade = facade_;
    sync.quotaController = quota;
    sync.userController = userController_;
    // The sync controller watches the network with a controller of its own.
    sync.reachabilityController = ReachabilityController::make(facade_->connectivity());
    sync.notificationController = UserNotificationController::make(application.notificationCenter, env.clock);
    sync.pathResolver =
        std::make_shared<KvPathResolver>(facade_, SyncFolderPaths(settings).syncFolderPathProvider());
    sync.alerts = alerts;
    sync.browser = browser;

    // The onboarding's folder choice lists below the signed-in account's root.
    auto store =
        StoreController::open(StoreController::defaultStorePath(env.configuration.infoValue("AppBundleIdentifier")));
    // The store is tied to the account before it is moved into the delegate's dependencies,
    // because the local pointer is empty afterwards.
    store->followSignedInUser(facade_);

    delegate_ = AppDelegate::make(AppDelegate::Dependencies{
        .configuration = env.configuration,
        .facade = facade_,
        .userController = userController_,
        .frameworkController = connection_,
        .syncExtensionController = syncExtension_,
        .quotaController = quota,
        .featuresController = std::make_shared<FeaturesController>(facade_, userController_),
        .storeController = std::move(store),
        .backupController = nullptr,
        .syncController = std::move(sync),
        .softwareUpdater = {.configuration = deployedConfiguration(env.configuration),
                            .standardDefaults = standardDefaults,
                            .session = updateSession(),
                            .checkFinished = {},
                            .alerts = nullptr},
        .alerts = alerts,
        .browser = browser,
        .standardDefaults = standardDefaults,
        .texts = nullptr,
        .windows = application.windows,
        .host = application.host,
        .logFolder = std::nullopt,
    });
    // delegate_ is assigned before launching, so if the launch throws, the shell's destructor
    // still finds a delegate and stops the engine.
    delegate_->applicationDidFinishLaunching();
}

} // namespace korvana::app
