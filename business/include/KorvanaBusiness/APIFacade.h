#pragma once

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ExternalShareAccessToken.h>

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaRequestData.h>
#include <KorvanaAPI/UploadModels.h>
#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
class JSONArrayStream;
}
namespace korvana::api {
class JSONAnswerReader;
class KvLoginWebViewController;
}

namespace korvana::business {

using CompletionQueue = std::shared_ptr<platform::DispatchQueue>;
template <class T>
using BusinessResult = common::Result<T, BusinessError>;
template <class T>
using BusinessCompletion = std::function<void(BusinessResult<T>)>;
using JSONCompletion = BusinessCompletion<api::JSONObject>;
using JSONListCompletion = BusinessCompletion<api::JSONObjectList>;
using BytesCompletion = BusinessCompletion<api::Bytes>;
using FileURLCompletion = BusinessCompletion<api::FileURL>;
using FlagCompletion = BusinessCompletion<bool>;
using DoneCompletion = BusinessCompletion<void>;
/// The sign-in outcome: (success, the REST client's error as it is, cancelled).
using LoginCompletion = std::function<void(bool, std::optional<AnyError>, bool)>;
using CancelHandle = std::shared_ptr<common::Cancelable>;
using APICancelHandle = std::shared_ptr<api::APICancelable>;

/// One facade call: its REST parameters, the queue its completion is
/// delivered on and the token it is sent with.
struct APIFacadeCommonParameter {
    api::JSONObject parameters = api::JSONObject::object();
    CompletionQueue completionQueue;
    BusinessTokenScope accessTokenScope = BusinessTokenScope::userSpace();
    /// Reads the successful answer where it can (`api::JSONAnswerReader`; the
    /// completion then gets an empty object), for `metadata` and
    /// `directoriesInformation`; the other calls do not use it.
    std::shared_ptr<api::JSONAnswerReader> answerReader;
    /// For `metadata`: a successful answer, and one saying the item is not
    /// there, is read on `completionQueue` straight from the transfer and
    /// the completion called there, with no
    /// hand-off through the REST layer's response queue (see
    /// `api::KorvanaRequestData::answerQueue`). Not for the main queue, which
    /// would then read every such answer.
    bool answerOnCompletionQueue = false;
};

/// One chunk of a ranged upload into a file named by its identifier.
struct PatchFileInfo final : api::PatchFileInfoProtocol {
    PatchFileInfo() = default;
    PatchFileInfo(std::string id, std::optional<api::Bytes> bytes, std::uint64_t offset,
                  std::optional<api::Date> modificationDate)
        : fileId(std::move(id)), data(std::move(bytes)), byteOffset(offset), date(modificationDate)
    {
    }

    std::string fileId;
    std::optional<api::Bytes> data;
    std::uint64_t byteOffset = 0;
    std::optional<api::Date> date;

    std::string pathId() const override { return fileId; }
    std::optional<api::Bytes> fileData() const override { return data; }
    std::uint64_t offset() const override { return byteOffset; }
    std::optional<api::Date> modificationDate() const override { return date; }
    std::optional<api::FilePart> filePart() const override { return part; }

