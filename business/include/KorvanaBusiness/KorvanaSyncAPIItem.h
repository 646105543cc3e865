#pragma once

// The sync engine's remote items, built from the service's item dictionaries:
// `KorvanaSyncAPIItem` for answers of single-item operations (create, upload,
// rename, move, truncate, copy) and `KorvanaSyncAPIItemWithHash` for
// directory information, item metadata and listings, which carry the name,
// content and meta hashes.

#include <KorvanaSync/remote/SyncAPIError.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaAPI/JSON.h>
#include <KorvanaCommon/Result.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

class CryptoHelper;

/// The fields every remote item has, as read from one dictionary.
struct SyncAPIItemFields {
    std::string remoteIdentifier;
    std::optional<std::string> parentRemoteIdentifier;
    std::string name;
    sync::ItemType type = sync::ItemType::unknown;
    std::string path;
    std::optional<std::int64_t> size;
    common::Date modificationTime{};
    bool writable = false;
    bool readable = false;
    bool teamfolder = false;

    /// Reads an item dictionary: "id" (not empty), "name", "path", "type" as text and
    /// "writable", "readable" as Booleans are required ("type" one of "file",
    /// "dir", "symlink"), else `deserialization` ("Missing requirements").
    /// Name and path are percent-decoded once (as sent when that fails); a
    /// leading "root" component leaves the path. A decoded name that is empty,
    /// "." or "..", longer than a file name can be (NAME_MAX bytes), or holds
    /// "/" or NUL, or a path with a "." or ".." component or NUL, is
    /// `deserialization` too: such an item cannot be placed below the sync
    /// root. A "size" that is not a whole number from 0 up to the largest
    /// 64-bit signed value is no size. The encrypted root directory is neither
    /// readable nor writable, whatever the server says.
    static common::Result<SyncAPIItemFields, sync::SyncAPIError> fromAPI(const api::JSONObject& dictionary,
                                                                         const CryptoHelper& cryptoHelper);

    /// The encrypted root directory is neither readable nor writable,
    /// whatever the server says: the last step of `fromAPI`, for fields read
    /// and checked straight from an answer's text.
    void applyRootDirectoryRule(const CryptoHelper& cryptoHelper);
};

/// The fields of an item with the server's hashes, as read from one dictionary.
struct SyncAPIItemWithHashFields {
    SyncAPIItemFields fields;
    std::string nameHash;
    std::string topLevelContentHash;
    std::string metaHash;
    std::optional<std::string> metaOnlyHash;
};

class KorvanaSyncAPIItem final : public sync::SyncAPIItem {
public:
    explicit KorvanaSyncAPIItem(SyncAPIItemFields fields) : fields_(std::move(fields)) {}

    /// The item of an answer dictionary, or `deserialization` (see `SyncAPIItemFields::fromAPI`).
    static common::Result<std::shared_ptr<const KorvanaSyncAPIItem>, sync::SyncAPIError>
    fromAPI(const api::JSONObject& dictionary, const CryptoHelper& cryptoHelper);
    /// The item of fields read and checked as `fromAPI` checks a dictionary's,
    /// with the root directory rule applied here.
    static std::shared_ptr<const KorvanaSyncAPIItem> fromFields(SyncAPIItemFields fields,
                                                                const CryptoHelper& cryptoHelper);

    const std::string& remoteIdentifier() const override { return fields_.remoteIdentifier; }
    const std::optional<std::string>& parentRemoteIdentifier() const override { return fields_.parentRemoteIdentifier; }
    const std::string& name() const override { return fields_.name; }
    sync::ItemType type() const override { return fields_.type; }
    const std::string& path() const override { return fields_.path; }
    std::optional<std::int64_t> size() const override { return fields_.size; }
    common::Date modificationTime() const override { return fields_.modificationTime; }
    bool writable() const override { return fields_.writable; }
    bool readable() const override { return fields_.readable; }
    bool teamfolder() const override { return fields_.teamfolder; }

private:
    SyncAPIItemFields fields_;
};

class KorvanaSyncAPIItemWithHash final : public sync::SyncAPIItemWithHash {
public:
    KorvanaSyncAPIItemWithHash(SyncAPIItemFields fields, std::string nameHash, std::string topLevelContentHash,
                               std::string metaHash, std::optional<std::string> metaOnlyHash);

    /// "nhash", "chash" and "mhash" must be text (checked first; else
    /// `deserialization`, "Cannot find all required hashes"), "mohash" is
    /// optional text; then the fields as `KorvanaSyncAPIItem` reads them.
    static common::Result<std::shared_ptr<const KorvanaSyncAPIItemWithHash>, sync::SyncAPIError>
    fromAPI(const api::JSONObject& dictionary, const CryptoHelper& cryptoHelper);
    /// The item of fields read and checked as `fromAPI` checks a dictionary's,
    /// with the root directory rule applied here.
    static std::shared_ptr<const KorvanaSyncAPIItemWithHash> fromFields(SyncAPIItemWithHashFields fields,
                                                                        const CryptoHelper& cryptoHelper);

    /// The stand-in for a listed member of `parentRemoteIdentifier` that
    /// `fromAPI` refuses, so that the engine records it as an item it does
    /// not synchronise rather than missing: the member's "id" (required: text,
    /// not empty, without NUL), its decoded name when a file could have it
    /// (else empty), its hashes as far as they are text (else empty); of
    /// unknown type, neither readable nor writable, no size, dated 1970, and
    /// at the path "../<id>", which no path below the sync root matches.
    /// Null without a usable identifier.
    static std::shared_ptr<const KorvanaSyncAPIItemWithHash> unsupported(const api::JSONObject& dictionary,
                                                                         const std::string& parentRemoteIdentifier);

    const std::string& remoteIdentifier() const override { return fields_.remoteIdentifier; }
    const std::optional<std::string>& parentRemoteIdentifier() const override { return fields_.parentRemoteIdentifier; }
    const std::string& name() const override { return fields_.name; }
    sync::ItemType type() const override { return fields_.type; }
    const std::string& path() const override { return fields_.path; }
    std::optional<std::int64_t> size() const override { return fields_.size; }
    common::Date modificationTime() const override { return fields_.modificationTime; }
    bool writable() const override { return fields_.writable; }
    bool readable() const override { return fields_.readable; }
    bool teamfolder() const override { return fields_.teamfolder; }
    const std::string& nameHash() const override { return nameHash_; }
    const std::string& topLevelContentHash() const override { return topLevelContentHash_; }
    const std::string& metaHash() const override { return metaHash_; }
    const std::optional<std::string>& metaOnlyHash() const override { return metaOnlyHash_; }
    std::string description() const override;

private:
    SyncAPIItemFields fields_;
    std::string nameHash_;
    std::string topLevelContentHash_;
    std::string metaHash_;
    std::optional<std::string> metaOnlyHash_;
};

} // namespace korvana::business
