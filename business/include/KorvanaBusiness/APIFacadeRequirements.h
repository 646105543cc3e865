#pragma once

#include <KorvanaBusiness/APIFacade.h>

/// The declarations of every requirement of `APIFacade` (its base included),
/// for the classes that implement all of them, and the short forms beside them.
#define KORVANA_API_FACADE_REQUIREMENTS \
    CancelHandle directoriesInformation(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void resetAccessTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken) override; \
    void revokeAuthentication(CompletionQueue completionQueue, DoneCompletion completion) override; \
    void resetAuthentication() override; \
    std::shared_ptr<api::KvLoginWebViewController> loginViewController( std::function<void(bool)> processing, CompletionQueue completionQueue, bool scrollWebViewToTopOnFinish, bool disableNavigationMenuItems, LoginCompletion completion) override; \
    void logout(CompletionQueue completionQueue, DoneCompletion completion) override; \
    std::optional<std::string> accessToken() const override; \
    void setAccessToken(std::optional<std::string> token) override; \
    std::optional<std::string> refreshToken() const override; \
    void setRefreshToken(std::optional<std::string> token) override; \
    bool canAuthenticate() const override; \
    bool canRefreshAuthentication() const override; \
    std::optional<std::string> bearerAccessToken(const BusinessTokenScope& scope) const override; \
    void refreshAuthentication(CompletionQueue completionQueue, FlagCompletion completion) override; \
    void retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion) override; \
    void deleteTemporarilyGeneratedHttpClientFiles() override; \
    void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) override; \
    void cancelBackgroundSessionTasks() override; \
    void fetchBackgroundUploads(std::function<void(std::vector<APICancelHandle>)> completion) override; \
    APICancelHandle uploadFileOnPath(const std::string& path, std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload, CompletionQueue completionQueue, api::UploadProgressHandler progress, JSONCompletion completion) override; \
    APICancelHandle uploadFileOnPathId(const std::string& pathId, std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload, CompletionQueue completionQueue, api::UploadProgressHandler progress, JSONCompletion completion) override; \
    APICancelHandle putFileOnPath(const std::string& path, std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload, CompletionQueue completionQueue, api::UploadProgressHandler progress, JSONCompletion completion) override; \
    APICancelHandle putFileOnPathId(const std::string& pathId, std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload, CompletionQueue completionQueue, api::UploadProgressHandler progress, JSONCompletion completion) override; \
    APICancelHandle patchFile(PatchFileInfo chunk, CompletionQueue completionQueue, BusinessTokenScope accessTokenScope, api::UploadProgressHandler progress, DoneCompletion completion) override; \
    CancelHandle truncateFile(api::TruncateFile truncateFile, BusinessTokenScope accessTokenScope, CompletionQueue completionQueue, JSONCompletion completion) override; \
    APICancelHandle downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields headers, api::ProgressHandler progress, BytesCompletion completion) override; \
    APICancelHandle downloadFile(APIFacadeCommonParameter parameter, api::ProgressHandler progress, BytesCompletion completion) override; \
    APICancelHandle downloadFileInURL(api::FileURL inURL, APIFacadeCommonParameter parameter, api::ProgressHandler progress, FileURLCompletion completion) override; \
    APICancelHandle downloadFileInPlace(api::FileURL inURL, APIFacadeCommonParameter parameter, api::ProgressHandler progress, FileURLCompletion completion) override; \
    CancelHandle downloadExternalSharedFile(api::FileURL inURL, APIFacadeCommonParameter parameter, api::ProgressHandler progress, FileURLCompletion completion) override; \
    CancelHandle fileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress, BytesCompletion completion) override; \
    CancelHandle externalSharedFileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress, BytesCompletion completion) override; \
    CancelHandle search(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void createDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void moveDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle renameDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle deleteFile(APIFacadeCommonParameter parameter, DoneCompletion completion) override; \
    CancelHandle fileHash(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle rotateImageFile(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle moveFile(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle renameFile(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle fileURL(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle inflateArchive(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void copySystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void deleteSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void moveSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle metadata(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    CancelHandle patchMetadata(api::PatchMetadata patchMetadata, BusinessTokenScope accessTokenScope, CompletionQueue completionQueue, DoneCompletion completion) override; \
    void featuresInfo(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void shareElements(api::JSONObject parameters, CompletionQueue completionQueue, JSONListCompletion completion) override; \
    void shareElement(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void createShareElement(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void modifyShareElement(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void deleteShareElement(api::JSONObject parameters, CompletionQueue completionQueue, DoneCompletion completion) override; \
    void shareLinks(api::JSONObject parameters, CompletionQueue completionQueue, JSONListCompletion completion) override; \
    void shareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void createShareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void modifyShareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void deleteShareLink(api::JSONObject parameters, CompletionQueue completionQueue, DoneCompletion completion) override; \
    void inviteToShareViaEmail(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void inviteToShareLinkViaEmail(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void externalShares(CompletionQueue completionQueue, JSONListCompletion completion) override; \
    void deleteExternalShare(APIFacadeCommonParameter parameter, DoneCompletion completion) override; \
    void sharelinkInfoPOST(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    void shareToken(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void updateExternalShare(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void fetchMyUserInformation(std::optional<api::JSONObject> parameters, CompletionQueue completionQueue, JSONCompletion completion) override; \
    void applicationInfo(APIFacadeCommonParameter parameter, JSONCompletion completion) override; \
    KORVANA_API_FACADE_SHORT_FORMS
