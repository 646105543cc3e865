#pragma once

// The upload manager's single-request calls: one whole-file PUT, one
// creating multipart POST, or one PATCH of a byte range, sent through the API
// facade without the upload queue. The sync communicator uses them; the
// engine does its own queueing.

#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaAPI/UploadModels.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// One upload from memory, or from a part of a local file. The name is kept in Unicode canonical composition;
/// "on_exist" is "autoname" for `rename` and absent otherwise (a PUT replaces
/// by its nature).
class APIFileUploadInfo final : public api::FileUploadInfoProtocol {
public:
    APIFileUploadInfo(std::string identifier, const std::string& name, api::Bytes content,
                      BusinessTokenScope accessTokenScope, std::optional<api::Date> modificationDate,
                      std::optional<api::Date> parentModificationDate, bool isUpdateToExistingItem,
                      ItemExistBehavior onExist, std::optional<api::FilePart> filePart = std::nullopt);

    /// The bytes in memory; none when the body is a part of a file.
    std::optional<api::Bytes> data() const override
    {
        return filePart_ ? std::nullopt : std::optional<api::Bytes>(content_);
    }
    std::optional<api::FileURL> url() const override { return std::nullopt; }
    std::optional<api::FilePart> filePart() const override { return filePart_; }
    std::optional<api::Date> modificationDate() const override { return modificationDate_; }
    std::optional<api::Date> parentModificationDate() const override { return parentModificationDate_; }
    std::string name() const override { return name_; }
    std::string identifier() const override { return identifier_; }
    std::optional<std::string> onExist() const override;
    api::AccessTokenScope accessTokenScope() const override { return accessTokenScope_.apiScope(); }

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
};

/// Each call first asks the facade whether it can authenticate; when it
/// cannot, the completion runs at once on the calling thread with
/// `BusinessError::notLoggedIn` and no request is returned. Any thread.
class KvUploadManagerAPICommunicator {
public:
    explicit KvUploadManagerAPICommunicator(std::shared_ptr<APIFacade> apiFacade);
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

private:
    std::shared_ptr<APIFacade> apiFacade_;
};

} // namespace korvana::business
