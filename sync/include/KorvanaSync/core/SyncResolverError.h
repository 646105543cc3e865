#pragma once

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/hashes/HashError.h>
#include <KorvanaSync/local/LocalChangesListenerError.h>
#include <KorvanaSync/remote/RemoteChangesListenerError.h>
#include <KorvanaSync/remote/SyncAPIError.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::sync {

/// Every failure inside the sync engine. Foreign errors (remote calls, the
/// database, the file system) are wrapped into it where they enter the engine.
class SyncResolverError {
public:
    using URL = std::filesystem::path;

    enum class Kind {
        databaseError,
        apiNotReady,
        unfulfilledRequirement,
        unexpectedSituation,
        notFoundOnFileSystem,
        remoteItemIsReadOnly,
        localItemIsReadOnly,
        ignoredItem,
        badHash,
        localChanges,
        remoteChanges,
        insufficientLocalStorage,
        apiError,
        anotherItemWithSameNameOnFileSystem,
        tooManyRepeatedUploads,
        unknown,
        canceled,
        offline,
        alreadyRunning,
        notFoundOnAPI,
        notFoundInDB,
    };

    static SyncResolverError databaseError(std::optional<std::string> message = std::nullopt)
    {
        return {Kind::databaseError, std::move(message)};
    }
    static SyncResolverError apiNotReady(std::string message) { return {Kind::apiNotReady, std::move(message)}; }
    static SyncResolverError unfulfilledRequirement(std::optional<std::string> message = std::nullopt)
    {
        return {Kind::unfulfilledRequirement, std::move(message)};
    }
    static SyncResolverError unexpectedSituation(std::string message)
    {
        return {Kind::unexpectedSituation, std::move(message)};
    }
    static SyncResolverError notFoundOnFileSystem(std::optional<URL> url = std::nullopt)
    {
        return {Kind::notFoundOnFileSystem, std::move(url)};
    }
    static SyncResolverError remoteItemIsReadOnly(std::optional<URL> url = std::nullopt)
    {
        return {Kind::remoteItemIsReadOnly, std::move(url)};
    }
    static SyncResolverError localItemIsReadOnly(std::optional<URL> url = std::nullopt)
    {
        return {Kind::localItemIsReadOnly, std::move(url)};
    }
    static SyncResolverError ignoredItem(std::optional<URL> url = std::nullopt)
    {
        return {Kind::ignoredItem, std::move(url)};
    }
    static SyncResolverError badHash(HashError error) { return {Kind::badHash, std::move(error)}; }
    static SyncResolverError localChanges(LocalChangesListenerError error)
    {
        return {Kind::localChanges, std::move(error)};
    }
    static SyncResolverError remoteChanges(RemoteChangesListenerError error)
    {
        return {Kind::remoteChanges, std::move(error)};
    }
    static SyncResolverError insufficientLocalStorage(std::optional<URL> url = std::nullopt)
    {
        return {Kind::insufficientLocalStorage, std::move(url)};
    }
    static SyncResolverError apiError(SyncAPIError error) { return {Kind::apiError, std::move(error)}; }
    static SyncResolverError anotherItemWithSameNameOnFileSystem(std::optional<URL> url = std::nullopt)
    {
        return {Kind::anotherItemWithSameNameOnFileSystem, std::move(url)};
    }
    static SyncResolverError tooManyRepeatedUploads(URL url) { return {Kind::tooManyRepeatedUploads, std::move(url)}; }
    static SyncResolverError unknown() { return {Kind::unknown, std::monostate{}}; }
    static SyncResolverError canceled() { return {Kind::canceled, std::monostate{}}; }
    static SyncResolverError offline() { return {Kind::offline, std::monostate{}}; }
    static SyncResolverError alreadyRunning() { return {Kind::alreadyRunning, std::monostate{}}; }
    static SyncResolverError notFoundOnAPI() { return {Kind::notFoundOnAPI, std::monostate{}}; }
    static SyncResolverError notFoundInDB() { return {Kind::notFoundInDB, std::monostate{}}; }

    /// The wrapping of a remote-call error: `unknown` (its text dropped),
    /// `unfulfilledRequirement` (same text), `offline`, `canceled`,
    /// `notFound` → `notFoundOnAPI`; every other case → `apiError` holding it.
    static SyncResolverError from(const SyncAPIError& error);
    /// The wrapping of a file-system error by its system error: no permission
    /// or a read-only file system → `localItemIsReadOnly`, no space →
    /// `insufficientLocalStorage`, no such file → `notFoundOnFileSystem`, each
    /// with the error's path; a path refused for leaving the sync root →
    /// `unexpectedSituation` with the refusal's text; anything else logs
    /// "Found an unhandled CocoaError case: <error>" at info on "Error
    /// conversion" → `unknown`.
    static SyncResolverError from(const FileSystemError& error);
    /// Any other error logs "Found unhandled error case <what>" at info on
    /// "Error conversion" → `unknown`.
    static SyncResolverError fromUnhandled(const std::exception& error);

    Kind kind() const noexcept { return kind_; }

    /// The text of `apiNotReady` and `unexpectedSituation`, and of
    /// `databaseError` and `unfulfilledRequirement` when they carry one.
    std::optional<std::string> text() const;
    /// The URL of the URL cases, when they carry one.
    std::optional<URL> url() const;
    const HashError* hashError() const noexcept { return std::get_if<HashError>(&payload_); }
    const LocalChangesListenerError* localChangesError() const noexcept
    {
        return std::get_if<LocalChangesListenerError>(&payload_);
    }
    const RemoteChangesListenerError* remoteChangesError() const noexcept
    {
        return std::get_if<RemoteChangesListenerError>(&payload_);
    }
    const SyncAPIError* apiErrorValue() const noexcept { return std::get_if<SyncAPIError>(&payload_); }

    /// Whether a create, move, rename or delete request that ended with this
    /// error leaves the registry of requests in flight at once. False for
    /// `unknown`, `offline` and `apiError` carrying `unknown`, `offline`,
    /// `timeout` or `server`: the outcome on the server is uncertain, so the
    /// entry waits until the server's notifications have gone quiet.
    bool shouldCleanupOngoingRequest() const noexcept;

    /// The service refused the request (`apiError(forbidden)`).
    bool isForbidden() const noexcept
    {
        const auto* api = apiErrorValue();
        return kind_ == Kind::apiError && api != nullptr && api->kind() == SyncAPIError::Kind::forbidden;
    }

    /// The same kind of error: the same case, with `apiError`, `badHash`,
    /// `localChanges` and `remoteChanges` compared by their inner error's
    /// case. Texts and URLs are never compared.
    bool isSameError(const SyncResolverError& other) const noexcept;

    /// The case name with its value: "unexpectedSituation(text)",
    /// "apiError(forbidden)", "notFoundOnFileSystem(/path)", "offline".
    std::string description() const;

private:
    using Payload = std::variant<std::monostate, std::optional<std::string>, std::string, std::optional<URL>, URL,
                                 HashError, LocalChangesListenerError, RemoteChangesListenerError, SyncAPIError>;

    SyncResolverError(Kind kind, Payload payload)
        : kind_(kind)
        , payload_(std::move(payload))
    {
    }

    int code() const noexcept;

    Kind kind_;
    Payload payload_;
};

/// The case name of a kind ("notFoundOnFileSystem").
std::string_view toString(SyncResolverError::Kind kind) noexcept;

} // namespace korvana::sync