    /// The bytes as a range of a local file, read while they are sent; used
    /// when `data` is absent.
    std::optional<api::FilePart> part;
};

/// Directory information for previews: the one operation a preview manager needs.
class DirectoryPreviewManagerAPIFacade {
public:
    virtual ~DirectoryPreviewManagerAPIFacade() = default;
    virtual CancelHandle directoriesInformation(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
};

/// The business layer's single road to the REST client. Every completion runs
/// exactly once, on the queue the call names (by the layer's delivery rule),
/// with the value or a `BusinessError`.
class APIFacade : public DirectoryPreviewManagerAPIFacade {
public:
    // Authentication and tokens.
    virtual void resetAccessTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken) = 0;
    virtual void revokeAuthentication(CompletionQueue completionQueue, DoneCompletion completion) = 0;
    /// Deletes every stored token.
    virtual void resetAuthentication() = 0;
    virtual std::shared_ptr<api::KvLoginWebViewController> loginViewController(
        std::function<void(bool)> processing, CompletionQueue completionQueue, bool scrollWebViewToTopOnFinish,
        bool disableNavigationMenuItems, LoginCompletion completion) = 0;
    virtual void logout(CompletionQueue completionQueue, DoneCompletion completion) = 0;
    virtual std::optional<std::string> accessToken() const = 0;
    virtual void setAccessToken(std::optional<std::string> token) = 0;
    virtual std::optional<std::string> refreshToken() const = 0;
    virtual void setRefreshToken(std::optional<std::string> token) = 0;
    virtual bool canAuthenticate() const = 0;
    virtual bool canRefreshAuthentication() const = 0;
    virtual std::optional<std::string> bearerAccessToken(const BusinessTokenScope& scope) const = 0;
    virtual void refreshAuthentication(CompletionQueue completionQueue, FlagCompletion completion) = 0;
    virtual void retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion) = 0;
    virtual void deleteTemporarilyGeneratedHttpClientFiles() = 0;
    virtual void handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion) = 0;
    virtual void cancelBackgroundSessionTasks() = 0;
    virtual void fetchBackgroundUploads(std::function<void(std::vector<APICancelHandle>)> completion) = 0;

    // Transfers, thumbnails and search.
    virtual APICancelHandle uploadFileOnPath(const std::string& path,
                                             std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                             CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                             JSONCompletion completion) = 0;
    virtual APICancelHandle uploadFileOnPathId(const std::string& pathId,
                                               std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                               CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                               JSONCompletion completion) = 0;
    virtual APICancelHandle putFileOnPath(const std::string& path,
                                          std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                          CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                          JSONCompletion completion) = 0;
    virtual APICancelHandle putFileOnPathId(const std::string& pathId,
                                            std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                            CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                            JSONCompletion completion) = 0;
    virtual APICancelHandle patchFile(PatchFileInfo chunk, CompletionQueue completionQueue,
                                      BusinessTokenScope accessTokenScope, api::UploadProgressHandler progress,
                                      DoneCompletion completion) = 0;
    virtual CancelHandle truncateFile(api::TruncateFile truncateFile, BusinessTokenScope accessTokenScope,
                                      CompletionQueue completionQueue, JSONCompletion completion) = 0;
    virtual APICancelHandle downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                         api::ProgressHandler progress, BytesCompletion completion) = 0;
    virtual APICancelHandle downloadFile(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                         BytesCompletion completion) = 0;
    virtual APICancelHandle downloadFileInURL(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                              api::ProgressHandler progress, FileURLCompletion completion) = 0;
    /// As `downloadFileInURL`, written straight into the existing file
    /// `inURL`, which keeps its identity (the sync engine's rewrite of a file
    /// it already has). A facade without it replaces the file as
    /// `downloadFileInURL` does.
    virtual APICancelHandle downloadFileInPlace(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                api::ProgressHandler progress, FileURLCompletion completion);
    /// As `downloadFile` with `headers`, the accepted body handed to `sink` as
    /// it arrives (see `platform::HttpSession::streamRequest`); the answer's
    /// bytes are then empty. A facade without it fetches the whole body and
    /// hands it to `sink` in one piece.
    virtual APICancelHandle downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                                 std::shared_ptr<platform::HttpBodySink> sink,
                                                 BytesCompletion completion);
    /// As `directoriesInformation`, the elements of the answer's array under
    /// the stream's key handed to `stream` as the answer is decoded (the
    /// answer keeps the key with an empty array). A facade without it decodes
    /// the whole answer and hands the array on afterwards.
    virtual CancelHandle directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                        std::shared_ptr<platform::JSONArrayStream> stream,
                                                        JSONCompletion completion);
    virtual CancelHandle downloadExternalSharedFile(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                    api::ProgressHandler progress, FileURLCompletion completion) = 0;
    virtual CancelHandle fileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                       BytesCompletion completion) = 0;
    virtual CancelHandle externalSharedFileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                                     BytesCompletion completion) = 0;
    virtual CancelHandle search(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;

    // Directories, files, file system and metadata.
    virtual void createDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual void moveDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle renameDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle deleteFile(APIFacadeCommonParameter parameter, DoneCompletion completion) = 0;
    virtual CancelHandle fileHash(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle rotateImageFile(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle moveFile(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle renameFile(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle fileURL(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle inflateArchive(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual void copySystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual void deleteSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual void moveSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle metadata(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual CancelHandle patchMetadata(api::PatchMetadata patchMetadata, BusinessTokenScope accessTokenScope,
                                       CompletionQueue completionQueue, DoneCompletion completion) = 0;

    // Shares, user, features and application.
    virtual void featuresInfo(api::JSONObject parameters, CompletionQueue completionQueue,
                              JSONCompletion completion) = 0;
    virtual void shareElements(api::JSONObject parameters, CompletionQueue completionQueue,
                               JSONListCompletion completion) = 0;
    virtual void shareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                              JSONCompletion completion) = 0;
    virtual void createShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                    JSONCompletion completion) = 0;
    virtual void modifyShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                    JSONCompletion completion) = 0;
    virtual void deleteShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                    DoneCompletion completion) = 0;
    virtual void shareLinks(api::JSONObject parameters, CompletionQueue completionQueue,
                            JSONListCompletion completion) = 0;
    virtual void shareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion) = 0;
    virtual void createShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                 JSONCompletion completion) = 0;
    virtual void modifyShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                 JSONCompletion completion) = 0;
    virtual void deleteShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                 DoneCompletion completion) = 0;
    virtual void inviteToShareViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                       JSONCompletion completion) = 0;
    virtual void inviteToShareLinkViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                           JSONCompletion completion) = 0;
    virtual void externalShares(CompletionQueue completionQueue, JSONListCompletion completion) = 0;
    virtual void deleteExternalShare(APIFacadeCommonParameter parameter, DoneCompletion completion) = 0;
    virtual void sharelinkInfoPOST(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;
    virtual void shareToken(api::JSONObject parameters, CompletionQueue completionQueue,
                            JSONCompletion completion) = 0;
    virtual void updateExternalShare(api::JSONObject parameters, CompletionQueue completionQueue,
                                     JSONCompletion completion) = 0;
    virtual void fetchMyUserInformation(std::optional<api::JSONObject> parameters, CompletionQueue completionQueue,
                                        JSONCompletion completion) = 0;
    virtual void applicationInfo(APIFacadeCommonParameter parameter, JSONCompletion completion) = 0;

    // Short forms: the same calls answering on "BusinessProcessing".
    void logout(DoneCompletion completion);
    void refreshAuthentication(FlagCompletion completion);
    void retrieveBackupToken(FlagCompletion completion);
    void featuresInfo(api::JSONObject parameters, JSONCompletion completion);
    void shareElement(api::JSONObject parameters, JSONCompletion completion);
    void shareLink(api::JSONObject parameters, JSONCompletion completion);
    void externalShares(JSONListCompletion completion);
    void shareToken(api::JSONObject parameters, JSONCompletion completion);
    void updateExternalShare(api::JSONObject parameters, JSONCompletion completion);
    void fetchMyUserInformation(std::optional<api::JSONObject> parameters, JSONCompletion completion);
};

/// Brings the short forms into an implementation's scope beside its overrides.
#define KORVANA_API_FACADE_SHORT_FORMS                                                                                 \
    using APIFacade::logout;                                                                                           \
    using APIFacade::refreshAuthentication;                                                                            \
    using APIFacade::retrieveBackupToken;                                                                              \
    using APIFacade::featuresInfo;                                                                                     \
    using APIFacade::shareElement;                                                                                     \
    using APIFacade::shareLink;                                                                                        \
    using APIFacade::externalShares;                                                                                   \
    using APIFacade::shareToken;                                                                                       \
    using APIFacade::updateExternalShare;                                                                              \
    using APIFacade::fetchMyUserInformation;

} // namespace korvana::business
