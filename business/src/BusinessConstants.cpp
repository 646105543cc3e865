/*
 * Builds the comma-separated field lists that tell the server which attributes to return. Each
 * text is put together on the first call, kept in a function-local static, whose initialisation is
 * thread-safe, and returned by reference from then on. Some lists are derived from others, so a
 * change to the shared file fields also reaches the directory contents, the full listing and the
 * search.
 */
#include <KorvanaBusiness/BusinessConstants.h>

#include <array>
#include <initializer_list>
#include <string_view>

namespace korvana::business {

namespace {

// The prefix goes before each field and not just the first: "id" and "name" with "members." give
// "members.id,members.name".
template <class Fields>
std::string joinedFields(const Fields& fields, std::string_view prefix = {})
{
    std::string result;
    for (const auto field : fields) {
        // An empty result marks the first field, so no comma leads or trails. This relies on the
        // first field or the prefix not being empty.
        if (!result.empty()) {
            result += ',';
        }
        result += prefix;
        result += field;
    }
    return result;
}

// A braced list cannot be deduced as the template's Fields type, so this overload names the type
// for the callers that write their fields in braces.
std::string joined(std::initializer_list<std::string_view> fields, std::string_view prefix = {})
{
    return joinedFields(fields, prefix);
}

// The array size is written out, so it has to be raised when a field is added.
constexpr std::array<std::string_view, 16> fileInfoFields = {
    "id",        "name",      "path", "mtime",    "size",  "writable", "readable", "rshare",
    "parent_id", "mime_type", "type", "nmembers", "chash", "nhash",    "mhash",    "mohash"};

// The part must not be empty: it would be found at the same place again and again, and the loop
// would not end.
std::string removingAll(std::string text, std::string_view part)
{
    // The search resumes where the part was cut out, as the rest has moved up to there.
    // "members.id,members.name" is cut at 0 and then at 3, leaving "id,name".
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
    // Differs from the directory list in asking for "type" where that one asks for "file_type",
    // and in leaving out "members.mtime".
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
    // The same fields as for a single file, asked of the directory's members.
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
    // Written out separately from the file fields: it lacks "mime_type", so a field added there
    // does not appear here.
    static const std::string text = joined({"id", "name", "path", "type", "rshare", "mtime", "size", "readable",
                                            "writable", "parent_id", "nmembers", "mhash", "nhash", "mohash", "chash"});
    return text;
}

const std::string& APIQuerys::directoryFullListing()
{
    // Asks for the directory's own attributes and those of its members in one request.
    static const std::string text = directoryInfo() + "," + directoryContents();
    return text;
}

const std::string& APIQuerys::search()
{
    // Ends up equal to fileInfo(), because cutting the prefix undoes what directoryContents()
    // added.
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
    // Compared with the list outside Sync, this one adds "teamfolder" and leaves out "rshare".
    static const std::string text =
        joined({"id", "name", "path", "type", "mtime", "size", "readable", "writable", "parent_id", "nmembers",
                "mhash", "nhash", "mohash", "chash", "teamfolder"});
    return text;
}

const std::string& APIQuerys::Sync::itemMetadata()
{
    // Inside Sync the name means Sync's own directoryInfo(), not the outer one.
    return directoryInfo();
}

const std::string& APIQuerys::Sync::directoryContents()
{
    // The leading "nmembers" has no prefix and is the directory's own count; "members.nmembers" is
    // that of each member.
    static const std::string text =
        joined({"nmembers", "members.id", "members.name", "members.path", "members.mtime", "members.size",
                "members.writable", "members.readable", "members.parent_id", "members.type", "members.nmembers",
                "members.chash", "members.nhash", "members.mhash", "members.mohash", "members.teamfolder"});
    return text;
}

} // namespace korvana::business
