// The program's start-up to "up to date" over an account whose files are all
// in the sync database already: the application as `korvana` starts it (the
// shell, the application delegate, the sync controller and its engine),
// in process against the service emulator over loopback TLS, with the
// account signed in. A first run syncs the files down (not counted); each
// counted run then starts the whole application again on the same folder and
// database and stops the clock when the sync controller shows "up to date".
// Resident memory (VmRSS) at that moment and the process's peak are printed.
//
//   startup_sync_bench [FILES]
//   KORVANA_STARTUP_BENCH_FILES   files of the account (default 10000)
//   KORVANA_STARTUP_BENCH_RUNS    counted starts (default 3)

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/AppDelegate.h>
#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>
#include <KorvanaAppCore/SettingsController.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/UserNotificationController.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/PropertyValue.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include "support/RestBenchSupport.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace korvana;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Notifications go nowhere; the clock stops on the controller's status.
class SilentNotificationCenter final : public app::UserNotificationControllerNotificationCenter {
public:
    // The delegate is held weakly, so this centre does not keep it alive and hands out an expired
    // pointer once the delegate is gone.
    std::weak_ptr<app::UserNotificationCenterDelegate> delegate() const override { return delegate_; }
    void setDelegate(std::weak_ptr<app::UserNotificationCenterDelegate> delegate) override
    {
        delegate_ = std::move(delegate);
    }
    void add(app::NotificationRequest, AddCompletion completion) override
    {
        // The request is dropped, yet its completion runs with no error before add returns, so a
        // caller waiting for the answer can go on. An empty completion is skipped.
        if (completion) {
            completion(std::nullopt);
        }
    }
    void removeDeliveredNotifications(const std::vector<std::string>&) override {}

private:
    std::weak_ptr<app::UserNotificationCenterDelegate> delegate_;
};

/// The process stays; nothing is started beside it.
class BenchDelegateHost final : public app::AppDelegateHost {
public:
    // A request to quit must not end the process, which still has starts to time and figures to
    // print.
    void terminate() override {}
    void setLoginItemEnabled(const std::string&, bool) override {}
    void startCrashReporting(const std::string&, bool) override {}
    void setCrashReportingEnabled(bool) override {}
    bool showItemsInFileManager(const std::vector<std::string>&) override { return false; }
};

/// Alerts would wait for a person: none is expected, each is counted.
class CountingAlerts final : public app::Alerts {
public:
    // Answers at once as if the first button had been pressed, so no modal loop holds up the timed
    // start. The count is a plain int without a lock.
    int runModal(const app::Alert&) override
    {
        ++shown;
        return app::alertFirstButtonReturn;
    }
    void beginSheet(const app::Alert&, const std::shared_ptr<app::AlertWindow>&, Completion completion) override
    {
        ++shown;
        // The answer arrives before beginSheet returns, so callers see their completion run inside
        // the call.
        if (completion) {
            completion(app::alertFirstButtonReturn);
        }
    }
    void activateApplication() override {}
    // Printed at the end of the run; it does not change the exit code. One instance serves every
    // start, so the number covers the first sync too.
    int shown = 0;
};

// The emulator and the list of seeded files live in this process too, so their memory is part of
// this figure.
double residentMiB() { return static_cast<double>(bench::statusKiB("VmRSS")) / 1024.0; }

// Linux gives ru_maxrss in KiB. It is the peak since the process began, so the value printed for a
// counted start includes the first sync and the starts before it.
double peakMiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

