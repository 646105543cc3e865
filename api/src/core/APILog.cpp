/*
 * Hands out the log channels of the API layer. Each accessor looks its channel up by name in the
 * platform logger on the first call and keeps a static reference, so later calls skip the lookup.
 * The JSON channel is also configured at that moment, which is why the full list runs its accessor
 * before collecting the channels.
 */
#include <KorvanaAPI/APILog.h>

#include <KorvanaPlatform/Logger.h>

namespace korvana::api::Log::Channel::API {

namespace {
platform::LogChannel& made(const char* name)
{
    // The shared pointer is dropped here, so the reference stays valid only while the logger
    // itself keeps the channel.
    return *platform::Logger::channel(name, 1);
}
} // namespace

platform::LogChannel& calls()
{
    static auto& channel = made("API");
    return channel;
}
platform::LogChannel& response()
{
    // It writes whole answers of the server, people's e-mail addresses among them.
    static auto& channel = []() -> platform::LogChannel& {
        auto& json = made("JSON");
        json.setMasksEmailAddresses(true);
        return json;
    }();
    return channel;
}
platform::LogChannel& accessToken()
{
    static auto& channel = made("AccessToken");
    return channel;
}
platform::LogChannel& authorization()
{
    static auto& channel = made("Authorization");
    return channel;
}
platform::LogChannel& removingPathErrors()
{
    static auto& channel = made("RemovingPathErrors");
    return channel;
}
platform::LogChannel& memory()
{
    static auto& channel = made("Memory Debug");
    return channel;
}

std::vector<std::shared_ptr<platform::LogChannel>> allCases()
{
    // The JSON channel masks e-mail addresses from its first use on.
    response();
    std::vector<std::shared_ptr<platform::LogChannel>> channels;
    for (const char* name : {"API", "JSON", "AccessToken", "Authorization", "RemovingPathErrors", "Memory Debug"}) {
        channels.push_back(platform::Logger::channel(name, 1));
    }
    return channels;
}

} // namespace korvana::api::Log::Channel::API
