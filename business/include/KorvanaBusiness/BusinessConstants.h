#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::business {

/// The comma-joined field lists the business layer asks the server for, each
/// computed once on first use.
struct APIQuerys {
    APIQuerys() = delete;

    static const std::string& zoneQuota();
    static const std::string& externalSharedFile();
    static const std::string& shareDirectories();
    static const std::string& shareFiles();
    static const std::string& fileInfo();
    /// Every field of `fileInfo` with the prefix "members.".
    static const std::string& directoryContents();
    static const std::string& imageDetails();
    static const std::string& itemIdentifier();
    static const std::string& directoryInfo();
    /// `directoryInfo`, a comma, then `directoryContents`.
    static const std::string& directoryFullListing();
    /// `directoryContents` without the "members." prefixes (the same text as `fileInfo`).
    static const std::string& search();
    static const std::string& features();
    static const std::string& userInfo();

    /// The lists of the sync engine's requests.
    struct Sync {
        Sync() = delete;
        static const std::string& directoryInfo();
        static const std::string& itemMetadata();
        static const std::string& directoryContents();
    };
};

/// The delay after which the item cache's clean-up of outdated entries runs.
inline constexpr std::chrono::duration<double> cacheLifeTimeCheckInterval{3600.0};

/// Limits of listings and counts.
struct KvFacadeConstants {
    static constexpr int unlimitedValue = -1;
    static constexpr int invalidValue = -1;
    static constexpr int directoryListingItemLimit = 10000;
    static constexpr int defaultDirectoryFetchLimit = 5000;
};

/// The server's item kinds: "file", "dir", "symlink"; none for any other text.
enum class APIItemType { file, dir, symlink };
std::optional<APIItemType> apiItemTypeFromText(std::string_view text) noexcept;

/// Item names are compared under this locale when sorted by name,
/// whatever the user's own locale.
inline constexpr std::string_view sortingDefaultLocale = "de_DE";

/// The characters an item name must not contain: backslash, "/", ":", "*",
/// "?", the left double quotation mark (U+201C), "<", ">" and "|". The plain
/// quotation mark is allowed.
struct BasicItemConstants {
    BasicItemConstants() = delete;
    /// True when `name` (UTF-8) contains one of the characters.
    static bool containsInvalidNameCharacter(std::string_view name) noexcept;
};

/// How an upload came about, as its one-character flavor text.
enum class UploadFlavor { automatic, manual, backup, crypto };
/// The key the flavor is sent under.
inline constexpr std::string_view uploadFlavorKey = "bfwUploadFlavor";
std::string_view uploadFlavorRawValue(UploadFlavor flavor) noexcept;
/// None for any text but "0" ... "3".
std::optional<UploadFlavor> uploadFlavorFromRawValue(std::string_view rawValue) noexcept;

} // namespace korvana::business
