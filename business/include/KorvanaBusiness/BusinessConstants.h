#pragma once

#include <string>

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

/// Limits of listings and counts.
struct KvFacadeConstants {
    static constexpr int unlimitedValue = -1;
    static constexpr int invalidValue = -1;
    static constexpr int directoryListingItemLimit = 10000;
    static constexpr int defaultDirectoryFetchLimit = 5000;
};

} // namespace korvana::business
