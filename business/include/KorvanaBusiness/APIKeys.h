/*
 * Fixes the spelling of the server's keys and values at compile time, so that code building a
 * request and code reading an answer can share one text. The constants are `inline`, so every
 * translation unit that includes them refers to the same objects; there is no state, set-up or
 * order of use. General keys sit directly in `APIKeys`, while the nested namespaces hold keys that
 * belong to one kind of answer, some with the same identifier as a general key. Changing a text
 * changes what is sent or looked up; renaming an identifier does not.
 */
#pragma once

#include <string_view>

namespace korvana::business {

/// The texts of the REST parameters, answer fields and fixed parameter
/// values the business layer sends and reads, each used for its text only.
namespace APIKeys {

    inline constexpr std::string_view accessToken = "access_token";
    inline constexpr std::string_view path = "path";
    inline constexpr std::string_view pid = "pid";
    // The same text as the directory kind that `apiItemTypeFromText` accepts; "file" below matches
    // its file kind.
    inline constexpr std::string_view dir = "dir";
    inline constexpr std::string_view none = "none";
    inline constexpr std::string_view all = "all";
    inline constexpr std::string_view file = "file";
    inline constexpr std::string_view type = "type";
    inline constexpr std::string_view mimeType = "mime_type";
    inline constexpr std::string_view size = "size";
    inline constexpr std::string_view mtime = "mtime";
    inline constexpr std::string_view name = "name";
    inline constexpr std::string_view account = "account";
    inline constexpr std::string_view email = "email";
    inline constexpr std::string_view idmEmail = "idm_email";
    inline constexpr std::string_view homeId = "home_id";
    inline constexpr std::string_view home = "home";
    inline constexpr std::string_view alias = "alias";
    inline constexpr std::string_view isAdmin = "is_admin";
    inline constexpr std::string_view isOwner = "is_owner";
    // One capital letter. Comparing `string_view`s is case-sensitive, so "p" does not match.
    inline constexpr std::string_view premiumFlag = "P";
    inline constexpr std::string_view descr = "descr";
    inline constexpr std::string_view idmDescr = "idm_descr";
    inline constexpr std::string_view idmPreferred = "idm_preferred";
    // Holds no dot. A nested field such as "members.name" needs the dot added between this text
    // and `name`.
    inline constexpr std::string_view members = "members";
    inline constexpr std::string_view limit = "limit";
    inline constexpr std::string_view parentId = "parent_id";
    inline constexpr std::string_view parent = "parent";
    inline constexpr std::string_view writable = "writable";
    inline constexpr std::string_view readable = "readable";
    inline constexpr std::string_view nmembers = "nmembers";
    inline constexpr std::string_view done = "done";
    inline constexpr std::string_view url = "url";
    inline constexpr std::string_view id = "id";
    inline constexpr std::string_view label = "label";
    inline constexpr std::string_view created = "created";
    inline constexpr std::string_view fields = "fields";
    inline constexpr std::string_view downloadCode = "download_code";
    inline constexpr std::string_view sort = "sort";
    inline constexpr std::string_view srcId = "src_id";
    inline constexpr std::string_view dst = "dst";
    inline constexpr std::string_view dstId = "dst_id";
    inline constexpr std::string_view exists = "exists";
    // Ends without the "s" that `exists` has; the two are separate keys.
    inline constexpr std::string_view onExist = "on_exist";
    inline constexpr std::string_view uri = "uri";
    inline constexpr std::string_view image = "image";
    inline constexpr std::string_view exif = "exif";
    inline constexpr std::string_view width = "width";
    inline constexpr std::string_view height = "height";
    inline constexpr std::string_view degrees = "degrees";
    inline constexpr std::string_view recursive = "recursive";
    inline constexpr std::string_view rshare = "rshare";
    inline constexpr std::string_view password = "password";
    // Mixed case, unlike the snake_case keys around it; a JSON key look-up needs exactly this
    // spelling.
    inline constexpr std::string_view fileURL = "fileURL";
    inline constexpr std::string_view privateFolder = "private_folder";
    inline constexpr std::string_view shareupload = "shareupload";
    inline constexpr std::string_view mailupload = "mailupload";
    inline constexpr std::string_view maxcount = "maxcount";
    inline constexpr std::string_view ttl = "ttl";
    inline constexpr std::string_view recipient = "recipient";
    inline constexpr std::string_view msg = "msg";
    // Text, not a C++ `bool`: streaming a `bool` with default flags gives "1" or "0", so a flag
    // has to be mapped to one of these two.
    inline constexpr std::string_view trueValue = "true";
    inline constexpr std::string_view falseValue = "false";
    inline constexpr std::string_view mhash = "mhash";
    inline constexpr std::string_view nhash = "nhash";
    inline constexpr std::string_view mohash = "mohash";
    inline constexpr std::string_view chash = "chash";
    // The HTTP request header for partial content, not to be confused with the lower-case key
    // `ranges`.
    inline constexpr std::string_view range = "Range";
    // A printf format, not a `std::format` one, that takes two `unsigned long` values; wider or
    // narrower integers must be converted first. Both ends are inclusive in HTTP: 100 bytes from
    // offset 200 are "bytes=200-299", so the second value is offset + length - 1. A length of 0
    // cannot be expressed, and at offset 0 that subtraction would wrap to the largest value.
    inline constexpr std::string_view rangeValueFormat = "bytes=%lu-%lu";
    inline constexpr std::string_view level = "level";
    inline constexpr std::string_view ranges = "ranges";
    inline constexpr std::string_view list = "list";
    inline constexpr std::string_view block = "block";
    inline constexpr std::string_view hash = "hash";
    inline constexpr std::string_view teamfolder = "teamfolder";
    inline constexpr std::string_view mode = "mode";
    inline constexpr std::string_view parentMtime = "parent_mtime";
    inline constexpr std::string_view srcParentMtime = "src_parent_mtime";
    inline constexpr std::string_view dstParentMtime = "dst_parent_mtime";
    inline constexpr std::string_view zone = "zone";

/// The fields of a share-link record.
namespace ShareItem {
    inline constexpr std::string_view status = "status";
    inline constexpr std::string_view remaining = "remaining";
    inline constexpr std::string_view validUntil = "valid_until";
    inline constexpr std::string_view count = "count";
    // Repeats an identifier of the enclosing namespace, as `maxcount`, `writable` and `ttl` do.
    // Inside `ShareItem` the inner one hides the outer; with using-directives for both namespaces,
    // the unqualified name is ambiguous.
    inline constexpr std::string_view path = "path";
    inline constexpr std::string_view maxcount = "maxcount";
    inline constexpr std::string_view sharelink = "sharelink";
    inline constexpr std::string_view sharedir = "sharedir";
    inline constexpr std::string_view hasPassword = "has_password";
    inline constexpr std::string_view writable = "writable";
    inline constexpr std::string_view ttl = "ttl";
    inline constexpr std::string_view sharekey = "sharekey";
    inline constexpr std::string_view shareType = "share_type";
    inline constexpr std::string_view fileType = "file_type";
    // A different key from the general `mtime`; neither finds the other's value.
    inline constexpr std::string_view lastModified = "last_modified";
} // namespace ShareItem

/// The sharing limits of the features answer.
namespace FeaturesSharing {
    inline constexpr std::string_view nag = "nag";
    // Has no "share_" counterpart, whereas the password, edit, enabled and ttl keys come in pairs.
    // The prefix "share_" with its underscore tells the pairs apart; "share" alone matches both.
    inline constexpr std::string_view sharelinkDownloads = "sharelink_downloads";
    inline constexpr std::string_view sharelinkPassword = "sharelink_password";
    inline constexpr std::string_view sharePassword = "share_password";
    inline constexpr std::string_view sharelinkEdit = "sharelink_edit";
    inline constexpr std::string_view shareEdit = "share_edit";
    inline constexpr std::string_view sharelinkEnabled = "sharelink_enabled";
    inline constexpr std::string_view shareEnabled = "share_enabled";
    inline constexpr std::string_view sharelinkTtl = "sharelink_ttl";
    inline constexpr std::string_view shareTtl = "share_ttl";
} // namespace FeaturesSharing

/// The picture fields of an image file's details.
namespace ImageDetails {
    inline constexpr std::string_view aperture = "Aperture";
    inline constexpr std::string_view bitsPerSample = "BitsPerSample";
    inline constexpr std::string_view dateTimeOriginal = "DateTimeOriginal";
    // Separate from "ImageHeight" below: dimensions in EXIF data can differ from those of the
    // stored picture, for example after resizing.
    inline constexpr std::string_view exifImageHeight = "ExifImageHeight";
    inline constexpr std::string_view exifImageWidth = "ExifImageWidth";
    inline constexpr std::string_view exposureTime = "ExposureTime";
    inline constexpr std::string_view focalLength = "FocalLength";
    inline constexpr std::string_view gpsAltitude = "GPSAltitude";
    inline constexpr std::string_view gpsLatitude = "GPSLatitude";
    inline constexpr std::string_view gpsLongitude = "GPSLongitude";
    inline constexpr std::string_view iso = "ISO";
    inline constexpr std::string_view imageHeight = "ImageHeight";
    inline constexpr std::string_view imageWidth = "ImageWidth";
    inline constexpr std::string_view make = "Make";
    inline constexpr std::string_view model = "Model";
    // In EXIF numbering, values 5 to 8 swap the sides for display: a 4000 x 3000 picture with
    // orientation 6 is shown as 3000 x 4000.
    inline constexpr std::string_view orientation = "Orientation";
    // The two resolutions below mean nothing without it. In EXIF, 2 is inches and 3 centimetres,
    // so 300 with unit 3 equals 762 per inch.
    inline constexpr std::string_view resolutionUnit = "ResolutionUnit";
    inline constexpr std::string_view xResolution = "XResolution";
    inline constexpr std::string_view yResolution = "YResolution";
} // namespace ImageDetails

} // namespace APIKeys

} // namespace korvana::business
