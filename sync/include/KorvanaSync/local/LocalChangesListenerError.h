#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace korvana::sync {

/// The error of the local-changes listener, the local item and the local
/// identifier.
class LocalChangesListenerError {
public:
    enum class Kind {
        noFileSystemIdentifier,
        cannotCreateLocalItem,
        cannotCreateRootItem,
        cannotUpdateLocalItem,
        itemOutsideOfRootDirectory,
        unexpectedSituation,
        unknown,
    };

    static LocalChangesListenerError noFileSystemIdentifier(std::filesystem::path url)
    {
        return {Kind::noFileSystemIdentifier, std::move(url)};
    }
    static LocalChangesListenerError cannotCreateLocalItem(std::filesystem::path url)
    {
        return {Kind::cannotCreateLocalItem, std::move(url)};
    }
    static LocalChangesListenerError cannotCreateRootItem(std::filesystem::path url)
    {
        return {Kind::cannotCreateRootItem, std::move(url)};
    }
    static LocalChangesListenerError cannotUpdateLocalItem(std::filesystem::path url)
    {
        return {Kind::cannotUpdateLocalItem, std::move(url)};
    }
    static LocalChangesListenerError itemOutsideOfRootDirectory(std::filesystem::path url,
                                                                std::filesystem::path rootDirectoryURL)
    {
        LocalChangesListenerError error{Kind::itemOutsideOfRootDirectory, std::move(url)};
        error.rootDirectoryURL_ = std::move(rootDirectoryURL);
        return error;
    }
    static LocalChangesListenerError unexpectedSituation(std::string message)
    {
        return {Kind::unexpectedSituation, std::move(message)};
    }
    static LocalChangesListenerError unknown() { return {Kind::unknown, std::monostate{}}; }

    Kind kind() const noexcept { return kind_; }
    /// The URL of the cases that carry one (the item's URL for
    /// `itemOutsideOfRootDirectory`); empty otherwise.
    std::filesystem::path url() const;
    /// The sync root of `itemOutsideOfRootDirectory`; empty otherwise.
    const std::filesystem::path& rootDirectoryURL() const noexcept { return rootDirectoryURL_; }
    /// The text of `unexpectedSituation`; empty otherwise.
    std::string message() const;

    /// Same case (codes 1 to 6, `itemOutsideOfRootDirectory` being 6 and
    /// `unexpectedSituation` 5), whatever the carried values.
    bool isSameError(const LocalChangesListenerError& other) const noexcept
    {
        return errorCode() == other.errorCode();
    }

    std::string description() const;

private:
    LocalChangesListenerError(Kind kind, std::variant<std::monostate, std::filesystem::path, std::string> payload)
        : kind_(kind)
        , payload_(std::move(payload))
    {
    }

    int errorCode() const noexcept;

    Kind kind_;
    std::variant<std::monostate, std::filesystem::path, std::string> payload_;
    std::filesystem::path rootDirectoryURL_;
};

} // namespace korvana::sync
