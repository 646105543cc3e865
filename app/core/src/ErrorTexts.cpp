/*
 * Maps error values to their localized description, failure reason and recovery suggestion. The
 * mapping yields pointers to LocalizationController methods, not texts, and read calls them on the
 * given controller at the end. A business error that wraps an API or upload error is passed on to
 * the table for that type. Because the tables hold pointers, hasGenericBusinessTexts can recognise
 * the fallback without comparing translated strings.
 */
#include <KorvanaAppCore/ErrorTexts.h>

#include <KorvanaAppTexts/LocalizationController.h>

namespace korvana::app {

namespace {

using Accessor = std::string (LocalizationController::*)() const;
using LC = LocalizationController;

/// The accessors of one error case's three texts; null where the text is
/// absent.
struct TextAccessors {
    // Pointers to const methods without arguments, bound to no controller, so one table serves any
    // language the controller provides.
    Accessor description;
    Accessor failureReason;
    Accessor recoverySuggestion;
};

// Builds the three method names by token pasting: API and NotFound give erAPINotFoundDescription,
// erAPINotFoundFailureReason and erAPINotFoundRecoverySuggestion. A name that
// LocalizationController lacks stops the build. A case that lacks a text or borrows one must be
// written out by hand.
#define KV_ALL_THREE(group, stem) \
    TextAccessors{&LC::er##group##stem##Description, &LC::er##group##stem##FailureReason, \
                  &LC::er##group##stem##RecoverySuggestion}

// A null accessor becomes an empty optional, which differs from a text that is present but empty.
// Callers such as an alert builder can then fall back to another text.
ErrorTexts read(const TextAccessors& accessors, const LocalizationController& texts)
{
    const auto one = [&texts](Accessor accessor) -> std::optional<std::string> {
        if (accessor == nullptr) {
            return std::nullopt;
        }
        return (texts.*accessor)();
    };
    return {one(accessors.description), one(accessors.failureReason), one(accessors.recoverySuggestion)};
}

TextAccessors apiAccessors(api::APIError::Kind kind)
{
    using K = api::APIError::Kind;
    // There is no default label, so the compiler can warn about a kind that is missing here. The
    // return after the switch catches values outside the enumeration.
    switch (kind) {
    case K::unknown:
    case K::error:
    case K::unwrapping:
    case K::unauthorized:
    case K::unfulfilledRequirement:
    case K::sanity:
    case K::multiple:
    case K::qzNoLongerAuthorized: return KV_ALL_THREE(API, Generic);
    // A share path that is too long gets the same texts as a malformed request.
    case K::badRequest:
    case K::sharePathTooLong: return KV_ALL_THREE(API, BadRequest);
    case K::forbidden: return KV_ALL_THREE(API, Forbidden);
    case K::notFound: return KV_ALL_THREE(API, NotFound);
    case K::conflict: return KV_ALL_THREE(API, Conflict);
    case K::gone: return KV_ALL_THREE(API, Gone);
    case K::requestEntityTooLarge: return KV_ALL_THREE(API, RequestEntityTooLarge);
    case K::unsupportedMediaType: return KV_ALL_THREE(API, UnsupportedMediaType);
    case K::requestedRangeNotSatisfiable: return KV_ALL_THREE(API, RequestedRangeNotSatisfiable);
    case K::unprocessableEntity: return KV_ALL_THREE(API, UnprocessableEntity);
    case K::serverError: return KV_ALL_THREE(API, ServerError);
    case K::badGateway: return KV_ALL_THREE(API, BadGateway);
    case K::serviceUnavailable: return KV_ALL_THREE(API, ServiceUnavailable);
    case K::gatewayTimeout: return KV_ALL_THREE(API, GatewayTimeout);
    case K::insufficientStorage: return KV_ALL_THREE(API, InsufficientStorage);
    case K::qzNotAuthorized:
        // Present but empty description and suggestion; the generic reason.
        return {&LC::erAPIQzNotAuthorizedDescription, &LC::erAPIGenericFailureReason,
                &LC::erAPIQzNotAuthorizedDescription};
    }
    return KV_ALL_THREE(API, Generic);
}

// Only four kinds have texts of their own. Too large a file and full storage share the generic
// upload texts with the plain error.
TextAccessors uploadAccessors(business::UploadError::Kind kind)
{
    using K = business::UploadError::Kind;
    switch (kind) {
    case K::unexpectedSituation: return KV_ALL_THREE(Upl, UnexpectedSituation);
    case K::alreadyAdded: return KV_ALL_THREE(Upl, AlreadyAdded);
    case K::notFound: return KV_ALL_THREE(Upl, NotFound);
    case K::invalidStatus: return KV_ALL_THREE(Upl, InvalidStatus);
    case K::error:
    case K::fileTooLarge:
    case K::insufficientStorage: return KV_ALL_THREE(Upl, Generic);
    }
    return KV_ALL_THREE(Upl, Generic);
}

TextAccessors syncAccessors(sync::SyncError::Kind kind)
{
    using K = sync::SyncError::Kind;
    switch (kind) {
    case K::insufficientLocalStorage: return KV_ALL_THREE(Syn, InsufficientLocalStorage);
    // Has a description only, so both other texts come back empty.
    case K::tooManyRepeatedUploads: return {&LC::erSynTooManyRepeatedUploadsDescription, nullptr, nullptr};
    case K::itemIsReadonlyOnRemote: return KV_ALL_THREE(Syn, ItemIsReadonlyOnRemote);
    case K::itemIsReadonlyOnLocalFS: return KV_ALL_THREE(Syn, ItemIsReadonlyOnLocalFS);
    case K::itemIsInReadonlyDirectory: return KV_ALL_THREE(Syn, ItemIsInReadonlyDirectory);
    case K::insufficientRemoteStorage: return KV_ALL_THREE(Syn, InsufficientRemoteStorage);
    case K::rootDirectoryNotFound: return KV_ALL_THREE(Syn, RootDirectoryNotFound);
    case K::setupFailure: return KV_ALL_THREE(Syn, SetupFailure);
    }
    // A value outside the enumeration gets the setup failure texts, as this group uses no generic
    // ones.
    return KV_ALL_THREE(Syn, SetupFailure);
}

// Picks the texts for the outer error and hands API and upload errors to their own tables, so a
// wrapped notFound shows the API or upload wording rather than a business one.
TextAccessors businessAccessors(const business::BusinessError& error)
{
    using K = business::BusinessError::Kind;
    switch (error.kind()) {
    case K::apiError:
        // The kind can say API error while the value is absent. Treating that as unknown leads to
        // the generic API texts instead of dereferencing nothing.
        return apiAccessors(error.apiErrorValue() ? error.apiErrorValue()->kind() : api::APIError::Kind::unknown);
    case K::upload:
        return uploadAccessors(error.uploadErrorValue() ? error.uploadErrorValue()->kind()
                                                        : business::UploadError::Kind::error);
    case K::invalidData: return KV_ALL_THREE(Bus, InvalidData);
    case K::formatError: return KV_ALL_THREE(Bus, FormatError);
    case K::unableToDownload: return KV_ALL_THREE(Bus, UnableToDownload);
    case K::unableToSave: return KV_ALL_THREE(Bus, UnableToSave);
    case K::setup:
    case K::dependency: return KV_ALL_THREE(Bus, Setup);
    case K::cryptoError: return KV_ALL_THREE(Bus, CryptoError);
    case K::unfulfilledRequirement: return KV_ALL_THREE(Bus, UnfulfilledRequirement);
    case K::directoryNameEmpty: return KV_ALL_THREE(Bus, DirectoryNameEmpty);
    case K::directoryUnknown: return KV_ALL_THREE(Bus, DirectoryUnknown);
    case K::noConnection: return KV_ALL_THREE(Bus, NoConnection);
    // Borrows the sync texts, so a full local disk reads the same whether a sync or a business
    // operation met it.
    case K::insufficientLocalStorage: return syncAccessors(sync::SyncError::Kind::insufficientLocalStorage);
    case K::timeout: return KV_ALL_THREE(Bus, Timeout);
    case K::passwordNeeded: return KV_ALL_THREE(Bus, PasswordNeeded);
    case K::unavailableFeatureForEncryptedItem: return KV_ALL_THREE(Bus, UnavailableFeatureForEncryptedItem);
    case K::contactsAccessDenied: return KV_ALL_THREE(Bus, ContactsAccessDenied);
    // Denied access to photos and calendars has its own description and suggestion but takes the
    // generic reason.
    case K::photosAccessDenied:
        return {&LC::erBusPhotosAccessDeniedDescription, &LC::erBusGenericFailureReason,
                &LC::erBusPhotosAccessDeniedRecoverySuggestion};
    case K::calendarsAccessDenied:
        return {&LC::erBusCalendarsAccessDeniedDescription, &LC::erBusGenericFailureReason,
                &LC::erBusCalendarsAccessDeniedRecoverySuggestion};
    // These kinds have no wording of their own. hasGenericBusinessTexts returns true for them.
    case K::error:
    case K::unsupported:
    case K::multiple:
    case K::notLoggedIn:
    case K::invalidExternalShareToken:
    case K::cryptoKeyMatch:
    case K::cancelled: return KV_ALL_THREE(Bus, Generic);
    }
    return KV_ALL_THREE(Bus, Generic);
}

#undef KV_ALL_THREE

} // namespace

ErrorTexts errorTexts(const business::BusinessError& error, const LocalizationController& texts)
{
    return read(businessAccessors(error), texts);
}

ErrorTexts errorTexts(const sync::SyncError& error, const LocalizationController& texts)
{
    return read(syncAccessors(error.kind()), texts);
}

ErrorTexts errorTexts(StoreError error, const LocalizationController& texts)
{
    // With a single case the switch selects nothing. It lets the compiler warn when a store error
    // is added, since the texts below fit this one only.
    switch (error) {
    case StoreError::invalidRootNode: break;
    }
    return {texts.erStoInvalidRootNodeDescription(), texts.erStoInvalidRootNodeFailureReason(),
            texts.erStoInvalidRootNodeRecoverySuggestion()};
}

// Compares the description accessor alone. Denied photo access is therefore not generic although
// its reason is, and neither is an API error that falls back to the generic API texts, because
// that is a different method.
bool hasGenericBusinessTexts(const business::BusinessError& error) noexcept
{
    return businessAccessors(error).description == &LC::erBusGenericDescription;
}

// The overloads without a controller build a default one for each call, so the language is
// whatever that controller picks at that moment.
ErrorTexts errorTexts(const business::BusinessError& error)
{
    return errorTexts(error, LocalizationController());
}

ErrorTexts errorTexts(const sync::SyncError& error)
{
    return errorTexts(error, LocalizationController());
}

ErrorTexts errorTexts(StoreError error)
{
    return errorTexts(error, LocalizationController());
}

} // namespace korvana::app
