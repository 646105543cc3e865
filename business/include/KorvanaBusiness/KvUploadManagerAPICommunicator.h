#pragma once

// The upload pipeline's REST calls: a whole-file PUT, a creating multipart
// POST, a PATCH of one chunk and the delete of remote files, sent through the
// API facade. Every upload manager holds one; the sync communicator uses the
// application manager's directly (the engine does its own queueing).

#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaAPI/UploadModels.h>

#include <KorvanaCommon/DataOrURL.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// One upload from memory, from a local file, or from a part of a local file.
/// The name is sent in Unicode canonical composition, except for an update of
/// an existing item with `override`, which keeps the name exactly as given
/// (it names the file being replaced). "on_exist" is "autoname" for `rename`
/// and absent otherwise (a PUT replaces by its nature).
class APIFileUploadInfo final : public api::FileUploadInfoProtocol {
public:
    APIFileUploadInfo(std::string identifier, const std::string& name, const common::DataOrURL& content,
                      BusinessTokenScope accessTokenScope, std::optional<api::Date> modificationDate,
                      std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                      ItemExistBehavior onExist);
    /// `answerReader` reads the upload's answer where it can (see
    /// `api::JSONAnswerReader`).
    APIFileUploadInfo(std::string identifier, const std::string& name, api::Bytes content,
                      BusinessTokenScope accessTokenScope, std::optional<api::Date> modificationDate,
                      std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                      ItemExistBehavior onExist, std::optional<api::FilePart> filePart = std::nullopt,
                      std::shared_ptr<api::JSONAnswerReader> answerReader = nullptr);

    /// The bytes in memory; none when the body is a part of a file.
    std::optional<api::Bytes> data() const override
    {
        return filePart_ || url_ ? std::nullopt : std::optional<api::Bytes>(content_);
    }
    std::optional<api::FileURL> url() const override { return url_; }
    std::optional<api::FilePart> filePart() const override { return filePart_; }
    std::optional<api::Date> modificationDate() const override { return modificationDate_; }
    std::optional<api::Date> parentModificationDate() const override { return parentModificationDate_; }
    std::string name() const override { return name_; }
    std::string identifier() const override { return identifier_; }
    std::optional<std::string> onExist() const override;
    api::AccessTokenScope accessTokenScope() const override { return accessTokenScope_.apiScope(); }
    std::shared_ptr<api::JSONAnswerReader> answerReader() const override { return answerReader_; }

    bool isUpdateToExistingItem() const noexcept { return isUpdateToExistingItem_; }

private:
    std::string identifier_;
    std::string name_;
    api::Bytes content_;
    BusinessTokenScope accessTokenScope_;
    std::optional<api::Date> modificationDate_;
    std::optional<api::Date> parentModificationDate_;
    bool isUpdateToExistingItem_;
    ItemExistBehavior onExist_;
    std::optional<api::FilePart> filePart_;
    std::optional<api::FileURL> url_;
    std::shared_ptr<api::JSONAnswerReader> answerReader_;
};

/// Each call first asks the facade whether it can authenticate; when it
/// cannot, the completion runs at once on the calling thread with
/// `BusinessError::notLoggedIn` and no request is returned. Any thread. Log
/// lines begin with the owning manager's name in double quotation marks.
class KvUploadManagerAPICommunicator {
public:
    /// The application manager's ("App Uploads").
    explicit KvUploadManagerAPICommunicator(std::shared_ptr<APIFacade> apiFacade);
    KvUploadManagerAPICommunicator(std::string name, std::shared_ptr<APIFacade> apiFacade);
    virtual ~KvUploadManagerAPICommunicator() = default;

    /// A PUT replacing the content of the file named in the target directory.
    virtual APICancelHandle put(const StringIdentifierOrPath& to, std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                JSONCompletion completion);
    /// A multipart POST creating the file in the target directory.
    virtual APICancelHandle upload(const StringIdentifierOrPath& to,
                                   std::shared_ptr<const APIFileUploadInfo> uploadInfo,
                                   CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                   JSONCompletion completion);
    /// A PATCH of one byte range into an existing file.
    virtual APICancelHandle patch(PatchFileInfo patchInfo, BusinessTokenScope accessTokenScope,
                                  CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                  DoneCompletion completion);
    /// Deletes the remote files in one request ("pid" with every identifier);
    /// an empty list succeeds without one. Completes on "BusinessProcessing";
    /// a failure is logged without the token and mapped for the scope.
    virtual void deleteFiles(const std::vector<ItemIdentifier>& identifiers, BusinessTokenScope accessTokenScope,
                             DoneCompletion completion);

    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<APIFacade>& apiFacade() const noexcept { return apiFacade_; }

private:
    std::string name_;
    std::shared_ptr<APIFacade> apiFacade_;
};

} // namespace korvana::business
