#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaRequestData.h>
#include <KorvanaAPI/UploadModels.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::api {

class TokenPersistenceDelegate;
class KvLoginWebViewController;

/// Start-up, sign-in state and tokens, and the transfer and search entry
/// points of the REST client.
class KorvanaManagerBaseProtocol {
public:
    /// The outcome of a sign-in: (success, error, cancelled).
    using LoginCompletion = std::function<void(bool success, std::optional<APIError> error, bool cancelled)>;
    using FileUploadedCompletion =
        std::function<void(common::Result<std::shared_ptr<const UploadedFileInfoProtocol>, APIError>)>;

    virtual ~KorvanaManagerBaseProtocol() = default;

    /// True when the active sign-in flow has an access token.
    virtual bool userIsLoggedIn() const = 0;
    virtual std::shared_ptr<ConnectivityManagerProtocol> connectivityManager() const = 0;
    /// The token store every read and write of a token goes to (the facade's
    /// `tokenPersistenceDelegate`; held until replaced).
    virtual std::shared_ptr<TokenPersistenceDelegate> currentTokenPersistenceDelegate() const = 0;
    virtual void setCurrentTokenPersistenceDelegate(std::shared_ptr<TokenPersistenceDelegate> delegate) = 0;

    /// Start-up; fails with `sanity` when already done.
    virtual common::Result<void, APIError>
    setup(std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig, bool useBackgroundSessionForDownloadsAndUploads,
          std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig) = 0;
    /// Checks the access token (and renews it when needed); fails with
    /// `unfulfilledRequirement` before `setup`.
    virtual void validateAuthentication(APICompletion<bool> completion) = 0;
    virtual bool isInitialized() const = 0;
    virtual bool isUserLoggedIn() const = 0;
    /// The Authorization value of a scope; none without its token.
    virtual std::optional<std::string> bearerAccessToken(const AccessTokenScope& scope) const = 0;
    /// Stores the tokens of an external identity-provider sign-in, or, while
    /// the service's own sign-in is active, forgets every token.
    virtual void resetExternalAccessTokens(const std::string& externalAccessToken, const std::string& externalId,
                                           const std::string& externalRefreshToken,
                                           const std::string& accessToken) = 0;
    /// Stores both tokens of the service's own sign-in; with one missing, or
    /// with the external sign-in active, forgets every token.
    virtual void resetAccessTokens(const std::optional<std::string>& accessToken,
                                   const std::optional<std::string>& refreshToken) = 0;

    // Transfers and search.
    virtual std::shared_ptr<APICancelable> uploadFileOnPath(const std::string& path,
                                                            const FileUploadInfoProtocol& fileToUpload,
                                                            UploadProgressHandler progress,
                                                            APICompletion<JSONObject> completion) = 0;
    virtual void uploadFilesOnPathId(const std::string& pathId, const std::vector<JSONObject>& files,
                                     AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                     FileUploadedCompletion fileUploadedCompletion) = 0;
    virtual void uploadFilesOnPath(const std::string& path, const std::vector<JSONObject>& files,
                                   AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                   FileUploadedCompletion fileUploadedCompletion) = 0;
    /// A file's content into memory ("file", GET), with extra header fields.
    virtual std::shared_ptr<APICancelable> downloadFile(const JSONObject& parameters,
                                                        const std::optional<HeaderFields>& headers,
                                                        AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                        APICompletion<Bytes> completion) = 0;
    /// As `downloadFile`, with the accepted body handed to `sink` as it
    /// arrives (see `platform::HttpSession::streamRequest`); the bytes of the
    /// answer are then empty.
    virtual std::shared_ptr<APICancelable> downloadFileStreamed(const JSONObject& parameters,
                                                                const std::optional<HeaderFields>& headers,
                                                                AccessTokenScope accessTokenScope,
                                                                std::shared_ptr<platform::HttpBodySink> sink,
                                                                APICompletion<Bytes> completion) = 0;
    /// The content behind a share link into the local file `inURL`.
    virtual std::shared_ptr<APICancelable> downloadExternalSharedFile(const FileURL& inURL,
                                                                      const JSONObject& parameters,
                                                                      AccessTokenScope accessTokenScope,
                                                                      ProgressHandler progress,
                                                                      APICompletion<FileURL> completion) = 0;
    /// A file's content into the local file `inURL`.
    virtual std::shared_ptr<APICancelable> downloadFileInURL(const FileURL& inURL, const JSONObject& parameters,
                                                             AccessTokenScope accessTokenScope,
                                                             ProgressHandler progress,
                                                             APICompletion<FileURL> completion) = 0;
    /// A file's content written straight into the existing local file
    /// `inURL`, which keeps its identity; a longer file keeps its tail.
    virtual std::shared_ptr<APICancelable> downloadFileInPlace(const FileURL& inURL, const JSONObject& parameters,
                                                               AccessTokenScope accessTokenScope,
                                                               ProgressHandler progress,
                                                               APICompletion<FileURL> completion) = 0;
    virtual std::shared_ptr<APICancelable> fileThumbnail(const JSONObject& parameters,
                                                         AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                         APICompletion<Bytes> completion) = 0;
    virtual std::shared_ptr<APICancelable> externalSharedFileThumbnail(const JSONObject& parameters,
                                                                       AccessTokenScope accessTokenScope,
                                                                       ProgressHandler progress,
                                                                       APICompletion<Bytes> completion) = 0;
    virtual std::shared_ptr<APICancelable> uploadFileOnPathId(const std::string& pathId,
                                                              const FileUploadInfoProtocol& fileToUpload,
                                                              UploadProgressHandler progress,
                                                              APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> search(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                  APICompletion<JSONObject> completion) = 0;

    // Sign-in.
    /// Starts the sign-in of the active flow in the system browser and keeps
    /// `completion` as the did-login block (replacing an earlier one); the
    /// block is told the outcome once. Returns the running sign-in, none when
    /// it cannot start (the block is then told at once).
    virtual std::shared_ptr<KvLoginWebViewController>
    loginViewController(std::function<void(bool)> processing, bool scrollWebViewToTopOnFinish,
                        bool disableNavigationMenuItems, LoginCompletion completion) = 0;
    /// Forgets the backup token, then revokes the sign-in.
    virtual void logout(APICompletion<void> completion) = 0;
    virtual void revokeAuthentication(APICompletion<void> completion) = 0;
    virtual std::optional<std::string> accessToken() const = 0;
    virtual void setAccessToken(std::optional<std::string> token) = 0;
    virtual std::optional<std::string> refreshToken() const = 0;
    virtual void setRefreshToken(std::optional<std::string> token) = 0;
    virtual bool canAuthenticate() const = 0;
    virtual bool canRefreshAuthentication() const = 0;
    virtual void refreshAuthentication(APICompletion<bool> completion) = 0;
    virtual void retrieveBackupToken(APICompletion<bool> completion) = 0;
    virtual void deleteTemporarilyGeneratedHttpClientFiles() = 0;
};

} // namespace korvana::api
