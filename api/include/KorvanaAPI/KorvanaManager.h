/*
 * Joins the REST operations, the two sign-in flows and the token store behind one object. Control
 * starts in setup, which supplies the configurations; an operation then takes its session manager
 * and token refresher from here and answers through its completion. The token and sign-in members
 * concern whichever flow the external configuration held here makes active, so replacing that
 * configuration switches flows. The token store and the refresher are reached through static
 * members, while the rest is state of the single instance. Install the token store before the
 * first operation, because without one there is no token to send.
 */
#pragma once

#include <KorvanaAPI/KorvanaAuthenticationConfigurable.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaManagerProtocol.h>

#include <KorvanaPlatform/HttpSessionConfiguration.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::api {

// Forward declarations are enough because this header passes these types only through shared
// pointers. Code that calls into one of them has to include its own header.
class HttpSessionManager;
class TokenPersistenceDelegate;
class KorvanaRequestTokenRefresherProvider;

/// The single entry point of the REST client: one process-wide object behind
/// the eleven operation areas of `KorvanaManagerProtocol`, which the business
/// layer is handed. It also holds the shared state that requests and
/// endpoints read: the one HTTP session manager, the service configuration,
/// the external identity provider's configuration, the token store and the
/// token refresher.
///
/// Everything here may be called from any thread. Each operation sends one
/// request and ends in exactly one completion: a failure found before
/// anything is sent at once on the calling thread (and no handle is
/// returned), every other result on the session manager's response queue.
class KorvanaManager final : public KorvanaManagerProtocol {
public:
    // The constructor is private, so all callers share this object, and whatever was last set on
    // it, such as a configuration, stays in force for the next caller too.
    static KorvanaManager& shared();

    /// The session manager, made on first use.
    std::shared_ptr<HttpSessionManager> httpSessionManager() const;
    /// Drops the session manager; the next one, made on first use, has
    /// sessions that share `baseConfiguration` (e.g. the certificates to
    /// trust). Requests already running keep the one they took.
    void resetHttpSessionManager(platform::HttpSessionConfiguration baseConfiguration = {});

    // Gives shared ownership of a const object: a caller that keeps the pointer while it works
    // goes on with the same configuration even if setKorvanaConfig replaces it meanwhile. It is
    // null until a configuration has been given, so test it before use.
    std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig() const;
    // Replaces the configuration without a result to check, unlike setup, which can refuse.
    void setKorvanaConfig(std::shared_ptr<const KorvanaConfigProtocol> config);
    std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig() const;
    // Null returns the sign-in to the service's own flow. The flows keep separate refresh tokens
    // (korvanaRefresh and externalIdmRefresh), so after a switch canRefreshAuthentication can
    // answer false although the other flow's token is still stored.
    void setExternalIDMConfig(std::shared_ptr<const KorvanaAuthenticationConfigurable> config);

    /// The token store, held strongly until replaced: every token read asks
    /// it, so it must not vanish while the facade is in use (a store that
    /// went away would read as "no token", which looks like a sign-out).
    static std::shared_ptr<TokenPersistenceDelegate> tokenPersistenceDelegate();
    // Changes the store for both sign-in flows at once, since each asks the facade for it on every
    // access. With none installed, token writes are dropped without an error, so set the store
    // before setting tokens.
    static void setTokenPersistenceDelegate(std::shared_ptr<TokenPersistenceDelegate> delegate);

    /// The refresher the builders hand to every request: the process-wide
    /// `KorvanaTokenRefresher::shared()`, unless another one was installed
    /// (tests do); installing none goes back to the shared one.
    static std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider();
    // The setting lasts for the whole process. A test that installs its own refresher has to pass
    // null when it ends, or later requests go on using it.
    static void setTokenRefresherProvider(std::shared_ptr<KorvanaRequestTokenRefresherProvider> provider);

    /// Whether downloads and uploads go through background sessions: never.
    /// Linux keeps no transfer of a suspended program running, so `setup`
    /// asked for them still leaves the foreground sessions in place, and
    /// callers must not take the background path.
    bool useBackgroundSessionForDownloadsAndUploads() const;

