#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/UploadModels.h>

#include <KorvanaCommon/Cancelable.h>

#include <memory>

namespace korvana::platform {
class DispatchQueue;
}

namespace korvana::api {

class JSONAnswerReader;

/// Reading an item's metadata and changing its modification time.
class KorvanaManagerMetadataProtocol {
public:
    virtual ~KorvanaManagerMetadataProtocol() = default;

    /// GET `metadata` ("meta").
    virtual std::shared_ptr<common::Cancelable> metadata(const JSONObject& parameters,
                                                         AccessTokenScope accessTokenScope,
                                                         APICompletion<JSONObject> completion) = 0;
    /// The same, a successful answer read by `reader` where it can be (the
    /// completion then gets an empty object; see `JSONAnswerReader`). With an
    /// `answerQueue`, a successful answer (and a "not found") is read and
    /// completed on it, straight from the transfer (see
    /// `KorvanaRequestData::answerQueue`).
    virtual std::shared_ptr<common::Cancelable> metadataRead(const JSONObject& parameters,
                                                             AccessTokenScope accessTokenScope,
                                                             std::shared_ptr<JSONAnswerReader> reader,
                                                             std::shared_ptr<platform::DispatchQueue> answerQueue,
                                                             APICompletion<JSONObject> completion) = 0;
    /// PATCH `metadata` with "pid" or "path" and "mtime".
    virtual std::shared_ptr<common::Cancelable> patchMetadata(const PatchMetadata& patchMetadata,
                                                              AccessTokenScope accessTokenScope,
                                                              APICompletion<EmptyResult> completion) = 0;
};

} // namespace korvana::api
