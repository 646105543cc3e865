/*
 * Describes the server's end points and works out the URL a request goes to. Most cases take a
 * fixed relative path from a table, which is joined to the base URL of the chosen host. The login
 * and token cases carry a configuration and get a complete URL from it, and the external case
 * carries its own path. The same case, together with the request method, also decides which type
 * of result a caller may ask for. Both kinds of resolved URL pass the same check on allowed
 * service URLs before they are returned.
 */
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "core/URLParts.h"

#include <array>

namespace korvana::api {

namespace {

using Method = Endpoint::EndpointMethod;
using RT = ResultType;

// One table entry per end point case, found by using the case's number as index. A new case
// therefore needs its row at the same position as in the enum. Too many rows fail to compile, but
// too few would leave null pointers at the end. The first five paths are empty because those cases
// take their address from a configuration or a path of their own.
struct Row {
    const char* name;
    const char* path;
};

// Names and relative paths, in case order.
constexpr std::array<Row, Endpoint::caseCount> rows{{
    {"loginURL", ""},
    {"oAuth2", ""},
    {"tokenInfo", ""},
    {"revokeRefreshToken", ""},
    {"externalURL", ""},
    {"user", "user"},
    {"userMe", "user/me"},
    {"directories", "dir"},
    {"directoryCopy", "dir/copy"},
    {"homeDirectory", "dir/home"},
    {"renameDirectory", "dir/rename"},
    {"moveDirectory", "dir/move"},
    {"file", "file"},
    {"copyFile", "file/copy"},
    {"hash", "file/hash"},
    {"moveFile", "file/move"},
    {"renameFile", "file/rename"},
    {"thumbnailFile", "file/thumbnail"},
    {"fileURL", "file/url"},
    {"rotateImage", "file/image/rotate"},
    {"inflateFileArchive", "file/archive/inflate"},
    {"truncate", "file/truncate"},
    {"copyFilesystem", "fs/copy"},
    {"deleteFilesystem", "fs/delete"},
    {"moveFilesystem", "fs/move"},
    {"zone", "zone"},
    {"metadata", "meta"},
    {"permission", "permission"},
    {"search", "search"},
    {"share", "share"},
    {"shareElements", "share"},
    {"shareExternal", "share/external"},
    {"shareToken", "share/token"},
    {"shareInfo", "share/info"},
    {"shareInvite", "share/invite"},
    {"shareLinkInvite", "sharelink/invite"},
    {"sharelink", "sharelink"},
    {"sharelinks", "sharelink"},
    {"sharelinkInfo", "sharelink/info"},
    {"sharelinkDownload", "sharelink/download"},
    {"sharelinkThumbnail", "sharelink/thumbnail"},
    {"application", "app/me"},
    {"features", "features"},
}};

// A case listed here must also have a branch in absoluteURL and an entry in the condition of
// baseURLWithPath, which repeats the same four cases.
bool carriesConfiguration(Endpoint::Case value)
{
    return value == Endpoint::Case::loginURL || value == Endpoint::Case::oAuth2 ||
           value == Endpoint::Case::tokenInfo || value == Endpoint::Case::revokeRefreshToken;
}

} // namespace

std::optional<Endpoint::EndpointMethod> Endpoint::endpointMethod(int rawValue) noexcept
{
    // Checked before the cast, since casting an unknown number would give a method that no switch
    // expects. Raw value 8 is accepted and 9 is not, so the bound has to rise with a new method.
    if (rawValue < 0 || rawValue > 8) {
        return std::nullopt;
    }
    return static_cast<EndpointMethod>(rawValue);
}

// Meant for cases that need nothing but their table row. The five cases that depend on a
// configuration or a path throw here, so they have to be made with the factory functions below.
Endpoint::Endpoint(Case value) : case_(value)
{
    if (carriesConfiguration(value) || value == Case::externalURL) {
        throw APIError::sanity(std::string("The endpoint ") + caseName(value) + " needs its value");
    }
}

// Does no check of its own: the factory functions are what pair each case with the value it needs.
Endpoint::Endpoint(Case value, Configuration configuration, std::string path)
    : case_(value)
    , configuration_(std::move(configuration))
    , path_(std::move(path))
{
}

Endpoint Endpoint::loginURL(Configuration configuration) { return {Case::loginURL, std::move(configuration), {}}; }
Endpoint Endpoint::oAuth2(Configuration configuration) { return {Case::oAuth2, std::move(configuration), {}}; }
Endpoint Endpoint::tokenInfo(Configuration configuration) { return {Case::tokenInfo, std::move(configuration), {}}; }
Endpoint Endpoint::revokeRefreshToken(Configuration configuration)
{
    return {Case::revokeRefreshToken, std::move(configuration), {}};
}
// The null configuration makes absoluteURL return nothing, so the path is read through
// relativePath instead.
Endpoint Endpoint::externalURL(std::string path) { return {Case::externalURL, nullptr, std::move(path)}; }

const char* Endpoint::caseName(Case value) noexcept
{
    return rows[static_cast<std::size_t>(value)].name;
}

// Empty in three situations: no configuration was given, the case has no end point in a
// configuration, or the configuration has no such end point. Callers can't tell these apart from
// the result alone.
std::optional<std::string> Endpoint::absoluteURL() const
{
    if (!configuration_) {
        return std::nullopt;
    }
    std::shared_ptr<const KorvanaAuthenticationEndPointProtocol> endPoint;
    switch (case_) {
    case Case::loginURL: endPoint = configuration_->authorizeEndPoint(); break;
    case Case::oAuth2: endPoint = configuration_->tokenEndPoint(); break;
    case Case::tokenInfo: endPoint = configuration_->tokenInfoEndPoint(); break;
    case Case::revokeRefreshToken: endPoint = configuration_->revokeEndPoint(); break;
    default: return std::nullopt;
    }
    if (!endPoint) {
        return std::nullopt;
    }
    return endPoint->endPointAbsoluteURL();
}

std::string Endpoint::relativePath() const
{
    // For these cases the "relative" path is the complete URL, or an empty text when the
    // configuration has no matching end point.
    if (carriesConfiguration(case_)) {
        return absoluteURL().value_or(std::string{});
    }
    if (case_ == Case::externalURL) {
        return path_;
    }
    return rows[static_cast<std::size_t>(case_)].path;
}

std::string Endpoint::description() const
{
    std::string name = caseName(case_);
    if (carriesConfiguration(case_)) {
        return name + "(" + absoluteURL().value_or("nil") + ")";
    }
    if (case_ == Case::externalURL) {
        return name + "(" + path_ + ")";
    }
    return name;
}

// Cases with the same path can differ here: share and shareElements both use "share", but a GET
// gives one object for the first and a list for the second. A case without a branch falls to the
// default and is declared to return an object, whatever the method.
ResultType Endpoint::resultType(EndpointMethod method) const noexcept
{
    switch (case_) {
    case Case::loginURL:
    case Case::revokeRefreshToken:
    case Case::externalURL:
        return RT::none;
    case Case::user:
    case Case::zone:
    case Case::shareElements:
    case Case::sharelinks:
        return RT::objectList;
    case Case::directories:
    case Case::share:
    case Case::sharelink:
        return method == Method::delete_ ? RT::none : RT::object;
    case Case::file:
        // One path serves four results: GET gives the content as bytes, upload the object
        // describing the file, download a file URL, and the remaining methods, such as delete,
        // nothing.
        switch (method) {
        case Method::get: return RT::bytes;
        case Method::upload: return RT::object;
        case Method::download: return RT::fileURL;
        default: return RT::none;
        }
    case Case::thumbnailFile:
    case Case::sharelinkThumbnail:
        return RT::bytes;
    case Case::metadata:
        return method == Method::get ? RT::object : RT::none;
    case Case::shareExternal:
        return method == Method::get ? RT::objectList : method == Method::put ? RT::object : RT::none;
    case Case::sharelinkDownload:
        return method == Method::get ? RT::objectList : RT::fileURL;
    default:
        return RT::object;
    }
}

// Throws when a caller asks for another type than the declared one, for example an object from
// thumbnailFile, which gives bytes. The last argument changes only the wording, printing "()" for
// the requested type, and has no part in the comparison.
void Endpoint::checkResultType(EndpointMethod method, ResultType requested, bool comparedWithNone) const
{
    const auto declared = resultType(method);
    if (declared != requested) {
        throw APIError::sanity(std::string("Wrong type expected ") + std::string(resultTypeName(declared)) + " got " +
                               (comparedWithNone ? std::string("()") : std::string(resultTypeName(requested))));
    }
}

std::optional<std::string> baseURLWithPath(APIHostType host, const Endpoint& endpoint)
{
    auto accept = [](std::string url) -> std::optional<std::string> {
        if (!detail::isAllowedServiceURL(url)) {
            return std::nullopt;
        }
        return url;
    };
    // An absolute URL wins over the host argument, which is then not looked at.
    if (auto absolute = endpoint.absoluteURL()) {
        return accept(*absolute);
    }
    // A configuration case whose configuration lacks the end point has no
    // address: falling back to the base URL would post its secrets there.
    if (endpoint.configuration() || endpoint.value() == Endpoint::Case::loginURL ||
        endpoint.value() == Endpoint::Case::oAuth2 || endpoint.value() == Endpoint::Case::tokenInfo ||
        endpoint.value() == Endpoint::Case::revokeRefreshToken) {
        return std::nullopt;
    }
    // Stays empty when the chosen host has no configuration or no authorize end point, and the
    // function then returns nothing instead of a partial URL.
    std::optional<std::string> base;
    auto& manager = KorvanaManager::shared();
    switch (host) {
    case APIHostType::korvana:
        if (auto config = manager.korvanaConfig()) {
            base = config->apiBaseURL();
        }
        break;
    case APIHostType::authorization:
        // The end point is tested along with the configuration because it may be null and is
        // dereferenced in the next statement.
        if (auto config = manager.korvanaConfig(); config && config->authorizeEndPoint()) {
            base = config->authorizeEndPoint()->endPointAbsoluteURL();
        }
        break;
    case APIHostType::externalIDM:
        if (auto config = manager.externalIDMConfig(); config && config->authorizeEndPoint()) {
            base = config->authorizeEndPoint()->endPointAbsoluteURL();
        }
        break;
    }
    if (!base) {
        return std::nullopt;
    }
    return accept(detail::appendingPathComponent(*base, endpoint.relativePath()));
}

} // namespace korvana::api
