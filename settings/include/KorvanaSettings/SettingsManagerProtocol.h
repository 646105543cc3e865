#pragma once

#include <KorvanaSettings/ChangePhase.h>
#include <KorvanaSettings/Number.h>
#include <KorvanaSettings/SettingsTable.h>
#include <KorvanaSettings/SettingsTypes.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Keychain.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings {

/// The suite key or keychain key of every typed setting, by property name
/// (`keys::syncRoot` is "macOS.syncRoot").
namespace keys {
#define KORVANA_SETTINGS_KEY_CONSTANT(property, Property, key, ...) inline constexpr std::string_view property = key;
KORVANA_SETTINGS_FLAG_SETTINGS(KORVANA_SETTINGS_KEY_CONSTANT)
KORVANA_SETTINGS_VALUE_SETTINGS(KORVANA_SETTINGS_KEY_CONSTANT)
KORVANA_SETTINGS_KEYCHAIN_SETTINGS(KORVANA_SETTINGS_KEY_CONSTANT)
#undef KORVANA_SETTINGS_KEY_CONSTANT
} // namespace keys

/// Typed access to the settings and keychain items. The application and the
/// business layer hold the settings store through this interface.
///
/// Patterns of the typed settings (see SettingsTable.h):
/// - a flag setting `x` (suite): `x()`, `setX(bool)`, `setDefaultWithX(bool)`
///   (registers a default in this process only), `removex()`;
/// - a value setting `x` (suite): `x()`, `setX(optional)` (none removes the
///   key), `setDefaultWithX(value)`;
/// - a keychain setting `x` (item of the current `accountId`): `x()`,
///   `setX(optional)` (none deletes the item; a failure is logged only).
///
/// Every setter of a property calls the observers with `willChange` before the
/// write and `didChange` after it, synchronously on the calling thread.
///
/// All members may be called from any thread.
class SettingsManagerProtocol {
public:
    using KeychainResult = common::Result<void, platform::KeychainError>;

    virtual ~SettingsManagerProtocol() = default;

    /// The account that per-account keychain items belong to. Writing an
    /// identifier (even the one already set) runs the two data migrations of
    /// the auto-upload flags for that account; writing none runs nothing.
    virtual std::optional<std::string> accountId() const = 0;
    virtual void setAccountId(std::optional<std::string> accountId) = 0;

