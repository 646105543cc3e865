#pragma once

// The program's business facade, built by the facade holder's builder over a
// suite file and an in-memory keychain, with the REST client against the
// service emulator and a reachability the test switches.

#include <KorvanaAppCore/BusinessFacadeHolder.h>
#include <KorvanaAppCore/UserController.h>

#include "support/SignInFixture.h"
#include <support/FacadeEnvironment.h>
#include <support/FakeReachability.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::app::testing {

class ShellFacadeFixture : public api::testing::SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        environment.emplace(folder / "config", reachability);

        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '-');
        inputs.appConfiguration = business::KvAppConfig{business::AppType::korvana, business::TargetType::mainApp,
                                                        api::KorvanaManager::shared().korvanaConfig()};
        if (inputs.appGroupIdentifier.empty()) {
            // A test that shares the suite with another program names it first.
            inputs.appGroupIdentifier = "group.shell-" + name;
        }
        inputs.tokenKeychainAccount = "korvana-tokens";
        inputs.appBundleIdentifier = "org.korvana.test";
        inputs.keychain = platform::Keychain::inMemory();
        inputs.containerDirectory = folder / "container";
        auto built = makeBusinessFacade(inputs);
        ASSERT_TRUE(built) << built.error();
        facade = *built;
        standardDefaults = platform::UserDefaults::atPath(folder / "standard.json");
    }

    void TearDown() override
    {
        facade.reset();
        environment.reset();
        SignInFixture::TearDown();
    }

    /// The tokens and the persisted account a finished sign-in leaves.
    void storeTokens()
    {
        const auto signIn = server.signIn(userId);
        facade->setAccessToken(signIn.accessToken);
        facade->setRefreshToken(signIn.refreshToken);
        facade->settings()->setPersistedAccountId(std::string("alice"));
    }

    std::shared_ptr<business::User> currentUser() const { return facade->userManager()->current(); }

    std::shared_ptr<UserController> makeUserController(LogoutCollaborators collaborators = {},
                                                       std::shared_ptr<PathResolver> resolver = nullptr)
    {
        return std::make_shared<UserController>(
            UserController::Dependencies{facade, std::move(resolver), standardDefaults, std::move(collaborators)});
    }

    /// Pumps the main queue until `done` holds (at most a minute).
    static bool runUntil(const std::function<bool()>& done)
    {
        return platform::RunLoop::main().runUntil(done, std::chrono::seconds(60));
    }

    /// Connects the facade directly and waits for its answer.
    void connectFacade()
    {
        std::optional<business::BusinessResult<void>> answer;
        facade->connectAPI(business::ConnectAPIOptions::all(), [&](business::BusinessResult<void> result) {
            answer = std::move(result);
        });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer) << answer->error().description();
    }

    std::shared_ptr<business::testing::FakeReachability> reachability =
        std::make_shared<business::testing::FakeReachability>();
    BusinessFacadeInputs inputs;
    std::shared_ptr<business::BusinessFacade> facade;
    std::shared_ptr<platform::UserDefaults> standardDefaults;
    std::optional<business::testing::FacadeEnvironment> environment;
};

} // namespace korvana::app::testing