    /// Tests only: forgets that `setup` ran, so the next `setup` of this
    /// process is accepted again (the configuration stays until then).
    void resetSetupForTesting();
    /// Tests only: the reachability source `connectivityManager()` answers
    /// from now on (none: a new platform one on the next use).
    void setConnectivityManagerForTesting(std::shared_ptr<ConnectivityManagerProtocol> connectivityManager);

    /// The completion of the sign-in in progress (`didLoginBlock`, set by
    /// `loginViewController`). It is kept by the sign-in flows
    /// (`KorvanaAuthenticationManageable`), which tell it the outcome once and
    /// then forget it, so a later renewal or a repeated redirect never
    /// reports to a finished sign-in.
    bool hasDidLoginBlock() const;
    // There is room for one waiting sign-in. A second block replaces the first, which is then
    // never called.
    void setDidLoginBlock(KorvanaManagerBaseProtocol::LoginCompletion block);
    /// Tells the waiting block the outcome and forgets it; false when none waited.
    bool reportLogin(bool success, std::optional<APIError> error, bool cancelled);

    // KorvanaManagerBaseProtocol
    bool userIsLoggedIn() const override;
    // Const, yet it may create the object on first use, which is why the field behind it is
    // mutable. The returned object keeps a single status callback, so a caller that sets its own
    // displaces the one set before.
    std::shared_ptr<ConnectivityManagerProtocol> connectivityManager() const override;
    // This getter and the setter below give holders of the interface a way to the token store,
    // which this class otherwise offers through static members.
    std::shared_ptr<TokenPersistenceDelegate> currentTokenPersistenceDelegate() const override;
    void setCurrentTokenPersistenceDelegate(std::shared_ptr<TokenPersistenceDelegate> delegate) override;
    // Accepted once per process; a further call is refused unless resetSetupForTesting ran in
    // between, so check the result. A null externalIDMConfig leaves the service's own sign-in flow
    // active. Passing true for the background flag does not change the transfers:
    // useBackgroundSessionForDownloadsAndUploads() still answers false afterwards.
    common::Result<void, APIError> setup(std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig,
                                         bool useBackgroundSessionForDownloadsAndUploads,
                                         std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig)
        override;
    // The active flow checks the access token and renews it when the service refuses it, so this
    // call can replace the stored token. Do not go on using a token read before it.
    void validateAuthentication(APICompletion<bool> completion) override;
    // Speaks of setup and not of sign-in: it can be true while no token is stored.
    bool isInitialized() const override;
    bool isUserLoggedIn() const override;
    // The scope selects the token to look up, and an empty optional means there is none. Ask again
    // for each request instead of keeping the value, because a renewal replaces the stored token.
    std::optional<std::string> bearerAccessToken(const AccessTokenScope& scope) const override;
    // All four arguments are plain strings, so a swapped pair compiles and ends up under the wrong
    // key. The order is the provider's access, id and refresh token, then the service's own access
    // token, the same as in
    // KorvanaExternalIDMAuthenticationManager::resetAuthenticationWithTokens.
    void resetExternalAccessTokens(const std::string& externalAccessToken, const std::string& externalId,
                                   const std::string& externalRefreshToken, const std::string& accessToken) override;
    // Both arguments have the same type, so the compiler does not catch a swap: the access token
    // comes first. Either may be absent, unlike in
    // KorvanaAuthenticationManager::resetAuthenticationWithTokens.
    void resetAccessTokens(const std::optional<std::string>& accessToken,
                           const std::optional<std::string>& refreshToken) override;
    // An early failure runs the completion before this call returns and yields a null handle. Code
    // that keeps the handle must cope with that order: if the completion clears a field and the
    // return value is assigned to it afterwards, the assignment comes last. The same holds for the
    // other calls here that return a handle.
    std::shared_ptr<APICancelable> uploadFileOnPath(const std::string& path, const FileUploadInfoProtocol& fileToUpload,
                                                    UploadProgressHandler progress,
                                                    APICompletion<JSONObject> completion) override;
    // Returns no handle, so the caller gets nothing to cancel the batch with. One scope applies to
    // the whole list, and outcomes arrive through fileUploadedCompletion instead of an
    // APICompletion.
    void uploadFilesOnPathId(const std::string& pathId, const std::vector<JSONObject>& files,
                             AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                             FileUploadedCompletion fileUploadedCompletion) override;
    void uploadFilesOnPath(const std::string& path, const std::vector<JSONObject>& files,
                           AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                           FileUploadedCompletion fileUploadedCompletion) override;
    // The completion receives the body as one Bytes value, so memory use grows with the size of
    // the file.
    std::shared_ptr<APICancelable> downloadFile(const JSONObject& parameters, const std::optional<HeaderFields>& headers,
                                                AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                APICompletion<Bytes> completion) override;
    // There is no progress handler here; a caller that wants to show progress has to count in its
    // own sink. The sink is shared with the request because the transfer goes on after this call
    // has returned.
    std::shared_ptr<APICancelable> downloadFileStreamed(const JSONObject& parameters,
                                                        const std::optional<HeaderFields>& headers,
                                                        AccessTokenScope accessTokenScope,
                                                        std::shared_ptr<platform::HttpBodySink> sink,
                                                        APICompletion<Bytes> completion) override;
    std::shared_ptr<APICancelable> downloadExternalSharedFile(const FileURL& inURL, const JSONObject& parameters,
                                                              AccessTokenScope accessTokenScope,
                                                              ProgressHandler progress,
                                                              APICompletion<FileURL> completion) override;
    // Takes a file URL and answers with one. Use the URL from the completion instead of assuming
    // that it equals inURL.
    std::shared_ptr<APICancelable> downloadFileInURL(const FileURL& inURL, const JSONObject& parameters,
                                                     AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                     APICompletion<FileURL> completion) override;
    std::shared_ptr<APICancelable> downloadFileInPlace(const FileURL& inURL, const JSONObject& parameters,
                                                       AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                       APICompletion<FileURL> completion) override;
    std::shared_ptr<APICancelable> fileThumbnail(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                 ProgressHandler progress, APICompletion<Bytes> completion) override;
    std::shared_ptr<APICancelable> externalSharedFileThumbnail(const JSONObject& parameters,
                                                               AccessTokenScope accessTokenScope,
                                                               ProgressHandler progress,
                                                               APICompletion<Bytes> completion) override;
    // Addresses the target by identifier where uploadFileOnPath takes a path. Both are plain
    // strings, so a path passed here by mistake still compiles.
    std::shared_ptr<APICancelable> uploadFileOnPathId(const std::string& pathId,
                                                      const FileUploadInfoProtocol& fileToUpload,
                                                      UploadProgressHandler progress,
                                                      APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> search(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                          APICompletion<JSONObject> completion) override;
    // The completion goes into the single did-login slot, so starting a second sign-in silences
    // the first. The pointer is null when the active flow has no authorize URL; otherwise nothing
    // starts until viewDidLoad() is called on it.
    std::shared_ptr<KvLoginWebViewController> loginViewController(std::function<void(bool)> processing,
                                                                  bool scrollWebViewToTopOnFinish,
                                                                  bool disableNavigationMenuItems,
                                                                  LoginCompletion completion) override;
    void logout(APICompletion<void> completion) override;
    // The server is told first and the tokens are forgotten after that. The order matters, because
    // with the tokens gone there would be nothing left to name in the revocation request.
    void revokeAuthentication(APICompletion<void> completion) override;
    std::optional<std::string> accessToken() const override;
    // A value overwrites the stored token and none deletes it; without a token store the call does
    // nothing and reports nothing. Both flows use the same korvanaAccess entry, so the value
    // survives a switch of flow.
    void setAccessToken(std::optional<std::string> token) override;
    std::optional<std::string> refreshToken() const override;
    // Writes the entry of the flow that is active now, so put the external configuration in place,
    // or remove it, before calling.
    void setRefreshToken(std::optional<std::string> token) override;
    // Tests that an access token is stored, not that it is valid: an expired one still gives true.
    // To have the service judge it, call validateAuthentication.
    bool canAuthenticate() const override;
    bool canRefreshAuthentication() const override;
    // Success has two meanings: true for a renewed token, false when there was nothing to renew
    // with. A caller that looks only for a failure would take the second for a renewal.
    void refreshAuthentication(APICompletion<bool> completion) override;
    // Success with false means that the answer held no token, and an earlier backup token then
    // stays stored. The active flow supplies the long-lived token: the refresh token in the
    // service's own flow, the id token in the external one.
    void retrieveBackupToken(APICompletion<bool> completion) override;
    void deleteTemporarilyGeneratedHttpClientFiles() override;

    // KorvanaManagerApplicationProtocol, KorvanaManagerFeaturesProtocol,
    // KorvanaManagerUserProtocol, KorvanaManagerZoneProtocol
    void applicationInfo(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                         APICompletion<JSONObject> completion) override;
    // Neither this call nor the user and zone calls below take a scope, so the caller cannot
    // choose the token they go out with.
    void featuresInfo(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void fetchUserInformation(const std::optional<JSONObject>& parameters,
                              APICompletion<JSONObject> completion) override;
    void fetchMyUserInformation(const std::optional<JSONObject>& parameters,
                                APICompletion<JSONObject> completion) override;
    // The read can be cancelled through its handle; putZoneInformation returns none, so a change
    // once sent cannot be called back by the caller.
    std::shared_ptr<APICancelable> fetchZoneInformation(const JSONObject& parameters,
                                                        APICompletion<JSONObjectList> completion) override;
    void putZoneInformation(const JSONObject& parameters, APICompletion<JSONObjectList> completion) override;

    // KorvanaManagerBackgroundSessionProtocol
    std::shared_ptr<BackgroundSessionDelegate> backgroundSessionDelegate() const override;
    void setBackgroundSessionDelegate(std::shared_ptr<BackgroundSessionDelegate> delegate) override;
    void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) override;
    void cancelBackgroundSessionTasks() override;
    // The completion has no way to report an error. Because transfers stay in foreground sessions
    // on Linux, callers must be ready for an empty list.
    void fetchBackgroundUploads(std::function<void(std::vector<std::shared_ptr<APICancelable>>)> completion) override;

    // KorvanaManagerDirectoryProtocol
    std::shared_ptr<APICancelable> directoriesInformation(const JSONObject& parameters,
                                                          AccessTokenScope accessTokenScope,
                                                          APICompletion<JSONObject> completion) override;
    // The reader is passed as a shared pointer because the answer arrives after this call has
    // returned, when the caller's own reference may be gone.
    std::shared_ptr<APICancelable> directoriesInformationRead(const JSONObject& parameters,
                                                              AccessTokenScope accessTokenScope,
                                                              std::shared_ptr<JSONAnswerReader> reader,
                                                              APICompletion<JSONObject> completion) override;
    // The completion still delivers an object of its own besides what goes through the stream.
    // Wait for it before treating a listing as complete, since a request can fail after part of
    // the entries has arrived.
    std::shared_ptr<APICancelable> directoriesInformationStreamed(const JSONObject& parameters,
                                                                  AccessTokenScope accessTokenScope,
                                                                  std::shared_ptr<platform::JSONArrayStream> stream,
                                                                  APICompletion<JSONObject> completion) override;
    void homeDirectoryInformation(const std::optional<JSONObject>& parameters,
                                  APICompletion<JSONObject> completion) override;
    void createDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                         APICompletion<JSONObject> completion) override;
    // Success carries no data, so all the caller learns is whether the deletion succeeded or
    // failed.
    void deleteDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                         APICompletion<EmptyResult> completion) override;
    void moveDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                       APICompletion<JSONObject> completion) override;
    void copyDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                       APICompletion<JSONObject> completion) override;
    // Returns a handle, unlike the move and copy of a directory above, which the caller cannot
    // cancel once they are started.
    std::shared_ptr<APICancelable> renameDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                   APICompletion<JSONObject> completion) override;

    // KorvanaManagerFileProtocol
    std::shared_ptr<APICancelable> putFileOnPath(const std::string& path, const FileUploadInfoProtocol& fileToUpload,
                                                 UploadProgressHandler progress,
                                                 APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> putFileOnPathId(const std::string& pathId,
                                                   const FileUploadInfoProtocol& fileToUpload,
                                                   UploadProgressHandler progress,
                                                   APICompletion<JSONObject> completion) override;
    // Overloaded on the kind of file description: this one addresses the file by path, the next
    // takes a PatchFileInfoProtocol. An argument whose class implements both makes the call
    // ambiguous and needs a cast.
    std::shared_ptr<APICancelable> patchFile(const PatchFileWithPathProtocol& file, AccessTokenScope accessTokenScope,
                                             UploadProgressHandler progress,
                                             APICompletion<EmptyResult> completion) override;
    std::shared_ptr<APICancelable> patchFile(const PatchFileInfoProtocol& file, AccessTokenScope accessTokenScope,
                                             UploadProgressHandler progress,
                                             APICompletion<EmptyResult> completion) override;
    // The parameters may be absent here, while copyFile and moveFile demand them, so an
    // implementation has to test the optional before reading it.
    std::shared_ptr<APICancelable> deleteFile(const std::optional<JSONObject>& parameters,
                                              AccessTokenScope accessTokenScope,
                                              APICompletion<EmptyResult> completion) override;
    std::shared_ptr<APICancelable> copyFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                            APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> fileHash(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                            APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> rotateImageFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                   APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> moveFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                            APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> renameFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                              APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> fileURL(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                           APICompletion<JSONObject> completion) override;
    std::shared_ptr<APICancelable> inflateArchive(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                  APICompletion<JSONObject> completion) override;
    // Takes a typed record instead of free JSON parameters, so callers do not spell the request
    // keys themselves.
    std::shared_ptr<APICancelable> truncateFile(const TruncateFile& truncateFile, AccessTokenScope accessTokenScope,
                                                APICompletion<JSONObject> completion) override;

    // The operations behind the transfer members of the base area.
    /// POST upload of one file; "mtime" is the file's modification time when it has one.
    std::shared_ptr<APICancelable> uploadFileOnPathIdOrPath(JSONObject parameters,
                                                            const FileUploadInfoProtocol& fileToUpload,
                                                            UploadProgressHandler progress,
                                                            APICompletion<JSONObject> completion);
    // Serves both kinds of download: downloadFile leaves the sink at its null default and
    // downloadFileStreamed passes its own. The default argument comes last so that calls without a
    // sink stay short.
    std::shared_ptr<APICancelable> downloadFileInternal(const JSONObject& parameters,
                                                        const std::optional<HeaderFields>& headers,
                                                        AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                        APICompletion<Bytes> completion,
                                                        std::shared_ptr<platform::HttpBodySink> sink = nullptr);
    // Has no override, like the other operations of this group, so code that holds only a
    // KorvanaManagerProtocol cannot reach it.
    std::shared_ptr<APICancelable> fileThumbnailInternal(const JSONObject& parameters,
                                                         AccessTokenScope accessTokenScope, ProgressHandler progress,
                                                         APICompletion<Bytes> completion);
    std::shared_ptr<APICancelable> externalSharedFileThumbnailInternal(const JSONObject& parameters,
                                                                       AccessTokenScope accessTokenScope,
                                                                       ProgressHandler progress,
                                                                       APICompletion<Bytes> completion);

    // KorvanaManagerFilesystemProtocol, KorvanaManagerMetadataProtocol
    void copySystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                         APICompletion<JSONObject> completion) override;
    void deleteSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                           APICompletion<JSONObject> completion) override;
    void moveSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                         APICompletion<JSONObject> completion) override;
    // The handle is a common::Cancelable and not the APICancelable of the file calls, so keep it
    // in a field of that type.
    std::shared_ptr<common::Cancelable> metadata(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                 APICompletion<JSONObject> completion) override;
    // The caller supplies a dispatch queue for the answer. Do not assume that this completion runs
    // on the session manager's response queue, as it does for the other operations.
    std::shared_ptr<common::Cancelable> metadataRead(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                     std::shared_ptr<JSONAnswerReader> reader,
                                                     std::shared_ptr<platform::DispatchQueue> answerQueue,
                                                     APICompletion<JSONObject> completion) override;
    // Success brings back no metadata; a caller that needs the state after the change has to
    // request it again.
    std::shared_ptr<common::Cancelable> patchMetadata(const PatchMetadata& patchMetadata,
                                                      AccessTokenScope accessTokenScope,
                                                      APICompletion<EmptyResult> completion) override;

    // KorvanaManagerShareProtocol
    void shareElements(const JSONObject& parameters, APICompletion<JSONObjectList> completion) override;
    // The singular calls answer with one object and the plural ones with a list, here and for
    // share links. No share call returns a handle, so none can be cancelled by its caller.
    void shareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void createShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void modifyShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void deleteShareElement(const JSONObject& parameters, APICompletion<EmptyResult> completion) override;
    // Takes a scope, as do deleteExternalShare and sharelinkInfoPOST. The remaining share calls of
    // the interface leave the caller no choice of token.
    void shareInformation(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                          APICompletion<JSONObject> completion) override;
    void shareLinks(const JSONObject& parameters, APICompletion<JSONObjectList> completion) override;
    void shareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void createShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void modifyShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void deleteShareLink(const JSONObject& parameters, APICompletion<EmptyResult> completion) override;
    void inviteToShareViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void inviteToShareLinkViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void externalShares(APICompletion<JSONObjectList> completion) override;
    void updateExternalShare(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    void deleteExternalShare(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                             APICompletion<EmptyResult> completion) override;
    void sharelinkInfoPOST(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                           APICompletion<JSONObject> completion) override;
    void shareToken(const JSONObject& parameters, APICompletion<JSONObject> completion) override;
    /// GET `sharelinkDownload` without parameters: the items behind a share link.
    void sharelinkInfoDownload(AccessTokenScope accessTokenScope, APICompletion<JSONObjectList> completion);

private:
    // Private so that shared() stays the one place where the object is made; a second instance
    // would hold its own configuration and sessions.
    KorvanaManager();

    /// True while the external identity provider's flow is the active one.
    bool externalFlowIsActive() const;

    // Mutable so that const getters can lock it too. It is not recursive: code that holds it must
    // not call a member that locks it again, nor run a completion or delegate that might call back
    // into the facade.
    mutable std::mutex lock_;
    // Kept because the session manager is made later, on first use, and needs these settings then.
    platform::HttpSessionConfiguration baseConfiguration_;
    // Null before the first use and again after a reset, and filled from a const getter, hence
    // mutable. Replacing it does not cut off running requests, because they hold their own
    // reference.
    mutable std::shared_ptr<HttpSessionManager> httpSessionManager_;
    std::shared_ptr<const KorvanaConfigProtocol> korvanaConfig_;
    // Typed as the general configuration, so the Basic-credentials switch of
    // KorvanaExternalIDMConfigProtocol can be read only after a cast. Null here means that the
    // service's own flow is active.
    std::shared_ptr<const KorvanaAuthenticationConfigurable> externalIDMConfig_;
    // Kept apart from korvanaConfig_ because the two can differ: after resetSetupForTesting this
    // is false while the configuration is still there.
    bool isInitialized_ = false;
    // Mutable because the const getter makes the platform one when this is null; a test puts its
    // own object here beforehand.
    mutable std::shared_ptr<ConnectivityManagerProtocol> connectivityManager_;
    // Held strongly, so the delegate lives at least until it is replaced.
    std::shared_ptr<BackgroundSessionDelegate> backgroundSessionDelegate_;
};

} // namespace korvana::api
