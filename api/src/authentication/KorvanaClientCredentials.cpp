#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaClientCredentials.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <fstream>
#include <sstream>

namespace korvana::api {

std::expected<KorvanaClientCredentials, std::string> KorvanaClientCredentials::load(const std::filesystem::path& path)
{
    KorvanaClientCredentials credentials;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return credentials;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected("cannot read the client credentials file " + path.string());
    }
    std::ostringstream text;
    text << file.rdbuf();
    auto read = platform::parseBoundedJSON(text.str());
    if (!read || !read->is_object()) {
        return std::unexpected("the client credentials file " + path.string() + " is not a JSON object");
    }
    const auto& parsed = *read;
    if (auto found = parsed.find("client_id"); found != parsed.end()) {
        if (!found->is_string() || found->get<std::string>().empty()) {
            return std::unexpected("\"client_id\" in " + path.string() + " is not a non-empty text");
        }
        credentials.clientId = found->get<std::string>();
    }
    if (auto found = parsed.find("client_secret"); found != parsed.end()) {
        if (!found->is_string()) {
            return std::unexpected("\"client_secret\" in " + path.string() + " is not a text");
        }
        // An empty secret means the client has none.
        auto secret = found->get<std::string>();
        credentials.clientSecret = secret.empty() ? std::nullopt : std::optional<std::string>(secret);
    }
    return credentials;
}

KorvanaClientCredentials KorvanaClientCredentials::loadOrBuiltIn(const std::filesystem::path& path)
{
    auto loaded = load(path);
    if (!loaded) {
        Log::Channel::API::calls().error(loaded.error() + "; the built-in client is used");
        return builtIn();
    }
    return *loaded;
}

} // namespace korvana::api
