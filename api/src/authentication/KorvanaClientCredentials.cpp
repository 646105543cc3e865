/*
 * Builds the table of client credentials and hosts per environment, starting from compiled-in
 * values and laying an optional JSON file over them. The file is read with a size limit and
 * bounded parsing, then its keys replace single values, so a key that is left out keeps the
 * built-in one. The first bad value ends the load with a text that describes it, and the
 * half-changed table is dropped. The loadOrBuiltIn variants log that text and fall back to the
 * built-in table, while the credential loaders pick the orvex entry out of the same result.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KorvanaDeployment.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace korvana::api {

namespace {

// A deployment file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kDeploymentFileLimit = 1024 * 1024;

// The static-content host is the same service for every environment.
constexpr const char* kStaticHost = "https://static.korvana.example";

// Fills what the environments have in common. The authorize host, the redirect URI and the trusted
// certificates file keep their defaults and must be set by the caller where they are needed.
KorvanaEnvironmentDeployment entry(const char* clientId, const char* clientSecret, const char* apiHost,
                                   const char* webHost)
{
    KorvanaEnvironmentDeployment made;
    made.credentials = KorvanaClientCredentials{clientId, std::string(clientSecret)};
    made.apiHost = apiHost;
    made.webHost = webHost;
    made.staticHost = kStaticHost;
    return made;
}

using Failure = std::unexpected<std::string>;

// The text under `key` of `object` into `target` when present; an error
// naming the key when it is not a text (or an empty one where `nonEmpty`).
std::optional<std::string> readText(const JSONObject& object, const char* key, std::string_view where,
                                    bool nonEmpty, const std::function<void(std::string)>& store)
{
    // An absent key is no error: store is not called, and the target keeps the value it had
    // before.
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    // The type is tested before get_ref, which requires the value to be a string. With nonEmpty,
    // "" is refused as well, so a file cannot blank out a host.
    if (!found->is_string() || (nonEmpty && found->get_ref<const std::string&>().empty())) {
        return "\"" + std::string(key) + "\" in " + std::string(where) +
               (nonEmpty ? " is not a non-empty text" : " is not a text");
    }
    store(found->get<std::string>());
    return std::nullopt;
}

// The client keys of `object` over `credentials`.
std::optional<std::string> readClient(const JSONObject& object, std::string_view where,
                                      KorvanaClientCredentials& credentials)
{
    // The id must not be empty, unlike the secret. If it fails, the secret is not looked at.
    if (auto failed = readText(object, "client_id", where, true,
                               [&](std::string value) { credentials.clientId = std::move(value); })) {
        return failed;
    }
    // An empty secret means the client has none.
    return readText(object, "client_secret", where, false, [&](std::string value) {
        // A file without this key does not get here and keeps the earlier secret, even when it
        // changes client_id. An explicit "" is what removes a built-in secret.
        credentials.clientSecret = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    });
}

// Applies one object of the "environments" section to its entry. Values are stored as they are
// read, so after an error the target may be partly changed and the caller must discard it.
std::optional<std::string> readEnvironment(const JSONObject& object, std::string_view where,
                                           KorvanaEnvironmentDeployment& target)
{
    if (!object.is_object()) {
        return std::string(where) + " is not a JSON object";
    }
    if (auto failed = readClient(object, where, target.credentials)) {
        return failed;
    }
    // Each optional text is paired with the field it replaces. A new key needs just a row here,
    // and the loop then applies the same rule to it: absent is accepted, while a non-text or empty
    // value fails.
    const std::pair<const char*, std::function<void(std::string)>> texts[] = {
        {"api_host", [&](std::string value) { target.apiHost = std::move(value); }},
        {"web_host", [&](std::string value) { target.webHost = std::move(value); }},
        {"static_host", [&](std::string value) { target.staticHost = std::move(value); }},
        {"authorize_host", [&](std::string value) { target.authorizeHost = std::move(value); }},
        {"redirect_uri", [&](std::string value) { target.redirectURI = std::move(value); }},
        {"trusted_certificates_file", [&](std::string value) { target.trustedCertificatesFile = std::move(value); }},
    };
    for (const auto& [key, store] : texts) {
        if (auto failed = readText(object, key, where, true, store)) {
            return failed;
        }
    }
    return std::nullopt;
}

} // namespace

// These names are also the keys accepted under "environments" in the deployment file. Renaming one
// makes files that use the old name fail as naming an unknown environment.
std::string_view deploymentName(KorvanaEnvironment environment)
{
    switch (environment) {
    case KorvanaEnvironment::korvana: return "korvana";
    case KorvanaEnvironment::korvanaStaging: return "korvanaStaging";
    case KorvanaEnvironment::orvex: return "orvex";
    case KorvanaEnvironment::quessa: return "quessa";
    case KorvanaEnvironment::quessaStaging: return "quessaStaging";
    case KorvanaEnvironment::brantle: return "brantle";
    }
    return "";
}

KorvanaDeployment KorvanaDeployment::builtIn()
{
    KorvanaDeployment deployment;
    deployment[KorvanaEnvironment::korvana] =
        entry("70197e99968fa0f1dcb162c010de971f", "a8d2acb7df0385e92b40c9b3e4ded662", "https://api.korvana.example",
              "https://account.korvana.example");
    // The staging entry is completed before it is moved into the table, because its authorize host
    // and redirect URI are not among the arguments of entry.
    auto staging = entry("8d2e1403eca506878930783a88f61331", "14734b9380ca6ef487ab4b981f546821",
                         "https://api.staging.korvana.example", "https://account.staging.korvana.example");
    staging.authorizeHost = "https://app.staging.korvana.example";
    staging.redirectURI = "https://login.dev.korvana.example/login/alpha";
    deployment[KorvanaEnvironment::korvanaStaging] = std::move(staging);
    deployment[KorvanaEnvironment::orvex] = entry(KorvanaClientCredentials::builtInClientId,
                                                  KorvanaClientCredentials::builtInClientSecret,
                                                  "https://api.orvex.example", "https://www.orvex.example");
    deployment[KorvanaEnvironment::quessa] =
        entry("f0a9be18e3c1093390aac337384b7498", "56c34b7b37129a7e188a69e7a782642d", "https://api.quessa.example",
              "https://www.quessa.example");
    deployment[KorvanaEnvironment::quessaStaging] =
        entry("a686142484e83ddbf696e78bbb1743e4", "6cd64dfcc081855fc5f3d2b37ba4f57c",
              "https://api.staging.quessa.example", "https://www.staging.quessa.example");
    deployment[KorvanaEnvironment::brantle] =
        entry("99d908ba142a8562488695688de34da4", "15fbe714049b32f10d7bd5047f8c6a16",
              "https://api.storage.brantle.example", "https://storage.brantle.example");
    return deployment;
}

// Returns the built-in table when there is no file, the merged table when the file is valid, and
// an error text otherwise. Nothing of a faulty file is applied, since the table is local until it
// is returned.
std::expected<KorvanaDeployment, std::string> KorvanaDeployment::load(const std::filesystem::path& path)
{
    auto deployment = builtIn();
    std::error_code error;
    // The overload with an error code does not throw. It answers false when the path cannot be
    // examined, which is then treated like a missing file.
    if (!std::filesystem::exists(path, error)) {
        return deployment;
    }
    const std::string where = path.string();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Failure("cannot read the deployment file " + where);
    }
    // One byte more than the limit is requested, so an oversized file shows itself without being
    // read whole. A file of 1048576 bytes fills all but the last place and passes; a longer one
    // yields 1048577 bytes and is refused.
    std::string text(kDeploymentFileLimit + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kDeploymentFileLimit) {
        return Failure("the deployment file " + where + " is too large");
    }
    auto read = platform::parseBoundedJSON(text);
    if (!read || !read->is_object()) {
        return Failure("the deployment file " + where + " is not a JSON object");
    }
    const auto& parsed = *read;
    // The older form: the `orvex` client at the top level.
    if (auto failed = readClient(parsed, where, deployment[KorvanaEnvironment::orvex].credentials)) {
        return Failure(*failed);
    }
    if (auto failed = readText(parsed, "update_feed_url", where, true,
                               [&](std::string value) { deployment.updateFeedURL = std::move(value); })) {
        return Failure(*failed);
    }
    // This section is read after the top-level client and therefore wins over it: with client_id
    // "a" at the top level and "b" under "orvex" here, the orvex client ends up as "b".
    const auto environments = parsed.find("environments");
    if (environments == parsed.end()) {
        return deployment;
    }
    if (!environments->is_object()) {
        return Failure("\"environments\" in " + where + " is not a JSON object");
    }
    // A misspelled name stops the load instead of being skipped, so the mistake does not go
    // unnoticed while built-in values stay in use.
    for (const auto& [name, value] : environments->items()) {
        const auto known = std::find_if(allKorvanaEnvironments.begin(), allKorvanaEnvironments.end(),
                                        [&](KorvanaEnvironment environment) { return deploymentName(environment) == name; });
        if (known == allKorvanaEnvironments.end()) {
            return Failure("the deployment file " + where + " names an unknown environment");
        }
        if (auto failed = readEnvironment(value, "\"" + name + "\" of " + where, deployment[*known])) {
            return Failure(*failed);
        }
    }
    return deployment;
}

// Gives a usable table in each case. After a failure the whole file is ignored, including the
// parts that were read before the error.
KorvanaDeployment KorvanaDeployment::loadOrBuiltIn(const std::filesystem::path& path)
{
    auto loaded = load(path);
    if (!loaded) {
        Log::Channel::API::calls().error(loaded.error() + "; the built-in deployment is used");
        return builtIn();
    }
    return *loaded;
}

// Loads the complete deployment, so an error in another environment's entry fails this call too.
std::expected<KorvanaClientCredentials, std::string> KorvanaClientCredentials::load(const std::filesystem::path& path)
{
    auto loaded = KorvanaDeployment::load(path);
    if (!loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    return (*loaded)[KorvanaEnvironment::orvex].credentials;
}

KorvanaClientCredentials KorvanaClientCredentials::loadOrBuiltIn(const std::filesystem::path& path)
{
    return KorvanaDeployment::loadOrBuiltIn(path)[KorvanaEnvironment::orvex].credentials;
}

} // namespace korvana::api
