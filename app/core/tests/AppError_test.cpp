/*
 * Checks how errors from the business, API, upload, sync, store, quota, backup and restore layers
 * are sorted into AppError cases, and which three texts a user sees for them. Most text checks
 * call errorTexts with a controller built on an empty table, so the result names the localization
 * keys instead of wording that may change. The tests are mostly tables of an error and its
 * expected outcome, walked by one loop that prints the failing error. The sorting and the texts
 * are tied together: a business error counts as not handled exactly when its description is the
 * generic business one. The last test uses the built-in texts instead.
 */
#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/ErrorTexts.h>

#include <KorvanaAppTexts/LocalizationController.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvana::app {
namespace {

using business::BusinessError;
using BK = business::BusinessError::Kind;
using AK = AppError::Kind;

/// A table without entries: every text shows its key, so the texts name the
/// keys an error chose.
LocalizationController keysOnly()
{
    // The empty Entries make each lookup miss, and a miss yields the key itself. An expected value
    // can therefore be written as a key, and rewording a translation does not touch these tests.
    return LocalizationController(std::make_shared<const StringTable>(StringTable::Entries{}));
}

/// The three texts that stem `group`.`stem` gives, as keys.
ErrorTexts keysOf(const std::string& group, const std::string& stem)
{
    // For example, keysOf("Sync", "SetupFailure") gives "Error.Sync.SetupFailure.Description",
    // then the same prefix with "FailureReason" and "RecoverySuggestion". The order must match the
    // order of the fields in ErrorTexts, because the return fills them by position.
    const std::string prefix = "Error." + group + "." + stem + ".";
    return {prefix + "Description", prefix + "FailureReason", prefix + "RecoverySuggestion"};
}

// Pins the numeric value of each case, so reordering the enum or inserting a case before an
// existing one fails here. Note that unknown is 4 and not the last value: selectiveSyncError and
// restoreError come after it.
TEST(AppError, CasesKeepTheirOrder)
{
    EXPECT_EQ(static_cast<int>(AK::notHandledBusinessError), 0);
    EXPECT_EQ(static_cast<int>(AK::handledBusinessError), 1);
    EXPECT_EQ(static_cast<int>(AK::quotaError), 2);
    EXPECT_EQ(static_cast<int>(AK::backupError), 3);
    EXPECT_EQ(static_cast<int>(AK::unknown), 4);
    EXPECT_EQ(static_cast<int>(AK::selectiveSyncError), 5);
    EXPECT_EQ(static_cast<int>(AK::restoreError), 6);
}

TEST(AppError, SortsEachErrorIntoItsCase)
{
    struct Case {
        AppError error;
        AK kind;
        // Left empty where a row checks only the kind; the loop then skips the comparison of the
        // description.
        std::string description;
    };
    // Besides one row per source type, this covers wrapping. An AppError made from another
    // AppError keeps the inner case, and an AnyError holding a BusinessError is sorted like that
    // BusinessError. An AnyError holding a bare APIError becomes unknown, although the same type
    // inside BusinessError::apiError is handled. A SyncError also ends as unknown.
    const Case cases[] = {
        {AppError::from(BusinessError::cancelled()), AK::notHandledBusinessError, "notHandledBusinessError(cancelled)"},
        {AppError::from(BusinessError::apiError(api::APIError::unauthorized())), AK::handledBusinessError, ""},
        {AppError::from(QuotaError::invalidUser), AK::quotaError, "quotaError(invalidUser)"},
        {AppError::from(StoreError::invalidRootNode), AK::selectiveSyncError, "selectiveSyncError(invalidRootNode)"},
        {AppError::from(BackupError::notEnoughFreeSpace), AK::backupError, "backupError(notEnoughFreeSpace)"},
        {AppError::from(RestoreError::incompleteRestore), AK::restoreError, "restoreError(incompleteRestore)"},
        {AppError::from(AppError::from(QuotaError::quotaUnavailable)), AK::quotaError, "quotaError(quotaUnavailable)"},
        {AppError::from(business::AnyError(BusinessError::timeout())), AK::handledBusinessError, ""},
        {AppError::from(business::AnyError(api::APIError::notFound())), AK::unknown, ""},
        {AppError::from(sync::SyncError(sync::SyncError::Kind::setupFailure)), AK::unknown, "unknown(setupFailure)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.error.description();
        if (!c.description.empty()) {
            EXPECT_EQ(c.error.description(), c.description);
        }
    }
    // An unknown error must still carry its source. The pointer is asserted before it is
    // dereferenced, and std::get throws if the variant holds something other than an AnyError, so
    // the check covers the stored type as well as the API error inside it.
    const AppError unknown = AppError::from(business::AnyError(api::APIError::notFound()));
    ASSERT_NE(unknown.otherError(), nullptr);
    ASSERT_NE(std::get<business::AnyError>(*unknown.otherError()).apiError(), nullptr);
}

// Keeps two separate decisions in step: the case chosen by AppError::from and the description
// chosen by errorTexts. Giving a generic business error its own description, or the reverse, fails
// here unless the sorting changes with it.
TEST(AppError, TheNotHandledBusinessCasesAreExactlyThoseWithTheGenericDescription)
{
    const LocalizationController texts = keysOnly();
    // One sample for each of the 13 kinds that are built through their own factory here; the loop
    // below adds the remaining kinds by number.
    const BusinessError samples[] = {
        BusinessError::error(business::AnyError(api::APIError::gone())),
        BusinessError::apiError(api::APIError::badRequest()),
        BusinessError::invalidData("KorvanaFile"),
        BusinessError::formatError(business::FormatError{}),
        BusinessError::unableToDownload(),
        BusinessError::unableToSave(),
        BusinessError::setup(),
        BusinessError::dependency("x"),
        BusinessError::cryptoError(),
        BusinessError::unsupported(),
        BusinessError::unfulfilledRequirement(),
        BusinessError::upload(business::UploadError::alreadyAdded()),
        BusinessError::multiple({BusinessError::timeout()}),
    };
    std::vector<BusinessError> all(std::begin(samples), std::end(samples));
    // Relies on the kinds from directoryNameEmpty to calendarsAccessDenied having consecutive
    // values, each of them accepted by BusinessError::plain. That range gives 14 errors.
    for (int kind = static_cast<int>(BK::directoryNameEmpty); kind <= static_cast<int>(BK::calendarsAccessDenied);
         ++kind) {
        all.push_back(BusinessError::plain(static_cast<BK>(kind)));
    }
    // 13 samples plus 14 plain kinds. A kind added inside the range changes the sum and stops the
    // test here, before the count of not handled cases is judged.
    ASSERT_EQ(all.size(), 27U);
    std::size_t notHandled = 0;
    for (const BusinessError& error : all) {
        // Only the description decides, and the group in the key matters. An API error with the
        // description "Error.API.Generic.Description" is still handled, and so is
        // photosAccessDenied, which borrows just the generic failure reason.
        const bool generic =
            errorTexts(error, texts).errorDescription == std::optional<std::string>("Error.Business.Generic.Description");
        const AppError sorted = AppError::from(error);
        EXPECT_EQ(sorted.kind(), generic ? AK::notHandledBusinessError : AK::handledBusinessError)
            << BusinessError::caseName(error.kind());
        // Sorting must keep the original error reachable in both cases, so the pointer is asserted
        // before its kind is compared.
        ASSERT_NE(sorted.businessError(), nullptr);
        EXPECT_EQ(sorted.businessError()->kind(), error.kind());
        notHandled += generic ? 1 : 0;
    }
    // The seven are error, unsupported, multiple, notLoggedIn, invalidExternalShareToken,
    // cryptoKeyMatch and cancelled. The fixed count catches a change that moves a kind in both
    // places at once, which the comparison in the loop would accept.
    EXPECT_EQ(notHandled, 7U);
}

TEST(ErrorTexts, BusinessErrorTable)
{
    const LocalizationController texts = keysOnly();
    const auto generic = keysOf("Business", "Generic");
    struct Case {
        BusinessError error;
        ErrorTexts expected;
    };
    // Messages passed to the factories, such as "disk" or "no user", must not show up in the
    // result. Some kinds share texts: dependency reads like setup, and insufficientLocalStorage
    // takes its keys from the Sync group. The last two rows mix keys, with a failure reason from
    // Generic between two texts of their own. The apiError and upload kinds are covered by the
    // tables of the tests below.
    const std::vector<Case> cases{
        {BusinessError::error(business::AnyError(BusinessError::timeout())), generic},
        {BusinessError::invalidData("KorvanaFile"), keysOf("Business", "InvalidData")},
        {BusinessError::formatError(business::FormatError{}), keysOf("Business", "FormatError")},
        {BusinessError::unableToDownload("server said no"), keysOf("Business", "UnableToDownload")},
        {BusinessError::unableToSave("disk"), keysOf("Business", "UnableToSave")},
        {BusinessError::setup("no user"), keysOf("Business", "Setup")},
        {BusinessError::dependency("missing"), keysOf("Business", "Setup")},
        {BusinessError::cryptoError(), keysOf("Business", "CryptoError")},
        {BusinessError::unsupported("nope"), generic},
        {BusinessError::unfulfilledRequirement(), keysOf("Business", "UnfulfilledRequirement")},
        {BusinessError::multiple({BusinessError::timeout(), BusinessError::noConnection()}), generic},
        {BusinessError::plain(BK::directoryNameEmpty), keysOf("Business", "DirectoryNameEmpty")},
        {BusinessError::plain(BK::directoryUnknown), keysOf("Business", "DirectoryUnknown")},
        {BusinessError::noConnection(), keysOf("Business", "NoConnection")},
        {BusinessError::insufficientLocalStorage(), keysOf("Sync", "InsufficientLocalStorage")},
        {BusinessError::notLoggedIn(), generic},
        {BusinessError::timeout(), keysOf("Business", "Timeout")},
        {BusinessError::plain(BK::passwordNeeded), keysOf("Business", "PasswordNeeded")},
        {BusinessError::invalidExternalShareToken(), generic},
        {BusinessError::plain(BK::unavailableFeatureForEncryptedItem), keysOf("Business", "UnavailableFeatureForEncryptedItem")},
        {BusinessError::plain(BK::cryptoKeyMatch), generic},
        {BusinessError::cancelled(), generic},
        {BusinessError::plain(BK::contactsAccessDenied), keysOf("Business", "ContactsAccessDenied")},
        {BusinessError::plain(BK::photosAccessDenied),
         {"Error.Business.PhotosAccessDenied.Description", "Error.Business.Generic.FailureReason",
          "Error.Business.PhotosAccessDenied.RecoverySuggestion"}},
        {BusinessError::plain(BK::calendarsAccessDenied),
         {"Error.Business.CalendarsAccessDenied.Description", "Error.Business.Generic.FailureReason",
          "Error.Business.CalendarsAccessDenied.RecoverySuggestion"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorTexts(c.error, texts), c.expected) << BusinessError::caseName(c.error.kind());
    }
}

// Each API error is wrapped in BusinessError::apiError first, so this also checks that the wrapper
// passes on the texts of the inner error instead of using keys of the Business group.
TEST(ErrorTexts, APIErrorTableInsideBusinessErrors)
{
    const LocalizationController texts = keysOnly();
    const auto generic = keysOf("API", "Generic");
    struct Case {
        api::APIError error;
        ErrorTexts expected;
    };
    // The first seven rows fall back to the generic API texts, including unknown with a server
    // message, which must not replace them. sharePathTooLong shares the keys of badRequest.
    const std::vector<Case> cases{
        {api::APIError::unknown(500, "the server's own message"), generic},
        {api::APIError::unwrapping(), generic},
        {api::APIError::unauthorized(), generic},
        {api::APIError::unfulfilledRequirement(), generic},
        {api::APIError::sanity("x"), generic},
        {api::APIError::multiple({api::APIError::gone()}), generic},
        {api::APIError::qzNoLongerAuthorized(), generic},
        {api::APIError::badRequest(), keysOf("API", "BadRequest")},
        {api::APIError::sharePathTooLong(), keysOf("API", "BadRequest")},
        {api::APIError::forbidden(), keysOf("API", "Forbidden")},
        {api::APIError::notFound(), keysOf("API", "NotFound")},
        {api::APIError::conflict(), keysOf("API", "Conflict")},
        {api::APIError::gone(), keysOf("API", "Gone")},
        {api::APIError::requestEntityTooLarge(), keysOf("API", "RequestEntityTooLarge")},
        {api::APIError::unsupportedMediaType(), keysOf("API", "UnsupportedMediaType")},
        {api::APIError::requestedRangeNotSatisfiable(), keysOf("API", "RequestedRangeNotSatisfiable")},
        {api::APIError::unprocessableEntity(), keysOf("API", "UnprocessableEntity")},
        {api::APIError::serverError("boom"), keysOf("API", "ServerError")},
        {api::APIError::badGateway(), keysOf("API", "BadGateway")},
        {api::APIError::serviceUnavailable(), keysOf("API", "ServiceUnavailable")},
        {api::APIError::gatewayTimeout(), keysOf("API", "GatewayTimeout")},
        {api::APIError::insufficientStorage(), keysOf("API", "InsufficientStorage")},
        // Present but empty description and suggestion.
        {api::APIError::qzNotAuthorized(), {"", "Error.API.Generic.FailureReason", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorTexts(BusinessError::apiError(c.error), texts), c.expected) << c.error.description();
    }
}

TEST(ErrorTexts, UploadSyncAndStoreTables)
{
    const LocalizationController texts = keysOnly();
    using UE = business::UploadError;
    // fileTooLarge and insufficientStorage have no keys of their own and fall back to the generic
    // upload texts, like an upload error without a cause.
    const std::pair<UE, ErrorTexts> uploads[] = {
        {UE::unexpectedSituation("x"), keysOf("Upload", "UnexpectedSituation")},
        {UE::error(std::nullopt), keysOf("Upload", "Generic")},
        {UE::alreadyAdded(), keysOf("Upload", "AlreadyAdded")},
        {UE::notFound(), keysOf("Upload", "NotFound")},
        {UE::fileTooLarge(), keysOf("Upload", "Generic")},
        {UE::invalidStatus(), keysOf("Upload", "InvalidStatus")},
        {UE::insufficientStorage(), keysOf("Upload", "Generic")},
    };
    for (const auto& [error, expected] : uploads) {
        EXPECT_EQ(errorTexts(BusinessError::upload(error), texts), expected) << error.description();
    }

    using SK = sync::SyncError::Kind;
    // Rows that start with a bare kind rely on the implicit conversion from Kind to SyncError. The
    // path given in the first two rows must not appear in the texts.
    const std::pair<sync::SyncError, ErrorTexts> syncErrors[] = {
        {sync::SyncError(SK::insufficientLocalStorage, "/home/u/file"), keysOf("Sync", "InsufficientLocalStorage")},
        // A description and no other text: absent, not empty.
        {sync::SyncError(SK::tooManyRepeatedUploads, "/home/u/file"),
         {"Error.Sync.TooManyRepeatedUploads.Description", std::nullopt, std::nullopt}},
        {SK::itemIsReadonlyOnRemote, keysOf("Sync", "ItemIsReadonlyOnRemote")},
        {SK::itemIsReadonlyOnLocalFS, keysOf("Sync", "ItemIsReadonlyOnLocalFS")},
        {SK::itemIsInReadonlyDirectory, keysOf("Sync", "ItemIsInReadonlyDirectory")},
        {SK::insufficientRemoteStorage, keysOf("Sync", "InsufficientRemoteStorage")},
        {SK::rootDirectoryNotFound, keysOf("Sync", "RootDirectoryNotFound")},
        {SK::setupFailure, keysOf("Sync", "SetupFailure")},
    };
    for (const auto& [error, expected] : syncErrors) {
        EXPECT_EQ(errorTexts(error, texts), expected) << toString(error.kind());
    }
    EXPECT_EQ(errorTexts(StoreError::invalidRootNode, texts), keysOf("Store", "InvalidRootNode"));
}

// Runs errorTexts without a controller, so real wording is checked here and not keys.
TEST(ErrorTexts, BuiltInTextsNeverCarryAPayloadAndBothStorageErrorsReadAlike)
{
    // A marker unlikely to occur in real wording, so finding it in a text means that the payload
    // leaked through.
    const std::string secret = "server-message-7f3a";
    const BusinessError errors[] = {
        BusinessError::apiError(api::APIError::unknown(503, secret)),
        BusinessError::unableToSave(secret),
        BusinessError::setup(secret),
        BusinessError::upload(business::UploadError::unexpectedSituation(secret)),
    };
    for (const BusinessError& error : errors) {
        const ErrorTexts texts = errorTexts(error);
        for (const auto& text : {texts.errorDescription, texts.failureReason, texts.recoverySuggestion}) {
            // The test stops here if a text is absent, since the next lines dereference it. The
            // check for emptiness is needed too: an empty text would pass the search for the
            // marker without proving anything.
            ASSERT_TRUE(text.has_value());
            EXPECT_FALSE(text->empty());
            EXPECT_EQ(text->find(secret), std::string::npos);
        }
    }
    // The same condition can arrive as a business error or as a sync error, and both must give
    // equal texts. The tables above show why they do: both resolve to the InsufficientLocalStorage
    // keys of the Sync group.
    EXPECT_EQ(errorTexts(BusinessError::insufficientLocalStorage()),
              errorTexts(sync::SyncError(sync::SyncError::Kind::insufficientLocalStorage)));
}

} // namespace
} // namespace korvana::app
