/*
 * Creates the backup contract's errors, converts engine errors into them and renders them for
 * logs. Each case has a factory that fills at most one payload, either a text or the engine's
 * error. The conversion goes through the same factories, and the description relies on that split
 * to decide what to append after the case name.
 */
#include <KorvanaBackup/KvBackupError.h>

#include <utility>

namespace korvana::backup {

KvBackupError KvBackupError::incompatibleImplementation(std::optional<std::string> text)
{
    KvBackupError error(Kind::incompatibleImplementation);
    error.text_ = std::move(text);
    return error;
}

KvBackupError KvBackupError::backupEngineError(AnyError engineError)
{
    KvBackupError error(Kind::backupEngineError);
    error.engineError_ = std::move(engineError);
    return error;
}

KvBackupError KvBackupError::emptyResult(std::optional<std::string> text)
{
    KvBackupError error(Kind::emptyResult);
    error.text_ = std::move(text);
    return error;
}

KvBackupError KvBackupError::cancelled()
{
    return KvBackupError(Kind::cancelled);
}

KvBackupError KvBackupError::contactsAccessDenied()
{
    return KvBackupError(Kind::contactsAccessDenied);
}

KvBackupError KvBackupError::photosAccessDenied()
{
    return KvBackupError(Kind::photosAccessDenied);
}

KvBackupError KvBackupError::calendarsAccessDenied()
{
    return KvBackupError(Kind::calendarsAccessDenied);
}

KvBackupError KvBackupError::insufficientLocalStorage()
{
    return KvBackupError(Kind::insufficientLocalStorage);
}

KvBackupError KvBackupError::fromEngineError(AnyError error)
{
    // The codes have this meaning only within the engine's own domain, so the domain is checked
    // before the code.
    if (error.domain() == engineErrorDomain) {
        switch (error.code()) {
        // The four recognised codes keep only the case: code 201 becomes contactsAccessDenied, and
        // its engine error is dropped.
        case 201: return contactsAccessDenied();
        case 301: return photosAccessDenied();
        case 801: return calendarsAccessDenied();
        case 602: return insufficientLocalStorage();
        default: break;
        }
    }
    return backupEngineError(std::move(error));
}

std::string KvBackupError::description() const
{
    std::string text(name(kind_));
    // No factory sets both payloads, so the order of these branches loses nothing. A text that is
    // present but empty still adds the separator, giving "emptyResult: ".
    if (engineError_) {
        text += ": " + engineError_->description();
    } else if (text_) {
        text += ": " + *text_;
    }
    return text;
}

std::string_view KvBackupError::name(Kind kind) noexcept
{
    switch (kind) {
    case Kind::incompatibleImplementation: return "incompatibleImplementation";
    case Kind::backupEngineError: return "backupEngineError";
    case Kind::emptyResult: return "emptyResult";
    case Kind::cancelled: return "cancelled";
    case Kind::contactsAccessDenied: return "contactsAccessDenied";
    case Kind::photosAccessDenied: return "photosAccessDenied";
    case Kind::calendarsAccessDenied: return "calendarsAccessDenied";
    case Kind::insufficientLocalStorage: return "insufficientLocalStorage";
    }
    // Reached only by a value outside the enumeration, because the switch covers every case.
    return "unknown";
}

} // namespace korvana::backup
