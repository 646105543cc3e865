#pragma once

#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>
#include <KorvanaAPI/ResultType.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

template <class T> class GetRequestBuilder;
template <class T> class PostRequestBuilder;
template <class T> class PatchRequestBuilder;
template <class T> class PatchMetaDataRequestBuilder;
template <class T> class PutRequestBuilder;
template <class T> class DeleteRequestBuilder;
template <class T> class DownloadRequestBuilder;
template <class T> class UploadRequestBuilder;
template <class T> class PatchUploadRequestBuilder;

/// Every REST resource of the service the client calls: its path under the
/// API base URL (or, for the four OAuth2 end points, an absolute URL from the
/// configuration), the result type each request family yields, and the
/// builders of its requests.
///
/// Equality and hashing go by the relative path alone: `share` equals
/// `shareElements`, `sharelink` equals `sharelinks`.
class Endpoint {
public:
    enum class Case {
        loginURL,
        oAuth2,
        tokenInfo,
        revokeRefreshToken,
        externalURL,
        user,
        userMe,
        directories,
        directoryCopy,
        homeDirectory,
        renameDirectory,
        moveDirectory,
        file,
        copyFile,
        hash,
        moveFile,
        renameFile,
        thumbnailFile,
        fileURL,
        rotateImage,
        inflateFileArchive,
        truncate,
        copyFilesystem,
        deleteFilesystem,
        moveFilesystem,
        zone,
        metadata,
        permission,
        search,
        share,
        shareElements,
        shareExternal,
        shareToken,
        shareInfo,
        shareInvite,
        shareLinkInvite,
        sharelink,
        sharelinks,
        sharelinkInfo,
        sharelinkDownload,
        sharelinkThumbnail,
        application,
        features,
    };
    static constexpr std::size_t caseCount = 43;

    /// The request family (not the HTTP verb).
    enum class EndpointMethod { get = 0, post, patch, patchMetaData, put, delete_, upload, patchUpload, download };
    /// The family of a raw value 0...8; none otherwise.
    static std::optional<EndpointMethod> endpointMethod(int rawValue) noexcept;

    using Configuration = std::shared_ptr<const KorvanaAuthenticationConfigurable>;

    /// A case that carries nothing. Throws `APIError::sanity` for the five
    /// cases that carry a value (use their factories).
    Endpoint(Case value); // NOLINT(google-explicit-constructor): reads like the enumeration it is

    static Endpoint loginURL(Configuration configuration);
    static Endpoint oAuth2(Configuration configuration);
    static Endpoint tokenInfo(Configuration configuration);
    static Endpoint revokeRefreshToken(Configuration configuration);
    static Endpoint externalURL(std::string path);

    Case value() const noexcept { return case_; }
    const Configuration& configuration() const noexcept { return configuration_; }

    /// The path under the base URL; for the configuration cases the text of
    /// the absolute URL, or empty when the configuration lacks the end point.
    std::string relativePath() const;
    /// The configured absolute URL of the four configuration cases; none for
    /// all others and when the configuration lacks the end point.
    std::optional<std::string> absoluteURL() const;
    /// The result type a family yields on this endpoint.
    ResultType resultType(EndpointMethod method) const noexcept;

    /// The case name, with its value in parentheses for the cases carrying one.
    std::string description() const;
    static const char* caseName(Case value) noexcept;

    friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.relativePath() == b.relativePath(); }

    /// Throws `APIError::sanity` ("Wrong type expected ... got ...") when the
    /// family's declared result type is not `T`. Defined in EndpointRequests.h.
    template <class T> std::shared_ptr<GetRequestBuilder<T>> getRequest() const;
    template <class T> std::shared_ptr<PostRequestBuilder<T>> postRequest() const;
    template <class T> std::shared_ptr<PatchRequestBuilder<T>> patchRequest() const;
    template <class T = EmptyResult> std::shared_ptr<PatchMetaDataRequestBuilder<T>> patchMetaDataRequest() const;
    template <class T> std::shared_ptr<PutRequestBuilder<T>> putRequest() const;
    template <class T = EmptyResult> std::shared_ptr<DeleteRequestBuilder<T>> deleteRequest() const;
    template <class T> std::shared_ptr<DownloadRequestBuilder<T>> downloadRequest() const;
    template <class T> std::shared_ptr<UploadRequestBuilder<T>> uploadRequest() const;
    template <class T> std::shared_ptr<PatchUploadRequestBuilder<T>> patchUploadRequest() const;

    /// Throws the `sanity` error when `declared` is not `requested` (the text
    /// names the requested type, or "()" for the families compared with none).
    void checkResultType(EndpointMethod method, ResultType requested, bool comparedWithNone = false) const;

private:
    Endpoint(Case value, Configuration configuration, std::string path);

    Case case_;
    Configuration configuration_;
    std::string path_;
};

/// The places a relative path is resolved against.
enum class APIHostType { korvana, authorization, externalIDM };

/// The address of `endpoint` for `host`: its absolute URL when it has one,
/// else the host's base URL with the relative path appended. None when there
/// is no base URL, or when the URL is neither "https" nor loopback "http".
std::optional<std::string> baseURLWithPath(APIHostType host, const Endpoint& endpoint);

} // namespace korvana::api

template <>
struct std::hash<korvana::api::Endpoint> {
    std::size_t operator()(const korvana::api::Endpoint& endpoint) const
    {
        return std::hash<std::string>{}(endpoint.relativePath());
    }
};
