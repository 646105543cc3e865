#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// The automatic upload as the debug hooks see it.
class AutoUploadFacade {
public:
    virtual ~AutoUploadFacade() = default;
};

/// The automatic upload's inner view: it can simulate failing downloads of
/// cloud-only originals.
class InternalAutoUploadFacade : public AutoUploadFacade {
public:
    virtual bool simulatesCloudDownloadFailure() const = 0;
    virtual void setSimulatesCloudDownloadFailure(bool simulate) = 0;
};

/// Debugging hooks the business facade offers the application. The token
/// hooks exist in debug builds only: they hand out and overwrite the raw
/// tokens, which nothing may log or show.
class DebugManager {
public:
    /// The API facade the hooks use, read anew at every call.
    using APIFacadeSource = std::function<std::shared_ptr<APIFacade>()>;

#ifndef NDEBUG
    class Tokens {
    public:
        explicit Tokens(APIFacadeSource apiFacade);

        std::optional<std::string> accessToken() const;
        void setAccessToken(std::optional<std::string> token);
        std::optional<std::string> refreshToken() const;
        void setRefreshToken(std::optional<std::string> token);
        /// Answers on the main queue.
        void revokeAuthentication(DoneCompletion completion);
        void deleteAllTokens();
        /// Answers on "BusinessProcessing".
        void refreshAuthentication(FlagCompletion completion);

    private:
        APIFacadeSource apiFacade_;
    };
#endif

    class AutoUpload {
    public:
        explicit AutoUpload(std::shared_ptr<InternalAutoUploadFacade> autoUploadManager);

        /// False without an automatic upload of the inner kind; a value set
        /// then is dropped.
        bool simulateICloudDownloadFailure() const;
        void setSimulateICloudDownloadFailure(bool simulate);

    private:
        std::shared_ptr<InternalAutoUploadFacade> autoUploadManager_;
    };

    /// `autoUpload`: the upload manager's automatic upload when it was built;
    /// one attached later does not reach the hooks.
    DebugManager(APIFacadeSource apiFacade, std::shared_ptr<AutoUploadFacade> autoUpload);

    AutoUpload& autoUpload() noexcept { return autoUpload_; }
#ifndef NDEBUG
    Tokens& tokens() noexcept { return tokens_; }
#endif

private:
    AutoUpload autoUpload_;
#ifndef NDEBUG
    Tokens tokens_;
#endif
};

} // namespace korvana::business