    /// Tokens of an account, one keychain item each. A setter stores the token,
    /// or with none deletes the item (deleting an absent item succeeds), and
    /// returns the keychain's error when that fails. No change notification.
    virtual std::optional<std::string> korvanaRefresh(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setKorvanaRefresh(std::optional<std::string> token,
                                                           const std::string& account) = 0;
    virtual std::optional<std::string> korvanaAccess(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setKorvanaAccess(std::optional<std::string> token,
                                                          const std::string& account) = 0;
    virtual std::optional<std::string> backupAccess(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setBackupAccess(std::optional<std::string> token,
                                                         const std::string& account) = 0;
    virtual std::optional<std::string> externalIdmRefresh(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setExternalIdmRefresh(std::optional<std::string> token,
                                                               const std::string& account) = 0;
    virtual std::optional<std::string> externalIdmTokenId(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setExternalIdmTokenId(std::optional<std::string> token,
                                                               const std::string& account) = 0;
    virtual std::optional<std::string> externalIdmAccess(const std::string& account) const = 0;
    [[nodiscard]] virtual KeychainResult setExternalIdmAccess(std::optional<std::string> token,
                                                              const std::string& account) = 0;

    /// Per-account auto-upload flags (keychain, current `accountId`).
    virtual std::optional<Number> wasAutoUploadEverEnabled() const = 0;
    virtual void setWasAutoUploadEverEnabled(std::optional<Number> value) = 0;
    virtual std::optional<Number> wasAutoUploadMigrationV1Performed() const = 0;
    virtual void setWasAutoUploadMigrationV1Performed(std::optional<Number> value) = 0;

    /// The same value as `persistedAccountId`, observed under its own name.
    virtual std::optional<std::string> lastLoggedInAccountId() = 0;
    virtual void setLastLoggedInAccountId(std::optional<std::string> accountId) = 0;
    /// The account signed in last, kept in the suite. Reading it moves a value
    /// left in the keychain by earlier versions into the suite.
    virtual std::optional<std::string> persistedAccountId() = 0;
    virtual void setPersistedAccountId(std::optional<std::string> accountId) = 0;

    /// Forget cached keychain values (the keychain itself is not touched).
    virtual void clearCachedValues() = 0;
    virtual void clearCachedUserKeyValue() = 0;
    virtual void clearCachedUserPlainKeyValue() = 0;

    /// The PIN code (keychain item without account).
    virtual std::optional<std::string> pincode() const = 0;
    virtual void setPincode(std::optional<std::string> pincode) = 0;
    virtual std::optional<Number> shouldAllowFileProviderAccessWhenPincodeIsSet() const = 0;
    virtual void setShouldAllowFileProviderAccessWhenPincodeIsSet(std::optional<Number> value) = 0;
    /// Stores the value read when the keychain has no item for the setting.
    virtual void setDefaultWithShouldAllowFileProviderAccessWhenPincodeIsSet(Number value) = 0;

#define KORVANA_SETTINGS_DECLARE_FLAG(property, Property, key, registeredDefault)                                     \
    virtual bool property() const = 0;                                                                                 \
    virtual void set##Property(bool value) = 0;                                                                        \
    virtual void setDefaultWith##Property(bool value) = 0;                                                             \
    virtual void remove##property() = 0;
#define KORVANA_SETTINGS_DECLARE_VALUE(property, Property, key, Type, registeredDefault)                              \
    virtual std::optional<Type> property() const = 0;                                                                  \
    virtual void set##Property(std::optional<Type> value) = 0;                                                         \
    virtual void setDefaultWith##Property(Type value) = 0;
#define KORVANA_SETTINGS_DECLARE_KEYCHAIN(property, Property, key, Type)                                              \
    virtual std::optional<Type> property() const = 0;                                                                  \
    virtual void set##Property(std::optional<Type> value) = 0;

    KORVANA_SETTINGS_FLAG_SETTINGS(KORVANA_SETTINGS_DECLARE_FLAG)
    KORVANA_SETTINGS_VALUE_SETTINGS(KORVANA_SETTINGS_DECLARE_VALUE)
    KORVANA_SETTINGS_KEYCHAIN_SETTINGS(KORVANA_SETTINGS_DECLARE_KEYCHAIN)

#undef KORVANA_SETTINGS_DECLARE_FLAG
#undef KORVANA_SETTINGS_DECLARE_VALUE
#undef KORVANA_SETTINGS_DECLARE_KEYCHAIN

    /// Passwords of password-protected share links, by share key, kept in one
    /// keychain item of the current account. Setting none removes one entry.
    virtual std::optional<std::string> fetchExternalSharePassword(std::string_view shareKey) const = 0;
    virtual void setExternalSharePassword(std::optional<std::string> password, std::string_view shareKey) = 0;
    virtual void removeExternalSharePasswords() = 0;

    /// Remembered texts by key, kept like the share passwords.
    virtual std::optional<std::string> fetchRememberableItem(std::string_view key) const = 0;
    virtual void setRememberableItem(std::optional<std::string> item, std::string_view key) = 0;
    virtual void removeRememberableItems() = 0;

    /// Calls `observer` around every change of a property through a setter.
    /// An observer may add and remove observers; one removed while a change is
    /// being announced on another thread may still receive that announcement.
    [[nodiscard]] virtual ObservationToken addObserver(PropertyObserver observer) = 0;
};

} // namespace korvana::settings
