/*
 * Keeps the item counts and sizes of a planned backup and carries them through a small JSON file.
 * Writing encodes the two values and replaces the file atomically; reading checks the file's type
 * and size before its content is loaded and decoded. A reader gets either a complete preview or
 * none, and is not told which check failed except through the log.
 */
#include <KorvanaBusiness/BackupPreview.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/PrivateFile.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace korvana::business {
namespace {

/// A preview file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t maximumPreviewFileSize = 64 * 1024;

} // namespace

// The initialisers read the member, as the parameter has already been moved from; backupObject_
// must therefore be declared before the two values. A null object gives default values.
KorvanaBackupPreview::KorvanaBackupPreview(std::shared_ptr<const backup::BackupObject> backupObject)
    : backupObject_(std::move(backupObject))
    , numberOfItemsToBackUp_(backupObject_ ? backupObject_->numberOfItemsToBackUp() : backup::ContentInfo{})
    , sizeToBackUp_(backupObject_ ? backupObject_->sizeToBackUp() : backup::ContentInfo{})
{
}

// Used by decoding: the values are known but there is no backup object behind them.
KorvanaBackupPreview::KorvanaBackupPreview(backup::ContentInfo numberOfItemsToBackUp,
                                           backup::ContentInfo sizeToBackUp)
    : numberOfItemsToBackUp_(numberOfItemsToBackUp)
    , sizeToBackUp_(sizeToBackUp)
{
}

std::string KorvanaBackupPreview::encoded() const
{
    // The ordered type keeps the keys in insertion order, so equal previews give equal text.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["itemNumber"] = numberOfItemsToBackUp_;
    json["size"] = sizeToBackUp_;
    return json.dump();
}

std::optional<KorvanaBackupPreview> KorvanaBackupPreview::decode(std::string_view text)
{
    const auto json = platform::parseBoundedJSON(text);
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    // at() throws on a missing key and get() on a wrong type; both end as an absent preview.
    try {
        return KorvanaBackupPreview(json->at("itemNumber").get<backup::ContentInfo>(),
                                    json->at("size").get<backup::ContentInfo>());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::error_code KorvanaBackupPreview::write(const std::filesystem::path& path) const
{
    return writePrivateFileAtomically(path, encoded());
}

std::optional<KorvanaBackupPreview> KorvanaBackupPreview::read(const std::filesystem::path& path)
{
    auto& log = BusinessLog::channel(BusinessLogChannel::backup);
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link fails the regular-file test below
    // even when its target is a regular file.
    const auto status = std::filesystem::symlink_status(path, error);
    // A missing file is an ordinary case and is not logged.
    if (error || status.type() == std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        log.error("the backup preview file is not a regular file: " + path.string());
        return std::nullopt;
    }
    // Checked before reading to bound the memory used: 65536 bytes are still accepted, 65537 are
    // not.
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > maximumPreviewFileSize) {
        log.error("the backup preview file cannot be read or is too large: " + path.string());
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed but not at its end, and is caught
    // here.
    if (!in.good() && !in.eof()) {
        log.error("the backup preview file cannot be read: " + path.string());
        return std::nullopt;
    }
    auto preview = decode(text);
    // The corrupt file stays in place, and the caller sees the same result as for a missing one.
    if (!preview) {
        log.error("the backup preview file is corrupt and is ignored: " + path.string());
    }
    return preview;
}

} // namespace korvana::business
