#pragma once

#include <KorvanaAppCore/Api.h>
#include <KorvanaBusiness/FacadeConfiguration.h>

#include <optional>

namespace korvana::app {

/// What the application stops with when its business layer cannot be built.
inline constexpr const char* businessSetupFailureMessage = "Business framework cannot be setup: ";

/// The business layer's configuration for the brand `app` on `environment`,
/// for the main application: the REST client's configuration with the
/// environment's client and end points (an end point whose URL is not valid is
/// left out). None when the base URL is not a valid URL.
std::optional<business::KvAppConfig> makeAppConfig(business::AppType app, const ApiEnvironment& environment);
/// The same for `api` under the process's deployment.
std::optional<business::KvAppConfig> makeAppConfig(business::AppType app, Api api);

/// `makeAppConfig`, stopping the program with `businessSetupFailureMessage`
/// and the reason when the environment's base URL is not a valid URL.
business::KvAppConfig requireAppConfig(business::AppType app, const ApiEnvironment& environment);

} // namespace korvana::app
