#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvana::sync {

/// The problems the engine reports to the user. The application supplies
/// every text; the engine attaches none.
class SyncError {
public:
    using URL = std::filesystem::path;

    enum class Kind {
        itemIsReadonlyOnRemote,
        itemIsReadonlyOnLocalFS,
        itemIsInReadonlyDirectory,
        insufficientRemoteStorage,
        insufficientLocalStorage,
        rootDirectoryNotFound,
        setupFailure,
        tooManyRepeatedUploads,
    };

    /// A case without URL (or `insufficientLocalStorage` without one).
    SyncError(Kind kind, std::optional<URL> url = std::nullopt) // NOLINT(google-explicit-constructor)
        : kind_(kind)
        , url_(kind == Kind::insufficientLocalStorage || kind == Kind::tooManyRepeatedUploads ? std::move(url)
                                                                                              : std::nullopt)
    {
    }

    /// The user-facing error of a resolver error, or none for errors that stay
    /// internal: the root not found → `rootDirectoryNotFound`, no local space,
    /// read-only remote or local item, too many uploads, and a remote
    /// `insufficientStorage` → `insufficientRemoteStorage`.
    static std::optional<SyncError> from(const SyncResolverError& error, const URL& rootDirectoryURL);

    Kind kind() const noexcept { return kind_; }
    const std::optional<URL>& url() const noexcept { return url_; }
    /// True for `rootDirectoryNotFound` and `setupFailure`.
    bool shouldInterruptSync() const noexcept
    {
        return kind_ == Kind::rootDirectoryNotFound || kind_ == Kind::setupFailure;
    }

    friend bool operator==(const SyncError&, const SyncError&) = default;

private:
    Kind kind_;
    std::optional<URL> url_;
};

std::string_view toString(SyncError::Kind kind) noexcept;

} // namespace korvana::sync

template <>
struct std::hash<korvana::sync::SyncError> {
    std::size_t operator()(const korvana::sync::SyncError& error) const noexcept
    {
        const std::size_t kind = std::hash<int>{}(static_cast<int>(error.kind()));
        return error.url() ? kind ^ (std::filesystem::hash_value(*error.url()) << 1U) : kind;
    }
};
