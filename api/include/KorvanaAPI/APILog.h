#pragma once

#include <KorvanaPlatform/LogChannel.h>

#include <memory>
#include <vector>

namespace korvana::api::Log::Channel::API {

/// "API": request start messages and failed-response diagnostics.
platform::LogChannel& calls();
/// "JSON": the server's answers (debug) and failed responses; it masks
/// e-mail addresses as well as secrets.
platform::LogChannel& response();
/// "AccessToken": bearer-token messages.
platform::LogChannel& accessToken();
/// "Authorization": token validity checks.
platform::LogChannel& authorization();
/// "RemovingPathErrors": offered to the application.
platform::LogChannel& removingPathErrors();
/// "Memory Debug": release of request objects.
platform::LogChannel& memory();

/// The six channels in this order.
std::vector<std::shared_ptr<platform::LogChannel>> allCases();

} // namespace korvana::api::Log::Channel::API
