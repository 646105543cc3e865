#include <KorvanaBusiness/BusinessConstants.h>

#include <array>
#include <initializer_list>
#include <string_view>

namespace korvana::business {

namespace {

template <class Fields>
std::string joinedFields(const Fields& fields, std::string_view prefix = {})
{
    std::string result;
    for (const auto field : fields) {
        if (!result.empty()) {
            result += ',';
        }
        result += prefix;
        result += field;
    }
    return result;
}

std::string joined(std::initializer_list<std::string_view> fields, std::string_view prefix = {})
{
    return joinedFields(fields, prefix);
}

constexpr std::array<std::string_view, 16> fileInfoFields = {
    "id",        "name",      "path", "mtime",    "size",  "writable", "readable", "rshare",
    "parent_id", "mime_type", "type", "nmembers", "chash", "nhash",    "mhash",    "mohash"};

std::string removingAll(std::string text, std::string_view part)
{
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
    return text;
}

} // namespace

const std::string& APIQuerys::zoneQuota()
{
    static const std::string text = joined({"zone.available", "zone.quota", "zone.used"});
    return text;
}

const std::string& APIQuerys::externalSharedFile()
{
    static const std::string text = joined({"download_code"});
    return text;
}

const std::string& APIQuerys::shareDirectories()
{
    static const std::string text =
        joined({"id", "path", "uri", "name", "pid", "readable", "writable", "size", "ttl", "file_type", "status",
                "maxcount", "remaining", "valid_until", "has_password", "last_modified", "count", "members.mtime"});
    return text;
}

const std::string& APIQuerys::shareFiles()
{
    static const std::string text =
        joined({"id", "path", "size", "pid", "status", "type", "uri", "name", "readable", "writable", "maxcount",
                "remaining", "count", "valid_until", "ttl", "has_password", "last_modified"});
    return text;
}

const std::string& APIQuerys::fileInfo()
{
    static const std::string text = joinedFields(fileInfoFields);
    return text;
}

const std::string& APIQuerys::directoryContents()
{
    static const std::string text = joinedFields(fileInfoFields, "members.");
    return text;
}

const std::string& APIQuerys::imageDetails()
{
    static const std::string text = joined({"image.width", "image.height", "image.exif"});
    return text;
}

const std::string& APIQuerys::itemIdentifier()
{
    static const std::string text = joined({"id"});
    return text;
}

const std::string& APIQuerys::directoryInfo()
{
    static const std::string text = joined({"id", "name", "path", "type", "rshare", "mtime", "size", "readable",
                                            "writable", "parent_id", "nmembers", "mhash", "nhash", "mohash", "chash"});
    return text;
}

const std::string& APIQuerys::directoryFullListing()
{
    static const std::string text = directoryInfo() + "," + directoryContents();
    return text;
}

const std::string& APIQuerys::search()
{
    static const std::string text = removingAll(directoryContents(), "members.");
    return text;
}

const std::string& APIQuerys::features()
{
    static const std::string text =
        joined({"nag", "sharelink_downloads", "sharelink_edit", "sharelink_enabled", "sharelink_password",
                "share_password", "sharelink_ttl", "share_ttl", "backup", "encryption"});
    return text;
}

const std::string& APIQuerys::userInfo()
{
    static const std::string text = joined({"alias", "descr", "account", "email", "home_id", "home", "is_admin",
                                            "is_owner", "idm_preferred", "idm_email", "idm_descr"});
    return text;
}

const std::string& APIQuerys::Sync::directoryInfo()
{
    static const std::string text =
        joined({"id", "name", "path", "type", "mtime", "size", "readable", "writable", "parent_id", "nmembers",
                "mhash", "nhash", "mohash", "chash", "teamfolder"});
    return text;
}

const std::string& APIQuerys::Sync::itemMetadata()
{
    return directoryInfo();
}

const std::string& APIQuerys::Sync::directoryContents()
{
    static const std::string text =
        joined({"nmembers", "members.id", "members.name", "members.path", "members.mtime", "members.size",
                "members.writable", "members.readable", "members.parent_id", "members.type", "members.nmembers",
                "members.chash", "members.nhash", "members.mhash", "members.mohash", "members.teamfolder"});
    return text;
}

std::optional<APIItemType> apiItemTypeFromText(std::string_view text) noexcept
{
    if (text == "file") {
        return APIItemType::file;
    }
    if (text == "dir") {
        return APIItemType::dir;
    }
    if (text == "symlink") {
        return APIItemType::symlink;
    }
    return std::nullopt;
}

bool BasicItemConstants::containsInvalidNameCharacter(std::string_view name) noexcept
{
    static constexpr std::string_view leftDoubleQuotationMark = "\xE2\x80\x9C";
    return name.find_first_of("\\/:*?<>|") != std::string_view::npos ||
           name.find(leftDoubleQuotationMark) != std::string_view::npos;
}

std::string_view uploadFlavorRawValue(UploadFlavor flavor) noexcept
{
    switch (flavor) {
    case UploadFlavor::automatic: return "0";
    case UploadFlavor::manual: return "1";
    case UploadFlavor::backup: return "2";
    case UploadFlavor::crypto: return "3";
    }
    return "1";
}

std::optional<UploadFlavor> uploadFlavorFromRawValue(std::string_view rawValue) noexcept
{
    for (const auto flavor : {UploadFlavor::automatic, UploadFlavor::manual, UploadFlavor::backup, UploadFlavor::crypto}) {
        if (uploadFlavorRawValue(flavor) == rawValue) {
            return flavor;
        }
    }
    return std::nullopt;
}

} // namespace korvana::business
