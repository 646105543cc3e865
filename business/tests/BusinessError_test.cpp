/*
 * Checks how errors of the lower layers become business errors, how numeric codes map back to
 * them, and when two business errors count as equal. Conversion depends on the access scope too,
 * as an unauthorized answer means an invalid share token under a custom scope only. Equality
 * ignores most payloads, so the table of conversions proves the kind, and separate checks read the
 * texts, codes and inner errors.
 */
#include <KorvanaBusiness/BusinessError.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

using Kind = BusinessError::Kind;
using api::AccessTokenScope;
using api::APIError;
using api::UnderlyingError;

// Makes a platform error in the URL domain. The domain matters as much as the code, since the same
// number in another domain is not translated.
PlatformError urlError(std::int64_t code, platform::PropertyValue::Dictionary userInfo = {})
{
    return PlatformError{std::string(PlatformError::urlErrorDomain), code, std::move(userInfo), {}};
}

// The same kind of error one level down, inside an API error, so the conversion has to look within
// to find it.
APIError wrappedURLError(int code)
{
    return APIError::error(UnderlyingError{std::string(PlatformError::urlErrorDomain), code, "transport"});
}

// One row of the conversion table: an input and its scope, with the business error that should
// come out.
struct ConversionCase {
    const char* name;
    AnyError input;
    AccessTokenScope scope;
    // Compared with the error's own equality, so rows may leave out payloads which that equality
    // ignores.
    BusinessError expected;
    // `nullopt` leaves the text unchecked, while "" demands a text that is present and empty.
    std::optional<std::string> expectedText = std::nullopt;
};

