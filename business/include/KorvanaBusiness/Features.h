#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

/// Which branded client this is; decides a few defaults (the user's name,
/// sharing by mail).
enum class AppType { korvana, quessa, zql, kestoVara };

/// What connecting the account fetches. `fetchBackupSettings` takes effect
/// only together with `fetchFeatures`.
struct ConnectAPIOptions {
    bool fetchFeatures = false;
    bool fetchBackupSettings = false;

    static constexpr ConnectAPIOptions none() { return {false, false}; }
    static constexpr ConnectAPIOptions all() { return {true, true}; }
    /// The option set's raw value: 1 for the features, 2 for the backup settings.
    constexpr std::int64_t rawValue() const { return (fetchFeatures ? 1 : 0) | (fetchBackupSettings ? 2 : 0); }
    static constexpr ConnectAPIOptions fromRawValue(std::int64_t raw) { return {(raw & 1) != 0, (raw & 2) != 0}; }
    friend constexpr bool operator==(ConnectAPIOptions, ConnectAPIOptions) = default;
};

/// What the server says the signed-in account may do.
struct Features {
    struct Sharing {
        struct SharingEnabledSet {
            bool file = false;
            bool directory = false;
            /// Not from the server: true exactly for the `quessa` client.
            bool viaMail = false;
        };
        struct Flags {
            bool file = false;
            bool directory = false;
        };
        struct TimeToLive {
            double file = -1.0;
            double directory = -1.0;
        };

        SharingEnabledSet enabled;
        std::int64_t maxDownloads = -1;
        Flags editable;
        Flags passwordProtected;
        TimeToLive ttl;
        bool isPremium = false;

        /// From the features answer: a key that is missing or of another type
        /// gives its default. The time-to-live pair is read crosswise: its
        /// file value from "share_ttl", its directory value from "sharelink_ttl".
        static Sharing fromAPI(const nlohmann::json* answer, AppType appType);
    };

    struct Backup {
        bool enabled = false;
        std::optional<std::string> rootDirectoryPath;
    };

    struct Encryption {
        bool enabled = false;
    };

    std::optional<Sharing> sharing;
    std::optional<Backup> backup;
    std::optional<Encryption> encryption;
};

/// Fetches the account's features through the API facade.
struct KvFeatureManager {
    KvFeatureManager() = delete;

    using Completion = std::function<void(BusinessResult<Features>)>;

    /// Asks for the features; when the answer offers backup and the options
    /// ask for the backup settings, gets the backup token (its failure only
    /// leaves the backup out) and then the backup root folder (its failure
    /// fails the fetch). Answers on "BusinessProcessing"; an empty completion
    /// makes every outcome silent.
    static void fetchFeatures(ConnectAPIOptions options, std::shared_ptr<APIFacade> apiFacade, AppType appType,
                              Completion completion);
};

} // namespace korvana::business
