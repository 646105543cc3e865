#pragma once

#include <KorvanaBusiness/FacadeConfiguration.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class Keychain;
}

namespace korvana::app {

/// What the program hands the business layer when it builds its facade. The
/// bundle values are read by the caller (a missing one is the empty text).
struct BusinessFacadeInputs {
    /// The API environment's app configuration; none when it cannot be built.
    std::optional<business::KvAppConfig> appConfiguration;
    /// `AppGroupIdentifier`: the settings suite.
    std::string appGroupIdentifier;
    /// `TokenKeychainAccount`.
    std::string tokenKeychainAccount;
    /// `AppBundleIdentifier`.
    std::optional<std::string> appBundleIdentifier;
    /// The keychain of the settings store (the Secret Service in the program).
    std::shared_ptr<platform::Keychain> keychain;
    /// Where the layer keeps its data; none: the group's data folder.
    std::optional<std::filesystem::path> containerDirectory;
};

/// Builds the facade: no external identity provider, the layer's default
/// cache lifetime, 100000000 bytes kept free, the settings store on the
/// group's suite with value caching, the empty caching manager, the REST
/// client, no crypto manager and no backup manager. Fails with the error's
/// description: no app configuration ("noConfig"), a group that names no
/// settings suite, or the facade's own failure.
common::Result<std::shared_ptr<business::BusinessFacade>, std::string> makeBusinessFacade(
    const BusinessFacadeInputs& inputs);

/// Keeps the process's one business facade: built on the first read (one
/// caller builds, concurrent ones wait for it), never replaced. A failing
/// build stops the program with "Business framework cannot be setup: " and
/// the error.
class BusinessFacadeHolder {
public:
    using Builder = std::function<common::Result<std::shared_ptr<business::BusinessFacade>, std::string>()>;

    static constexpr const char* fatalMessagePrefix = "Business framework cannot be setup: ";

    explicit BusinessFacadeHolder(Builder builder);

    const std::shared_ptr<business::BusinessFacade>& businessFacade();

    /// The program's holder, which builds with `builder` of `install`.
    static BusinessFacadeHolder& shared();
    /// Sets how the program's facade is built; before its first read.
    static void install(Builder builder);

    /// Writes the fatal message and ends the process.
    [[noreturn]] static void stop(const std::string& description);

private:
    Builder builder_;
    std::once_flag once_;
    std::shared_ptr<business::BusinessFacade> facade_;
};

} // namespace korvana::app