// Goes through the conversion rules in their numbered order, with at least one input per rule and
// the near misses that must not match.
TEST(BusinessErrorConversion, EveryKindOfLowerErrorInRuleOrder)
{
    // Both scopes are tried with the same unauthorized error: the custom one turns it into
    // `invalidExternalShareToken`, the user's and the backup's leave it an API error.
    const auto custom = AccessTokenScope::custom("share-token");
    const auto user = AccessTokenScope::userSpace();
    // In a `multiple`, members are mapped by their code: `unknown(19)` becomes
    // `invalidExternalShareToken` and `badRequest` drops out. If nothing maps, the whole stays an
    // API error. URL code 12 takes its text from "msg", then from "error_description", then leaves
    // it empty; a "msg" that is a number is passed over. A backup engine's error is unwrapped when
    // it holds a business error and wrapped otherwise.
    const std::vector<ConversionCase> cases = {
        // 1. Business errors pass unchanged, except unauthorized under a share token.
        {"business passes", BusinessError::setup("x"), custom, BusinessError::setup(), "x"},
        {"business unauthorized custom", BusinessError::apiError(APIError::unauthorized("t")), custom,
         BusinessError::invalidExternalShareToken()},
        {"business unauthorized user", BusinessError::apiError(APIError::unauthorized()), user,
         BusinessError::apiError(APIError::unauthorized())},
        {"business unauthorized backup", BusinessError::apiError(APIError::unauthorized()),
         AccessTokenScope::backup(), BusinessError::apiError(APIError::unauthorized())},
        // 2. API errors.
        {"api unauthorized custom", APIError::unauthorized("any text"), custom,
         BusinessError::invalidExternalShareToken()},
        {"api unauthorized user", APIError::unauthorized(), user, BusinessError::apiError(APIError::unauthorized())},
        {"api url cancelled", wrappedURLError(-999), user, BusinessError::cancelled()},
        {"api url missing file", wrappedURLError(-1100), user, BusinessError::unableToDownload()},
        {"api url timed out", wrappedURLError(-1001), user, BusinessError::timeout()},
        {"api url not connected", wrappedURLError(-1009), user, BusinessError::noConnection()},
        {"api url connection lost", wrappedURLError(-1005), user, BusinessError::noConnection()},
        {"api url bad response", wrappedURLError(-1011), user, BusinessError::apiError(wrappedURLError(-1011))},
        {"api non-url inner", APIError::error(UnderlyingError{"Other", -999, ""}), user,
         BusinessError::apiError(APIError::error({}))},
        {"api multiple maps unknown", APIError::multiple({APIError::unknown(19), APIError::badRequest()}), user,
         BusinessError::multiple({BusinessError::invalidExternalShareToken()})},
        {"api multiple nothing mapped", APIError::multiple({APIError::unknown()}), user,
         BusinessError::apiError(APIError::multiple({}))},
        {"api other", APIError::notFound(), user, BusinessError::apiError(APIError::notFound())},
        // 3. Upload errors.
        {"upload insufficient storage", UploadError::insufficientStorage(), user,
         BusinessError::apiError(APIError::insufficientStorage())},
        {"upload wraps business", UploadError::error(AnyError(BusinessError::cancelled())), user,
         BusinessError::cancelled()},
        {"upload too large", UploadError::fileTooLarge(), user, BusinessError::upload(UploadError::fileTooLarge())},
        {"upload without inner", UploadError::error(std::nullopt), user,
         BusinessError::upload(UploadError::error(std::nullopt))},
        // 4. File-system errors.
        {"disk full", FileSystemFailure{std::make_error_code(std::errc::no_space_on_device), "write"}, user,
         BusinessError::insufficientLocalStorage()},
        {"other file error", FileSystemFailure{std::make_error_code(std::errc::permission_denied), "write"}, user,
         BusinessError::error(PlatformError{})},
        // 5. and 7. Platform errors.
        {"url cancel", urlError(-999), user, BusinessError::cancelled()},
        {"url time-out", urlError(-1001), user, BusinessError::timeout()},
        {"url code 12 msg wins", urlError(12, {{"msg", "from msg"}, {"error_description", "from description"}}), user,
         BusinessError::dependency(""), "from msg"},
        {"url code 12 description", urlError(12, {{"msg", std::int64_t{5}}, {"error_description", "d"}}), user,
         BusinessError::dependency(""), "d"},
        {"url code 12 no text", urlError(12), user, BusinessError::dependency(""), ""},
        {"url code 3", urlError(3), user, BusinessError::error(PlatformError{})},
        {"other domain code 20", PlatformError{"Other", 20, {}, {}}, user, BusinessError::error(PlatformError{})},
        // 6. Backup errors.
        {"backup cancelled", backup::KvBackupError::cancelled(), user, BusinessError::cancelled()},
        {"backup photos", backup::KvBackupError::photosAccessDenied(), user,
         BusinessError::plain(Kind::photosAccessDenied)},
        {"backup disk", backup::KvBackupError::insufficientLocalStorage(), user,
         BusinessError::insufficientLocalStorage()},
        {"backup incompatible text", backup::KvBackupError::incompatibleImplementation("which"), user,
         BusinessError::dependency(""), "which"},
        {"backup empty result", backup::KvBackupError::emptyResult(), user, BusinessError::error(PlatformError{})},
        {"backup engine business", backup::KvBackupError::backupEngineError(backup::AnyError(
                                       BusinessError::plain(Kind::passwordNeeded), "Business", 18)),
         user, BusinessError::plain(Kind::passwordNeeded)},
        {"backup engine other", backup::KvBackupError::backupEngineError(backup::AnyError("BackupSDKError", 17)),
         user, BusinessError::error(PlatformError{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BusinessError converted = BusinessError::from(c.input, c.scope);
        // The kind is checked by itself, because equality goes by code for most errors and would
        // not name the case that came out.
        EXPECT_EQ(converted.kind(), c.expected.kind()) << converted.description();
        EXPECT_EQ(converted, c.expected) << converted.description();
        if (c.expectedText) {
            EXPECT_EQ(converted.text(), c.expectedText);
        }
    }
}

// Reads the payloads directly, which the table above cannot do, as its comparison ignores most of
// them.
TEST(BusinessErrorConversion, PayloadsAreKeptNotTranslatedAway)
{
    // Code -1011 has no business error of its own, so the API error is kept whole and its inner
    // code must still be readable.
    const auto bad = wrappedURLError(-1011);
    const auto viaAPI = BusinessError::from(bad, AccessTokenScope::userSpace());
    ASSERT_TRUE(viaAPI.apiErrorValue());
    EXPECT_EQ(viaAPI.apiErrorValue()->underlyingError()->code, -1011);

    // Three errors go in and two come out, in the same order: 17 becomes `unsupported` with its
    // text, 6 becomes `unableToSave`, and 404 maps to nothing and is dropped.
    const auto multiple = BusinessError::from(
        APIError::multiple({APIError::unknown(17, "no"), APIError::unknown(6, "disk"), APIError::unknown(404)}),
        AccessTokenScope::userSpace());
    ASSERT_EQ(multiple.errors().size(), 2U);
    EXPECT_EQ(multiple.errors()[0].kind(), Kind::unsupported);
    EXPECT_EQ(multiple.errors()[0].text(), "no");
    EXPECT_EQ(multiple.errors()[1].kind(), Kind::unableToSave);

    // 20 is the business code of `cancelled`, but in another domain it means nothing of the kind.
    // The error is wrapped and keeps its code.
    const auto other = BusinessError::from(PlatformError{"Other", 20, {}, "boom"}, AccessTokenScope::userSpace());
    ASSERT_NE(other.wrappedError(), nullptr);
    // Both pointers are asserted before the last check follows them.
    ASSERT_NE(other.wrappedError()->platformError(), nullptr);
    EXPECT_EQ(other.wrappedError()->platformError()->code, 20);

    // Without a text of its own the error gets one that names its case, so the result is never
    // blank.
    const auto incompatible =
        BusinessError::from(backup::KvBackupError::incompatibleImplementation(), AccessTokenScope::userSpace());
    ASSERT_TRUE(incompatible.text());
    EXPECT_NE(incompatible.text()->find("incompatibleImplementation"), std::string::npos);
}

// Maps codes to kinds and back again, including numbers without a kind, so a code given to another
// case by mistake would be found.
TEST(BusinessErrorReverseMapping, EveryCodeAndTheGaps)
{
    struct Case {
        int code;
        std::optional<Kind> kind;
    };
    // The gaps (0, 3, 5, 7, 13, 23) and the first numbers past the ends (28 and -1) must give no
    // error at all, rather than a general one.
    const std::vector<Case> cases = {
        {1, Kind::error},
        {2, Kind::invalidData},
        {4, Kind::formatError},
        {6, Kind::unableToSave},
        {8, Kind::notLoggedIn},
        {9, Kind::directoryNameEmpty},
        {10, Kind::directoryUnknown},
        {11, Kind::setup},
        {12, Kind::dependency},
        {14, Kind::unavailableFeatureForEncryptedItem},
        {15, Kind::cryptoError},
        {16, Kind::cryptoKeyMatch},
        {17, Kind::unsupported},
        {18, Kind::passwordNeeded},
        {19, Kind::invalidExternalShareToken},
        {20, Kind::cancelled},
        {21, Kind::unfulfilledRequirement},
        {22, Kind::upload},
        {24, Kind::insufficientLocalStorage},
        {25, Kind::contactsAccessDenied},
        {26, Kind::photosAccessDenied},
        {27, Kind::calendarsAccessDenied},
        {-1100, Kind::unableToDownload},
        {-1009, Kind::noConnection},
        {-1001, Kind::timeout},
        {0, std::nullopt},
        {3, std::nullopt},
        {5, std::nullopt},
        {7, std::nullopt},
        {13, std::nullopt},
        {23, std::nullopt},
        {28, std::nullopt},
        {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto mapped = BusinessError::byStatusCode(c.code, "info");
        // Fatal, and it makes the next lines valid: once both agree, a mapped error means that
        // `c.kind` holds a value.
        ASSERT_EQ(mapped.has_value(), c.kind.has_value());
        if (mapped) {
            EXPECT_EQ(mapped->kind(), *c.kind);
            // Round trip: the mapped case carries the code it came from.
            EXPECT_EQ(mapped->errorCode(), c.code);
        }
    }
    // Without a text passed in, code 2 gets a default one.
    EXPECT_EQ(BusinessError::byStatusCode(2)->text(), "KorvanaFile");
    // A code alone cannot say which upload error it was, so 22 always comes back as `notFound`; in
    // the same way 4 comes back as `fromStatusCode`.
    EXPECT_EQ(BusinessError::byStatusCode(22)->uploadErrorValue(), UploadError::notFound());
    EXPECT_EQ(BusinessError::byStatusCode(4)->formatErrorValue(), FormatError::fromStatusCode);
    EXPECT_EQ(BusinessError::byStatusCode(-1100, "why")->text(), "why");
}

// Most errors are equal when their codes are, whatever they carry. API and upload errors also
// compare what is inside, as their many cases share one business kind.
TEST(BusinessErrorEquality, ByCodeExceptAPIAndUploadErrors)
{
    struct Case {
        const char* name;
        BusinessError a;
        BusinessError b;
        bool equal;
    };
    // In "api never error" the status 1 is also the code of `Kind::error`, and still the two must
    // differ. Two `badRequest` errors with different texts are equal, because the API error's own
    // comparison decides.
    const std::vector<Case> cases = {
        {"plain", BusinessError::noConnection(), BusinessError::noConnection(), true},
        {"texts ignored", BusinessError::unsupported("a"), BusinessError::unsupported("b"), true},
        {"multiple lists ignored", BusinessError::multiple({BusinessError::timeout()}), BusinessError::multiple({}),
         true},
        {"upload same case", BusinessError::upload(UploadError::notFound()),
         BusinessError::upload(UploadError::notFound()), true},
        {"upload other case", BusinessError::upload(UploadError::notFound()),
         BusinessError::upload(UploadError::fileTooLarge()), false},
        {"api by api equality", BusinessError::apiError(APIError::badRequest("a")),
         BusinessError::apiError(APIError::badRequest("b")), true},
        {"api other case", BusinessError::apiError(APIError::badRequest()),
         BusinessError::apiError(APIError::notFound()), false},
        {"api never error", BusinessError::apiError(APIError::unknown(1)), BusinessError::error(PlatformError{}),
         false},
        {"different codes", BusinessError::timeout(), BusinessError::cancelled(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Compared the other way round too, since a rule that looks at the left side only could
        // give different answers.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
    // Optionals follow the usual rule: two empty ones are equal, and an empty one differs from any
    // value. `==` and `!=` are both tried so that they cannot disagree.
    EXPECT_TRUE(std::optional<BusinessError>() == std::optional<BusinessError>());
    EXPECT_FALSE(std::optional<BusinessError>() == std::optional(BusinessError::timeout()));
    EXPECT_TRUE(std::optional<BusinessError>() != std::optional(BusinessError::timeout()));
}

// Checks both ends of the range, 0 and 5, and the numbers next to them, which must not yield a
// value.
TEST(FormatError, RawValues)
{
    EXPECT_EQ(formatErrorFromRawValue(0), FormatError::decodedUploadItemsMissing);
    EXPECT_EQ(formatErrorFromRawValue(5), FormatError::missingJSONValue);
    EXPECT_EQ(formatErrorFromRawValue(6), std::nullopt);
    EXPECT_EQ(formatErrorFromRawValue(-1), std::nullopt);
}

} // namespace
} // namespace korvana::business
