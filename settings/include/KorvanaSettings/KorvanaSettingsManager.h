#pragma once

#include <KorvanaSettings/KvSettingsUserDefaultsProtocol.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <KorvanaCommon/ThreadSafe.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvana::settings {

/// The settings store: plain settings in a settings suite, tokens, the PIN
/// code, key material and per-account values in the keychain behind a value
/// cache.
///
/// Keychain items. The service name of an item is the suite name, ".", and the
/// key ("group.x.KvBUserKey"); the key alone without a suite name. The account
/// is the one given to the operation, else the key itself. The value cache
/// keys an item by "<service>-<account>".
///
/// Payloads by value kind:
/// - text: its UTF-8 bytes;
/// - number: its decimal text (`Number::stringValue`), parsed back strictly;
/// - bytes: as they are;
/// - date: RFC 3339 text in UTC with nanoseconds,
///   "2026-01-02T03:04:05.000000000Z";
/// - text dictionary (share passwords, rememberable items): a JSON object of
///   text values, as UTF-8 bytes.
///
/// Only a keychain setting with a stored default
/// (`shouldAllowFileProviderAccessWhenPincodeIsSet`) falls back to the suite
/// when its item does not exist; tokens, the PIN code, keys and passwords never
/// consult the suite and never reach it.
///
/// Every member may be called from any thread; a per-account operation reads
/// `accountId` once and uses that account throughout.
class KorvanaSettingsManager : public SettingsManagerProtocol {
public:
    /// A manager on the suite of that name, or on the standard suite when no
    /// name is given or the platform refuses the name (a refused name is still
    /// the keychain prefix; an empty name gives no prefix). Without
    /// `disableValueCaching`, keychain values are cached in memory. The
    /// application passes `Keychain::secretService()`.
    ///
    /// Ends by binding to the persisted account: when `persistedAccountId`
    /// has a value it becomes `accountId` and the migrations run.
    KorvanaSettingsManager(std::optional<std::string> suiteName, bool disableValueCaching,
                           std::shared_ptr<platform::Keychain> keychain);

    /// A manager on an explicit suite (tests and tools), with the given
    /// keychain prefix.
    KorvanaSettingsManager(std::shared_ptr<KvSettingsUserDefaultsProtocol> userDefaults,
                           std::optional<std::string> keychainKeyPrefix, bool disableValueCaching,
                           std::shared_ptr<platform::Keychain> keychain);

    ~KorvanaSettingsManager() override;
    KorvanaSettingsManager(const KorvanaSettingsManager&) = delete;
    KorvanaSettingsManager& operator=(const KorvanaSettingsManager&) = delete;

    const std::shared_ptr<KvSettingsUserDefaultsProtocol>& userDefaults() const noexcept { return userDefaults_; }
    const std::shared_ptr<platform::Keychain>& keychain() const noexcept { return keychain_; }
    const std::optional<std::string>& keychainKeyPrefix() const noexcept { return keychainKeyPrefix_; }
    bool isValueCachingEnabled() const noexcept { return valueCache_ != nullptr; }

    // Keychain operations the typed settings are built on. T is one of
    // String, Number, Data, Date.

    /// The item's value: from the value cache (none when the cached value is
    /// of another kind), else from the keychain.
    template <class T>
    std::optional<T> commonKeyChainGetter(std::string_view keyString, const std::optional<std::string>& account) const;

    /// Stores the value, or with none deletes the item; a failure is logged
    /// as "{error} for key {key}" and goes no further.
    template <class T>
    void commonKeyChainSetter(std::string_view keyString, const std::optional<T>& newValue,
                              const std::optional<std::string>& account);

    /// Sets one entry of the text dictionary kept in the item of `keyString`
    /// for `accountId`; none removes the entry.
    void setValue(std::optional<std::string> value, std::string_view keyString, std::string_view nestedKey);

    // SettingsManagerProtocol

    std::optional<std::string> accountId() const override;
    void setAccountId(std::optional<std::string> accountId) override;

    std::optional<std::string> korvanaRefresh(const std::string& account) const override;
    [[nodiscard]] KeychainResult setKorvanaRefresh(std::optional<std::string> token, const std::string& account) override;
    std::optional<std::string> korvanaAccess(const std::string& account) const override;
    [[nodiscard]] KeychainResult setKorvanaAccess(std::optional<std::string> token, const std::string& account) override;
    std::optional<std::string> backupAccess(const std::string& account) const override;
    [[nodiscard]] KeychainResult setBackupAccess(std::optional<std::string> token, const std::string& account) override;
    std::optional<std::string> externalIdmRefresh(const std::string& account) const override;
    [[nodiscard]] KeychainResult setExternalIdmRefresh(std::optional<std::string> token, const std::string& account) override;
    std::optional<std::string> externalIdmTokenId(const std::string& account) const override;
    [[nodiscard]] KeychainResult setExternalIdmTokenId(std::optional<std::string> token, const std::string& account) override;
    std::optional<std::string> externalIdmAccess(const std::string& account) const override;
    [[nodiscard]] KeychainResult setExternalIdmAccess(std::optional<std::string> token, const std::string& account) override;

