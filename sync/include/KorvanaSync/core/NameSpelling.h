#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace korvana::sync::file_manager {

using URL = std::filesystem::path;

/// How a file system matches the name a path spells against the names its
/// directories store.
enum class NameFolding {
    /// Byte for byte: a successful lookup found exactly the spelled name.
    exact,
    /// Byte for byte, except in directories marked case-insensitive
    /// (casefolding, which also folds Unicode normalisation).
    perDirectory,
    /// Letter case (and possibly normalisation) is ignored everywhere.
    folding,
};

/// The folding of a file system by its `statfs` type. `kernelCanCasefold`
/// tells whether the running kernel can mark directories of that type
/// case-insensitive. Types not known to compare exactly count as folding:
/// answering from a directory listing is slower but never wrong.
NameFolding nameFoldingOfFileSystemType(long type, bool kernelCanCasefold) noexcept;

/// What one pass over many items learns about directories whose names must be
/// checked by listing: whether a directory folds names and, for those that do,
/// the names it stores. Only directories on file systems that may fold names
/// are ever looked at. Safe from several threads.
class NameSpellingCache {
public:
    NameSpellingCache();
    ~NameSpellingCache();
    NameSpellingCache(const NameSpellingCache&) = delete;
    NameSpellingCache& operator=(const NameSpellingCache&) = delete;

    struct State;

private:
    friend bool isStoredUnderAnotherSpelling(const URL& url, dev_t device);
    std::unique_ptr<State> state_;
};

/// While it lives, the name checks made on its thread use `cache`; a scope
/// opened inside another keeps the outer cache.
class NameSpellingScope {
public:
    explicit NameSpellingScope(NameSpellingCache& cache) noexcept;
    ~NameSpellingScope();
    NameSpellingScope(const NameSpellingScope&) = delete;
    NameSpellingScope& operator=(const NameSpellingScope&) = delete;

private:
    NameSpellingCache* previous_;
};

/// True when an object exists at `url` (`status` is its `lstat`) but its
/// directory stores it under another spelling of the name (letter case or
/// Unicode normalisation, on a file system that ignores them).
///
/// On a file system that compares names exactly, which is decided once per
/// device and kept for a few seconds, the answer costs nothing beyond the
/// `lstat` already made. In a case-insensitive directory the parent is listed:
/// once per directory while a `NameSpellingScope` is open on the thread, once
/// per call otherwise (a name missing from a kept listing lists again, so that
/// items created meanwhile are found).
bool isStoredUnderAnotherSpelling(const URL& url, const struct stat& status);
/// The same, for an object on `device`.
bool isStoredUnderAnotherSpelling(const URL& url, dev_t device);

} // namespace korvana::sync::file_manager
