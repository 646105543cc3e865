#pragma once

#include <KorvanaAPI/KorvanaRequest.h>
#include <KorvanaAPI/UploadModels.h>

#include <memory>

namespace korvana::api {

/// Sends file content: a whole file with POST or PUT (the raw content as the
/// body, streamed from a local file or sent from memory; name, on_exist and
/// the caller's parameters in the query), or a run of bytes with PATCH. A
/// re-send after a token check sends the content again.
class KorvanaUploadRequest : public KorvanaRequest {
public:
    /// Throws `APIError::unfulfilledRequirement("uploadElements is nil for an
    /// upload request")` without elements, or the base's errors.
    static std::shared_ptr<KorvanaUploadRequest>
    create(KorvanaRequestData requestData, std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements,
           ResultType resultType, std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
           Completion completion);

    KorvanaUploadRequest(PrivateTag tag, KorvanaRequestData requestData,
                         std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements, ResultType resultType,
                         std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                         Completion completion);

    std::shared_ptr<APICancelable> perform(std::source_location where = std::source_location::current()) override;

    const std::shared_ptr<const UploadElementsForRequestProtocol>& uploadElements() const noexcept
    {
        return uploadElements_;
    }

protected:
    std::shared_ptr<platform::HttpTask> send() override;

private:
    std::shared_ptr<platform::HttpTask> triggerRequest();
    std::shared_ptr<platform::HttpTask> triggerPatchRequest();
    ProgressHandler progressHandler();

    const std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements_;
};

} // namespace korvana::api
