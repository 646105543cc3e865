#pragma once

#include "Accounts.h"
#include "Storage.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvana::emulator {

// A share of an item: a share link (a file or a directory reached by its
// link) or a share element (a directory shared for writing back).
struct Share {
    std::string id;
    std::string key; // the random part of the link address
    std::string owner;
    std::string itemId;
    bool link = true;
    std::optional<std::string> password;
    std::optional<std::int64_t> ttl;        // seconds, as given
    std::optional<std::int64_t> validUntil; // seconds since 1970
    std::optional<std::int64_t> maxcount;   // downloads allowed
    std::int64_t count = 0;                 // downloads done
    bool writable = false;
    std::int64_t lastModified = 0;
};

// A share of another user that this user opened with a share token.
struct ExternalShare {
    std::string shareId;
    std::string label;
    std::string type; // "sharelink" or "sharedir"
    std::int64_t created = 0; // when the account opened it, seconds since 1970
};

struct Invitation {
    std::string shareId;
    std::string recipient;
    std::string message;
};

// Everything the REST routes work on. Not thread-safe; `ApiHandler` holds
// one lock around every call.
struct ServiceState {
    ServiceState(std::filesystem::path blobFolder, std::optional<std::filesystem::path> indexFile)
        : storage(std::move(blobFolder), std::move(indexFile)) {}

    Accounts accounts;
    Storage storage;
    std::map<std::string, Share> shares;
    std::map<std::string, std::map<std::string, ExternalShare>> externalShares; // user -> share id -> record
    std::vector<Invitation> invitations;
    std::map<std::string, std::string> publicLinks; // code -> file id
    std::map<std::string, std::uint64_t> quotas;    // user -> bytes
    // file id -> the "image" part its metadata carries: "width", "height" and
    // an "exif" object (keys such as "Orientation", "DateTimeOriginal").
    std::map<std::string, nlohmann::json> imageParts;
    nlohmann::json features = nlohmann::json::object();
    nlohmann::json application = nlohmann::json::object();
    std::map<std::string, nlohmann::json> userInfo; // user -> merge patch of "user/me"
    // "https://127.0.0.1:<port>": the origin of addresses the service hands out.
    std::string origin;
    std::uint64_t shareCounter = 0;
    // "dir" answers "nmembers" as the count of every member, not only of the
    // kinds "members" asks for.
    bool countEveryMember = false;
};

} // namespace korvana::emulator