    std::optional<Number> wasAutoUploadEverEnabled() const override;
    void setWasAutoUploadEverEnabled(std::optional<Number> value) override;
    std::optional<Number> wasAutoUploadMigrationV1Performed() const override;
    void setWasAutoUploadMigrationV1Performed(std::optional<Number> value) override;

    std::optional<std::string> lastLoggedInAccountId() override;
    void setLastLoggedInAccountId(std::optional<std::string> accountId) override;
    std::optional<std::string> persistedAccountId() override;
    void setPersistedAccountId(std::optional<std::string> accountId) override;

    void clearCachedValues() override;
    void clearCachedUserKeyValue() override;
    void clearCachedUserPlainKeyValue() override;

    std::optional<std::string> pincode() const override;
    void setPincode(std::optional<std::string> pincode) override;
    std::optional<Number> shouldAllowFileProviderAccessWhenPincodeIsSet() const override;
    void setShouldAllowFileProviderAccessWhenPincodeIsSet(std::optional<Number> value) override;
    void setDefaultWithShouldAllowFileProviderAccessWhenPincodeIsSet(Number value) override;

#define KORVANA_SETTINGS_OVERRIDE_FLAG(property, Property, key, registeredDefault)                                    \
    bool property() const override;                                                                                    \
    void set##Property(bool value) override;                                                                           \
    void setDefaultWith##Property(bool value) override;                                                                \
    void remove##property() override;
#define KORVANA_SETTINGS_OVERRIDE_VALUE(property, Property, key, Type, registeredDefault)                             \
    std::optional<Type> property() const override;                                                                     \
    void set##Property(std::optional<Type> value) override;                                                            \
    void setDefaultWith##Property(Type value) override;
#define KORVANA_SETTINGS_OVERRIDE_KEYCHAIN(property, Property, key, Type)                                             \
    std::optional<Type> property() const override;                                                                     \
    void set##Property(std::optional<Type> value) override;

    KORVANA_SETTINGS_FLAG_SETTINGS(KORVANA_SETTINGS_OVERRIDE_FLAG)
    KORVANA_SETTINGS_VALUE_SETTINGS(KORVANA_SETTINGS_OVERRIDE_VALUE)
    KORVANA_SETTINGS_KEYCHAIN_SETTINGS(KORVANA_SETTINGS_OVERRIDE_KEYCHAIN)

#undef KORVANA_SETTINGS_OVERRIDE_FLAG
#undef KORVANA_SETTINGS_OVERRIDE_VALUE
#undef KORVANA_SETTINGS_OVERRIDE_KEYCHAIN

    std::optional<std::string> fetchExternalSharePassword(std::string_view shareKey) const override;
    void setExternalSharePassword(std::optional<std::string> password, std::string_view shareKey) override;
    void removeExternalSharePasswords() override;
    std::optional<std::string> fetchRememberableItem(std::string_view key) const override;
    void setRememberableItem(std::optional<std::string> item, std::string_view key) override;
    void removeRememberableItems() override;

    ObservationToken addObserver(PropertyObserver observer) override;

private:
    struct ItemNames {
        std::string service;
        std::string account;
        std::string cacheKey;
    };
    struct ValueCache;
    struct Observers;

    ItemNames itemNames(std::string_view keyString, const std::optional<std::string>& account) const;

    template <class T>
    std::optional<T> extractValue(const Data& payload, const std::string& cacheKey) const;
    template <class T>
    KeychainResult commonKeyChainSetterThrowable(std::string_view keyString, const std::optional<T>& newValue,
                                                 const std::optional<std::string>& account);
    template <class T>
    void setKeychainProperty(std::string_view property, std::string_view keyString, const std::optional<T>& value,
                             const std::optional<std::string>& account);

    std::optional<TextDictionary> unarchiveDictionary(std::string_view keyString,
                                                      const std::optional<std::string>& account) const;
    std::optional<std::string> fetchDictionaryEntry(std::string_view keyString, std::string_view nestedKey) const;

    void migrate(std::string_view sourceKey, std::string_view targetKey, std::string_view property,
                 const std::string& account);

    bool readFlag(std::string_view key) const;
    void writeFlag(std::string_view property, std::string_view key, bool value);
    template <class T>
    std::optional<T> readValue(std::string_view key) const;
    template <class T>
    void writeValue(std::string_view property, std::string_view key, const std::optional<T>& value);
    void registerDefault(std::string_view key, platform::PropertyValue value);
    std::optional<platform::PropertyValue> registeredDefault(std::string_view key) const;
    void reportUnreadable(std::string_view key, std::string_view expected) const;

    void notify(std::string_view property, ChangePhase phase) const;

    std::shared_ptr<KvSettingsUserDefaultsProtocol> userDefaults_;
    std::shared_ptr<platform::Keychain> keychain_;
    std::unique_ptr<ValueCache> valueCache_;
    common::ThreadSafe<std::optional<std::string>> accountId_;
    std::optional<std::string> keychainKeyPrefix_;
    std::shared_ptr<Observers> observers_;
    // The defaults registered through this manager, to answer a broken stored
    // value with the default rather than with nothing.
    common::ThreadSafe<platform::PropertyValue::Dictionary> registeredDefaults_;
    // Keys whose unreadable stored value was logged already (logged once each).
    mutable common::ThreadSafe<std::set<std::string, std::less<>>> reportedKeys_;
};

} // namespace korvana::settings
