#pragma once

// What a business facade built as the program builds it needs of its
// surroundings in a test: a settings folder of the test's own and a REST
// client set up afresh, whose connectivity follows a reachability the test
// switches (the machine's routing table cannot be). Undone on destruction.

#include <support/FakeReachability.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business::testing {

class FacadeEnvironment {
public:
    FacadeEnvironment(const std::filesystem::path& configHome, std::shared_ptr<FakeReachability> reachability)
    {
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) {
            previousConfigHome_ = previous;
        }
        ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        api::KorvanaManager::shared().resetSetupForTesting();
        api::KorvanaManager::shared().setConnectivityManagerForTesting(
            std::make_shared<api::KorvanaConnectivityManager>(std::move(reachability)));
    }

    FacadeEnvironment(const FacadeEnvironment&) = delete;
    FacadeEnvironment& operator=(const FacadeEnvironment&) = delete;

    ~FacadeEnvironment()
    {
        api::KorvanaManager::shared().setConnectivityManagerForTesting(nullptr);
        api::KorvanaManager::shared().resetSetupForTesting();
        if (previousConfigHome_) {
            ::setenv("XDG_CONFIG_HOME", previousConfigHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

private:
    std::optional<std::string> previousConfigHome_;
};

} // namespace korvana::business::testing