// Exits with 2 for an unusable file count, 1 when a set-up step or a sync fails, and 0 otherwise;
// the measured times do not affect the code.
int main(int argc, char** argv)
{
    // The argument wins over the environment variable. Text that is not a number becomes 0 in
    // strtol, and the check below then answers it with the usage line.
    const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10)
                                : bench::environmentNumber("KORVANA_STARTUP_BENCH_FILES", 10000);
    const long runs = bench::environmentNumber("KORVANA_STARTUP_BENCH_RUNS", 3);
    if (files <= 0) {
        std::fprintf(stderr, "usage: startup_sync_bench [FILES]\n");
        return 2;
    }

    // A private home: the settings, the database, the logs and the sync
    // folder all live below it.
    const fs::path scratch = fs::temp_directory_path() / ("korvana-startup-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "runtime");
    // The XDG base directory specification wants the runtime directory open to its owner alone, so
    // the permissions left by the umask are replaced.
    fs::permissions(scratch / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Set before the emulator and the application start, because whatever looks these up earlier
    // would get the user's real folders, and changing the environment while other threads read it
    // is a data race.
    for (const auto& [name, folder] : std::vector<std::pair<const char*, fs::path>>{
             {"HOME", scratch}, {"XDG_CONFIG_HOME", scratch / ".config"}, {"XDG_DATA_HOME", scratch / ".local/share"},
             {"XDG_STATE_HOME", scratch / ".local/state"}, {"XDG_RUNTIME_DIR", scratch / "runtime"}}) {
        ::setenv(name, folder.c_str(), 1);
    }
    ::setenv("UNIT_TEST", "1", 1);

    emulator::EmulatorServer server;
    server.start({});
    const auto userId = server.addUser("alice");
    std::vector<std::pair<std::string, std::string>> seeded;
    // The names run from file-0.txt to file-(files - 1).txt; the wait after the first sync looks
    // for the last of them.
    for (long index = 0; index < files; ++index) {
        seeded.emplace_back("file-" + std::to_string(index) + ".txt", "content of file " + std::to_string(index));
    }
    if (server.addFiles(userId, "/", seeded, 1'700'000'000) != static_cast<std::size_t>(files)) {
        std::fprintf(stderr, "the emulator did not take the files\n");
        return 1;
    }

    // The deployment pointing at the emulator, and a finished onboarding.
    const std::string origin = server.baseURL().substr(0, server.baseURL().size() - std::string("/2.1").size());
    const auto deployment = scratch / "deployment.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before loadDeployment reads it. Paths go into the JSON unescaped and must hold no quotes or
    // backslashes.
    std::ofstream(deployment) << R"({"environments": {"orvex": {"api_host": ")" << origin << R"(", "web_host": ")"
                              << origin << R"(", "static_host": ")" << origin << R"(", "trusted_certificates_file": ")"
                              << server.certificateFile().string() << R"("}}})";
    // The same keychain object goes to the set-up facade and to every application start, which is
    // how the tokens stored once below reach each of them.
    const auto keychain = platform::Keychain::inMemory();
    const auto configuration = app::KvConfigurationProvider::shared();
    {
        // This facade serves only to store the sign-in and the settings. The enclosing block drops
        // the references to it before the first application starts.
        app::loadDeployment(deployment);
        const auto built = app::makeBusinessFacade(app::BusinessFacadeInputs{
            .appConfiguration = app::requireAppConfig(business::AppType::kestoVara, app::environment(app::Api::orvex)),
            .appGroupIdentifier = configuration.infoValue("AppGroupIdentifier"),
            .tokenKeychainAccount = configuration.infoValue("TokenKeychainAccount"),
            .appBundleIdentifier = configuration.infoValue("AppBundleIdentifier"),
            .keychain = keychain,
            .containerDirectory = std::nullopt,
        });
        // A facade that was not built and one of another type both end up as null, so one check
        // covers the two cases.
        const auto facade = built ? std::dynamic_pointer_cast<business::KorvanaFacade>(*built) : nullptr;
        if (!facade) {
            std::fprintf(stderr, "the business facade cannot be built\n");
            return 1;
        }
        const auto signIn = server.signIn(userId);
        facade->setAccessToken(signIn.accessToken);
        facade->setRefreshToken(signIn.refreshToken);
        const auto settings = facade->settings();
        settings->setPersistedAccountId(std::string("alice"));
        settings->setIsAlreadyLaunched(true);
        // The sync root is the scratch folder, and the sync folder checked after the first start
        // lies directly below it.
        settings->setSyncRoot(scratch.string());
        settings->setHasPromptedToSendCrashReports(true);
        settings->setShowBadgesInFinder(false);
        platform::UserDefaults::standard()->set("alice", platform::PropertyValue(scratch.string()));
    }

    const app::LocalizationController texts;
    const auto alerts = std::make_shared<CountingAlerts>();
    const auto startApplication = [&] {
        // The manager is one object for the whole process, while the application is started
        // several times in it, so its set-up is reset before each start.
        api::KorvanaManager::shared().resetSetupForTesting();
        auto environment = app::AppShellEnvironment::program(deployment, alerts);
        environment.keychain = keychain;
        environment.ownFacadeHolder = true;
        // Each start gets a new notification centre and host, while the alerts object is shared so
        // that its count runs on. The extension path is one that nothing in this program creates.
        environment.application = app::AppShellEnvironment::Application{
            .notificationCenter = std::make_shared<SilentNotificationCenter>(),
            .host = std::make_shared<BenchDelegateHost>(),
            .windows = nullptr,
            .extensionProgram = scratch / "no-extension",
        };
        return app::AppShell::start(std::move(environment));
    };
    // Drives the main run loop until the status matches, and gives false if that takes more than
    // an hour. The status is compared as displayed text, so the texts object here has to use the
    // same language as the application.
    const auto upToDate = [&](const app::AppShell& shell) {
        return platform::RunLoop::main().runUntil(
            [&] {
                return shell.delegate()->syncController()->syncStatusDescription.get() ==
                       texts.mbMenuItemSyncStatusUpToDate();
            },
            1h);
    };

    const fs::path syncFolder = scratch / "ORVEX Korvana";
    auto start = SteadyClock::now();
    {
        auto shell = startApplication();
        // The first start needs two conditions: the status, and then the last seeded file on disk,
        // file-9999.txt for 10000 files. The second wait is skipped if the first one times out.
        const bool settled = upToDate(*shell) && platform::RunLoop::main().runUntil(
                                                     [&] {
                                                         std::error_code error;
                                                         // With the error_code overload a failing lookup
                                                         // counts as "not there yet" instead of throwing out
                                                         // of the run loop.
                                                         return fs::exists(syncFolder / ("file-" + std::to_string(files - 1) + ".txt"), error);
                                                     },
                                                     1h);
        if (!settled) {
            std::fprintf(stderr, "the first sync did not finish\n");
            return 1;
        }
        std::printf("startup: first sync of %ld files in %.1f s, resident %.0f MiB\n", files,
                    std::chrono::duration<double>(SteadyClock::now() - start).count(), residentMiB());
    }

    std::vector<double> seconds;
    for (long run = 1; run <= runs; ++run) {
        // The condition is never true, so this runs the main loop for a full second. Work the
        // previous shell left there gets its turn before the clock starts again.
        platform::RunLoop::main().runUntil([] { return false; }, 1s);
        start = SteadyClock::now();
        // Lives for one iteration, so each application is destroyed before the next one opens the
        // same folder and database. The clock is already running, so building the application
        // counts.
        auto shell = startApplication();
        if (!upToDate(*shell)) {
            std::fprintf(stderr, "start %ld did not reach \"up to date\"\n", run);
            return 1;
        }
        // Taken before the memory figures are read and printed, and before the shell is torn down,
        // so neither adds to the time.
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        seconds.push_back(took);
        std::printf("startup: start %ld to \"up to date\" over %ld files in the database in %.2f s, resident %.0f MiB, "
                    "peak %.0f MiB\n",
                    run, files, took, residentMiB(), peakMiB());
    }
    std::printf("startup: alerts shown %d\n", alerts->shown);
    // By now the shell of every run has been destroyed, so no application object still depends on
    // the emulator.
    server.stop();
    std::error_code error;
    // Errors while deleting are ignored, so leftovers in the scratch folder do not turn a finished
    // run into a failure.
    fs::remove_all(scratch, error);
    return 0;
}
