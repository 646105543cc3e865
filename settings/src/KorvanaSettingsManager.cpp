/*
 * Reads and writes the settings in two stores: a suite for plain values and the keychain for
 * secrets and values tied to an account. Keychain reads go through an optional cache of decoded
 * values, then the keychain, and for one key the suite; writes update the keychain first and the
 * cache after it. The bound account selects the item for most keychain settings, and binding one
 * moves values from older keys to their present ones. Property setters wrap the write in a
 * `willChange` and a `didChange` notification, delivered on the calling thread.
 */
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include "KeychainValueCoding.h"

#include <KorvanaCommon/Cache.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/Redaction.h>
#include <KorvanaPlatform/UserDefaults.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace korvana::settings {

namespace {

// The local static opens the channel on the first log call, and the language makes that
// initialisation happen once even with several threads.
const std::shared_ptr<platform::LogChannel>& settingsLog()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Settings", 1);
    return channel;
}

// Keychain keys of the members written by hand.
constexpr std::string_view korvanaRefreshTokenKey = "KorvanaRefreshToken";
constexpr std::string_view korvanaAccessTokenKey = "KorvanaAccessToken";
constexpr std::string_view backupAccessTokenKey = "KorvanaBackupAccessToken";
constexpr std::string_view externalIdmRefreshTokenKey = "ExternalIDMRefreshToken";
constexpr std::string_view externalIdmIdTokenKey = "ExternalIDMIDToken";
constexpr std::string_view externalIdmAccessTokenKey = "ExternalIDMAccessToken";
constexpr std::string_view pincodeKey = "KvBPassword";
constexpr std::string_view fileProviderAccessKey = "shouldAllowFileProviderAccessWhenPincodeIsSet";
constexpr std::string_view migrationV1PerformedKey = "wasAutoUploadMigrationV1PerformedV2";
constexpr std::string_view everEnabledKey = "wasAutoUploadEverEnabledV2";
// These two keys are sources for `migrate`, which moves their values to the "V2" keys above; the
// accessors read and write the "V2" keys.
constexpr std::string_view migrationV1PerformedSourceKey = "wasAutoUploadMigrationV1Performed";
constexpr std::string_view everEnabledSourceKey = "wasAutoUploadEverEnabled";
constexpr std::string_view lastLoggedInAccountIdKey = "KvBLastLoggedInAccountId";
constexpr std::string_view externalSharesKey = "KvBExternalShares";
constexpr std::string_view rememberableItemsKey = "KvBRememberableItems";

// Only a keychain setting with a stored default may answer from the suite when
// its item is missing. Secrets (tokens, PIN code, keys, passwords) never do:
// a value planted in the plain-text suite must not pass for a secret.
bool hasSuiteDefault(std::string_view keyString)
{
    return keyString == fileProviderAccessKey;
}

// A name whose suite cannot be opened falls back to the standard defaults, just as no name does.
std::shared_ptr<platform::UserDefaults> openSuite(const std::optional<std::string>& suiteName)
{
    if (suiteName) {
        if (auto suite = platform::UserDefaults::suite(*suiteName)) {
            return suite;
        }
    }
    return platform::UserDefaults::standard();
}

// An empty name counts as no prefix, otherwise service names would start with a bare dot. The
// result depends on the name alone, so keychain names stay the same even when `openSuite` fell
// back to the standard defaults.
std::optional<std::string> prefixFor(const std::optional<std::string>& suiteName)
{
    if (suiteName && !suiteName->empty()) {
        return suiteName;
    }
    return std::nullopt;
}

} // namespace

// Defined here and only declared in the class. The variant lists the four types a keychain item
// can decode to, so a new keychain type must be added here as well as in the instantiations below.
struct KorvanaSettingsManager::ValueCache {
    using CachedValue = std::variant<String, Number, Data, Date>;
    common::Cache<std::string, CachedValue> cache;
};

// The mutex guards both `nextId` and `entries`. Ids only grow, so walking the map visits observers
// in the order they were added. Each callback is shared, which keeps it alive while `notify` runs
// it even if it is removed meanwhile.
struct KorvanaSettingsManager::Observers {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<const PropertyObserver>> entries;
};

namespace {

// Removes its observer when the last copy of the token goes.
struct ObserverRegistration {
    explicit ObserverRegistration(std::function<void()> removeObserver)
        : remove(std::move(removeObserver))
    {
    }
    // A copy would run `remove` a second time for the same observer, so sharing goes through the
    // `shared_ptr` around this object instead.
    ObserverRegistration(const ObserverRegistration&) = delete;
    ObserverRegistration& operator=(const ObserverRegistration&) = delete;
    ~ObserverRegistration() { remove(); }

    std::function<void()> remove;
};

} // namespace

// Opens the suite by name and passes the same name on as keychain prefix, so managers with
// different suite names use different keychain items.
KorvanaSettingsManager::KorvanaSettingsManager(std::optional<std::string> suiteName, bool disableValueCaching,
                                               std::shared_ptr<platform::Keychain> keychain)
    : KorvanaSettingsManager(KvSettingsUserDefaultsProtocol::forUserDefaults(openSuite(suiteName)),
                             prefixFor(suiteName), disableValueCaching, std::move(keychain))
{
}

// Needs both stores and throws `std::invalid_argument` when either is null. With caching disabled
// `valueCache_` stays null, which is what the other methods test. Construction is not read-only:
// binding the last account can move its identifier from the keychain to the suite and run the
// migrations.
KorvanaSettingsManager::KorvanaSettingsManager(std::shared_ptr<KvSettingsUserDefaultsProtocol> userDefaults,
                                               std::optional<std::string> keychainKeyPrefix,
                                               bool disableValueCaching,
                                               std::shared_ptr<platform::Keychain> keychain)
    : userDefaults_(std::move(userDefaults))
    , keychain_(std::move(keychain))
    , valueCache_(disableValueCaching ? nullptr : std::make_unique<ValueCache>())
    , keychainKeyPrefix_(keychainKeyPrefix && !keychainKeyPrefix->empty() ? std::move(keychainKeyPrefix)
                                                                           : std::nullopt)
    , observers_(std::make_shared<Observers>())
{
    // Has to come before the account lookup below, which uses both pointers.
    if (!userDefaults_ || !keychain_) {
        throw std::invalid_argument("KorvanaSettingsManager needs a settings suite and a keychain");
    }
    // Bind to the account signed in last. Called non-virtually: a subclass is
    // not constructed yet.
    if (auto persisted = KorvanaSettingsManager::persistedAccountId()) {
        KorvanaSettingsManager::setAccountId(std::move(persisted));
    }
}

// Defaulted here because destroying the `unique_ptr` needs the complete `ValueCache`, which only
// this source file defines.
KorvanaSettingsManager::~KorvanaSettingsManager() = default;

// MARK: - Naming and keychain access

KorvanaSettingsManager::ItemNames KorvanaSettingsManager::itemNames(std::string_view keyString,
                                                                    const std::optional<std::string>& account) const
{
    // With prefix "group", key "KvBUserKey" and account "42" the service is "group.KvBUserKey",
    // the account "42" and the cache key "group.KvBUserKey-42". Without an account the key stands
    // in for it, so "KvBPassword" without a prefix gives "KvBPassword" twice and the cache key
    // "KvBPassword-KvBPassword". Changing this scheme would leave items already stored under the
    // old names unfound.
    ItemNames names;
    names.service = keychainKeyPrefix_ ? *keychainKeyPrefix_ + "." + std::string(keyString) : std::string(keyString);
    names.account = account ? *account : std::string(keyString);
    names.cacheKey = names.service + "-" + names.account;
    return names;
}

// Looks in the cache, then the keychain, then for the one permitted key in the suite. None can
// mean a missing item, a keychain failure, an undecodable payload or a cached value of another
// type; the caller cannot tell them apart, only the log can.
template <class T>
std::optional<T> KorvanaSettingsManager::commonKeyChainGetter(std::string_view keyString,
                                                              const std::optional<std::string>& account) const
{
    const ItemNames names = itemNames(keyString, account);
    if (valueCache_) {
        if (auto cached = valueCache_->cache.object(names.cacheKey)) {
            // A cached value of another kind answers nothing, without a keychain access.
            if (auto* value = std::get_if<T>(&*cached)) {
                return std::move(*value);
            }
            return std::nullopt;
        }
    }
    auto fetched = keychain_->fetch(names.service, names.account);
    if (fetched) {
        return extractValue<T>(*fetched, names.cacheKey);
    }
    // Other errors, such as a keychain that refuses access, do not reach the suite default: the
    // item may exist, and answering the default would hide its real value.
    if (fetched.error().code == platform::KeychainError::Code::itemNotFound) {
        if (hasSuiteDefault(keyString)) {
            // Uses the service name because
            // `setDefaultWithShouldAllowFileProviderAccessWhenPincodeIsSet` stores the default
            // under it. The answer is not put in the cache, so a default changed later is seen by
            // the next read.
            if (auto stored = userDefaults_->object(names.service)) {
                return coding::fromPropertyValue<T>(*stored);
            }
        }
        settingsLog()->info("No keychain entry found for key {}", names.service);
        return std::nullopt;
    }
    settingsLog()->warning("{} for key: {}", fetched.error().description(), names.service);
    return std::nullopt;
}

// Decodes a fetched payload and caches the result. An empty payload is a valid empty text or empty
// data, but means no value for a Date or a Number.
template <class T>
std::optional<T> KorvanaSettingsManager::extractValue(const Data& payload, const std::string& cacheKey) const
{
    std::optional<T> result;
    if constexpr (std::is_same_v<T, String>) {
        // The text itself is a secret (token, PIN code, password): only its size is logged.
        result = coding::decode<String>(payload);
        // Dereferencing is valid because decoding a String cannot fail, not even for an empty
        // payload.
        settingsLog()->debug("string for {}: {} ({} bytes)", cacheKey, platform::redacted(*result), payload.size());
    } else if constexpr (std::is_same_v<T, Data>) {
        settingsLog()->debug("data for {}: {} bytes", cacheKey, payload.size());
        result = payload;
    } else if constexpr (std::is_same_v<T, Date>) {
        if (payload.empty()) {
            settingsLog()->debug("nothing found for {} - type was {}", cacheKey, "Date");
            return std::nullopt;
        }
        settingsLog()->debug("date data for {}: {} bytes", cacheKey, payload.size());
        result = coding::decode<Date>(payload);
    } else {
        static_assert(std::is_same_v<T, Number>);
        if (payload.empty()) {
            settingsLog()->debug("nothing found for {} - type was {}", cacheKey, "NSNumber");
            return std::nullopt;
        }
        settingsLog()->debug("number for {}: {} bytes", cacheKey, payload.size());
        result = coding::decode<Number>(payload);
    }
    // A failed decode is not cached, so the next read goes to the keychain again.
    if (result && valueCache_) {
        valueCache_->cache.setObject(ValueCache::CachedValue(*result), cacheKey);
    }
    return result;
}

// Saves a value, or deletes the item when `newValue` is none, and reports failure as a result
// instead of logging it alone. Deleting an item that does not exist counts as success, so callers
// can clear a setting without checking for it first.
template <class T>
SettingsManagerProtocol::KeychainResult KorvanaSettingsManager::commonKeyChainSetterThrowable(
    std::string_view keyString, const std::optional<T>& newValue, const std::optional<std::string>& account)
{
    const ItemNames names = itemNames(keyString, account);
    if (!newValue) {
        auto removed = keychain_->remove(names.service, names.account);
        // Whatever the outcome, the cached value may no longer be what the
        // keychain holds: the next read asks the keychain.
        if (valueCache_) {
            valueCache_->cache.removeValue(names.cacheKey);
        }
        if (removed) {
            settingsLog()->debug("deleted: {}/{}", names.service, names.account);
            return {};
        }
        if (removed.error().code == platform::KeychainError::Code::itemNotFound) {
            settingsLog()->info("unable to delete: {}/{}. No items stored", names.service, names.account);
            return {};
        }
        settingsLog()->error("unable to delete: {}/{}. error: {}", names.service, names.account,
                             removed.error().description());
        return std::unexpected(removed.error());
    }
    const Data payload = coding::encode(*newValue);
    // The early return keeps a value that was not saved out of the cache; an entry from before
    // stays as it was.
    if (auto saved = keychain_->save(names.service, names.account, payload); !saved) {
        return std::unexpected(saved.error());
    }
    // The cache gets the typed value rather than the payload, so the next read of the same type
    // needs no decoding.
    if (valueCache_) {
        valueCache_->cache.setObject(ValueCache::CachedValue(*newValue), names.cacheKey);
    }
    settingsLog()->debug("saved: {}/{}", names.service, names.account);
    return {};
}

// For setters that have no way to return an error: a failed write or delete ends in the log and
// the caller is not told.
template <class T>
void KorvanaSettingsManager::commonKeyChainSetter(std::string_view keyString, const std::optional<T>& newValue,
                                                  const std::optional<std::string>& account)
{
    if (auto result = commonKeyChainSetterThrowable<T>(keyString, newValue, account); !result) {
        settingsLog()->error("{} for key {}", result.error().description(), keyString);
    }
}

// `didChange` is sent whether or not the keychain accepted the value, so an observer that needs
// the outcome has to read the property again.
template <class T>
void KorvanaSettingsManager::setKeychainProperty(std::string_view property, std::string_view keyString,
                                                 const std::optional<T>& value,
                                                 const std::optional<std::string>& account)
{
    notify(property, ChangePhase::willChange);
    commonKeyChainSetter<T>(keyString, value, account);
    notify(property, ChangePhase::didChange);
}

// The template bodies are visible only in this source file, so code elsewhere that uses them with
// one of these types links against the instantiations made here. Dictionary is left out because it
// has no keychain encoding.
#define KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN(T)                                                                      \
    template std::optional<T> KorvanaSettingsManager::commonKeyChainGetter<T>(                                         \
        std::string_view, const std::optional<std::string>&) const;                                                    \
    template void KorvanaSettingsManager::commonKeyChainSetter<T>(std::string_view, const std::optional<T>&,           \
                                                                  const std::optional<std::string>&);                  \
    template void KorvanaSettingsManager::setKeychainProperty<T>(std::string_view, std::string_view,                   \
                                                                 const std::optional<T>&,                              \
                                                                 const std::optional<std::string>&);
KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN(String)
KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN(Number)
KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN(Data)
KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN(Date)
#undef KORVANA_SETTINGS_INSTANTIATE_KEYCHAIN

// MARK: - Account binding and migrations

std::optional<std::string> KorvanaSettingsManager::accountId() const
{
    return accountId_.value();
}

// Binds the manager to an account for later reads and writes, then runs the migrations for it. It
// does not store the identifier: `setPersistedAccountId` does that. Passing none unbinds the
// account, after which account settings use the key itself as the account name.
void KorvanaSettingsManager::setAccountId(std::optional<std::string> accountId)
{
    accountId_.setValue(accountId);
    if (!accountId) {
        return;
    }
    // The migrations work on the account just written, even if another thread
    // changes `accountId` meanwhile.
    migrate(migrationV1PerformedSourceKey, migrationV1PerformedKey, "wasAutoUploadMigrationV1Performed", *accountId);
    migrate(everEnabledSourceKey, everEnabledKey, "wasAutoUploadEverEnabled", *accountId);
}

// Moves one number from its source item to its target item within the same account. Without a
// source it does nothing, so calling it for every binding is harmless once the source is gone. If
// there is one, its value replaces whatever the target holds, and observers hear of the change
// under `property`.
void KorvanaSettingsManager::migrate(std::string_view sourceKey, std::string_view targetKey,
                                     std::string_view property, const std::string& account)
{
    auto value = commonKeyChainGetter<Number>(sourceKey, account);
    if (!value) {
        return;
    }
    setKeychainProperty<Number>(property, targetKey, value, account);
    commonKeyChainSetter<Number>(sourceKey, std::nullopt, account);
}

// MARK: - Tokens

#define KORVANA_SETTINGS_TOKEN(getter, Setter, key)                                                                   \
    std::optional<std::string> KorvanaSettingsManager::getter(const std::string& account) const                        \
    {                                                                                                                  \
        return commonKeyChainGetter<String>(key, account);                                                             \
    }                                                                                                                  \
    SettingsManagerProtocol::KeychainResult KorvanaSettingsManager::Setter(std::optional<std::string> token,           \
                                                                           const std::string& account)                 \
    {                                                                                                                  \
        return commonKeyChainSetterThrowable<String>(key, token, account);                                             \
    }
// Tokens take their account from the caller instead of from `accountId`, so tokens of an account
// that is not bound can be read and written too. The setters return the keychain result, send no
// notification, and delete the item when the token is none.
KORVANA_SETTINGS_TOKEN(korvanaRefresh, setKorvanaRefresh, korvanaRefreshTokenKey)
KORVANA_SETTINGS_TOKEN(korvanaAccess, setKorvanaAccess, korvanaAccessTokenKey)
KORVANA_SETTINGS_TOKEN(backupAccess, setBackupAccess, backupAccessTokenKey)
KORVANA_SETTINGS_TOKEN(externalIdmRefresh, setExternalIdmRefresh, externalIdmRefreshTokenKey)
KORVANA_SETTINGS_TOKEN(externalIdmTokenId, setExternalIdmTokenId, externalIdmIdTokenKey)
KORVANA_SETTINGS_TOKEN(externalIdmAccess, setExternalIdmAccess, externalIdmAccessTokenKey)
#undef KORVANA_SETTINGS_TOKEN

// MARK: - Keychain-backed members

std::optional<Number> KorvanaSettingsManager::wasAutoUploadEverEnabled() const
{
    // The account is looked up at each call, so the same getter answers for another account after
    // `setAccountId`.
    return commonKeyChainGetter<Number>(everEnabledKey, accountId());
}

void KorvanaSettingsManager::setWasAutoUploadEverEnabled(std::optional<Number> value)
{
    setKeychainProperty<Number>("wasAutoUploadEverEnabled", everEnabledKey, value, accountId());
}

std::optional<Number> KorvanaSettingsManager::wasAutoUploadMigrationV1Performed() const
{
    return commonKeyChainGetter<Number>(migrationV1PerformedKey, accountId());
}

void KorvanaSettingsManager::setWasAutoUploadMigrationV1Performed(std::optional<Number> value)
{
    setKeychainProperty<Number>("wasAutoUploadMigrationV1Performed", migrationV1PerformedKey, value, accountId());
}

std::optional<std::string> KorvanaSettingsManager::pincode() const
{
    // Passing no account makes the key stand in for it, so there is one PIN code item for all
    // accounts of this prefix. The setter must pass none as well, or it would write a different
    // item.
    return commonKeyChainGetter<String>(pincodeKey, std::nullopt);
}

void KorvanaSettingsManager::setPincode(std::optional<std::string> pincode)
{
    setKeychainProperty<String>("pincode", pincodeKey, pincode, std::nullopt);
}

std::optional<Number> KorvanaSettingsManager::shouldAllowFileProviderAccessWhenPincodeIsSet() const
{
    // The one getter that can answer from the suite: a stored keychain item wins, and the default
    // is used only while the keychain reports the item as not found.
    return commonKeyChainGetter<Number>(fileProviderAccessKey, std::nullopt);
}

void KorvanaSettingsManager::setShouldAllowFileProviderAccessWhenPincodeIsSet(std::optional<Number> value)
{
    setKeychainProperty<Number>("shouldAllowFileProviderAccessWhenPincodeIsSet", fileProviderAccessKey, value,
                                std::nullopt);
}

// The suite key includes the keychain prefix, if there is one, unlike the plain keys that
// `readFlag` and `readValue` use. It bypasses `registerDefault`, so `registeredDefault` does not
// know this value.
void KorvanaSettingsManager::setDefaultWithShouldAllowFileProviderAccessWhenPincodeIsSet(Number value)
{
    // Kept in the suite under the item's service name; a keychain read answers
    // it while the item does not exist.
    userDefaults_->set(itemNames(fileProviderAccessKey, std::nullopt).service, value.propertyValue());
}

// MARK: - Account identifiers

std::optional<std::string> KorvanaSettingsManager::persistedAccountId()
{
    // Reads the suite first but lets a keychain value win, since a value still in the keychain has
    // yet to be moved. This makes the getter a writer: the first call after such a find sends
    // notifications for "persistedAccountId" and removes the keychain item, and later calls are
    // answered by the suite.
    std::optional<std::string> suiteValue;
    if (auto stored = userDefaults_->object(lastLoggedInAccountIdKey)) {
        // An entry that is not text counts as no identifier.
        if (const auto* text = stored->asString()) {
            suiteValue = *text;
        }
    }
    // Earlier versions kept the identifier in the keychain: move it to the suite.
    if (auto keychainValue = commonKeyChainGetter<String>(lastLoggedInAccountIdKey, std::nullopt)) {
        setPersistedAccountId(keychainValue);
        commonKeyChainSetter<String>(lastLoggedInAccountIdKey, std::nullopt, std::nullopt);
        return keychainValue;
    }
    return suiteValue;
}

void KorvanaSettingsManager::setPersistedAccountId(std::optional<std::string> accountId)
{
    writeValue<String>("persistedAccountId", lastLoggedInAccountIdKey, accountId);
}

std::optional<std::string> KorvanaSettingsManager::lastLoggedInAccountId()
{
    return persistedAccountId();
}

// Observers see nested pairs: `willChange` for "lastLoggedInAccountId", then both phases for
// "persistedAccountId" from the inner write, then `didChange` for "lastLoggedInAccountId". The
// account in use does not change; that takes `setAccountId`.
void KorvanaSettingsManager::setLastLoggedInAccountId(std::optional<std::string> accountId)
{
    notify("lastLoggedInAccountId", ChangePhase::willChange);
    setPersistedAccountId(std::move(accountId));
    notify("lastLoggedInAccountId", ChangePhase::didChange);
}

// MARK: - Cache clearing

void KorvanaSettingsManager::clearCachedValues()
{
    // Drops the copies in memory and leaves the keychain alone, so the next read of each setting
    // fetches its item again. This is how a change made by another process becomes visible.
    if (valueCache_) {
        valueCache_->cache.removeAllObjects();
    }
}

// Clears the entry of the account bound at the time of the call; an entry cached for another
// account stays.
void KorvanaSettingsManager::clearCachedUserKeyValue()
{
    if (valueCache_) {
        valueCache_->cache.removeValue(itemNames(keys::userKey, accountId()).cacheKey);
    }
}

// Follows the same account rule as `clearCachedUserKeyValue`.
void KorvanaSettingsManager::clearCachedUserPlainKeyValue()
{
    if (valueCache_) {
        valueCache_->cache.removeValue(itemNames(keys::userPlainKey, accountId()).cacheKey);
    }
}

// MARK: - Text dictionaries in one keychain item

std::optional<TextDictionary> KorvanaSettingsManager::unarchiveDictionary(
    std::string_view keyString, const std::optional<std::string>& account) const
{
    // The cache holds the raw bytes, so the JSON is parsed again on each lookup. A missing item
    // and bytes that do not decode both give none.
    auto bytes = commonKeyChainGetter<Data>(keyString, account);
    if (!bytes) {
        return std::nullopt;
    }
    return coding::decodeTextDictionary(*bytes);
}

std::optional<std::string> KorvanaSettingsManager::fetchDictionaryEntry(std::string_view keyString,
                                                                        std::string_view nestedKey) const
{
    auto dictionary = unarchiveDictionary(keyString, accountId());
    if (!dictionary) {
        return std::nullopt;
    }
    // The map's transparent comparator lets `find` take the `string_view` without building a
    // string.
    if (auto found = dictionary->find(nestedKey); found != dictionary->end()) {
        return found->second;
    }
    return std::nullopt;
}

// Changes one entry by reading the whole dictionary, editing it and saving it again as one item. A
// value of none removes the entry; removing the last one stores "{}" and keeps the item, while
// `removeExternalSharePasswords` and `removeRememberableItems` delete it. No observers are
// notified.
void KorvanaSettingsManager::setValue(std::optional<std::string> value, std::string_view keyString,
                                      std::string_view nestedKey)
{
    // Read once, so the dictionary is saved to the account it was loaded from even if `accountId`
    // changes in between.
    const auto account = accountId();
    TextDictionary dictionary = unarchiveDictionary(keyString, account).value_or(TextDictionary{});
    if (value) {
        dictionary.insert_or_assign(std::string(nestedKey), std::move(*value));
    } else if (auto found = dictionary.find(nestedKey); found != dictionary.end()) {
        dictionary.erase(found);
    }
    auto archive = coding::encodeTextDictionary(dictionary);
    if (!archive) {
        // The message names the keys but not the value, which can be a password.
        settingsLog()->error("Failed creating archive for key {} nestedKey {} {}", keyString, nestedKey,
                             "a key or value is not valid UTF-8 text");
        return;
    }
    commonKeyChainSetter<Data>(keyString, archive, account);
}

std::optional<std::string> KorvanaSettingsManager::fetchExternalSharePassword(std::string_view shareKey) const
{
    return fetchDictionaryEntry(externalSharesKey, shareKey);
}

void KorvanaSettingsManager::setExternalSharePassword(std::optional<std::string> password, std::string_view shareKey)
{
    setValue(std::move(password), externalSharesKey, shareKey);
}

// Deletes the single item that holds the passwords of all shares of the bound account; other
// accounts keep theirs.
void KorvanaSettingsManager::removeExternalSharePasswords()
{
    commonKeyChainSetter<Data>(externalSharesKey, std::nullopt, accountId());
}

std::optional<std::string> KorvanaSettingsManager::fetchRememberableItem(std::string_view key) const
{
    return fetchDictionaryEntry(rememberableItemsKey, key);
}

// Same storage as the share passwords but in an item of its own, so clearing one group leaves the
// other untouched.
void KorvanaSettingsManager::setRememberableItem(std::optional<std::string> item, std::string_view key)
{
    setValue(std::move(item), rememberableItemsKey, key);
}

void KorvanaSettingsManager::removeRememberableItems()
{
    commonKeyChainSetter<Data>(rememberableItemsKey, std::nullopt, accountId());
}

// MARK: - Suite-backed values

bool KorvanaSettingsManager::readFlag(std::string_view key) const
{
    // Nothing stored reads as false. A stored value of another kind is reported and then replaced
    // by the registered default, or by false when there is none; the stored value itself is not
    // changed.
    auto stored = userDefaults_->object(key);
    if (!stored) {
        return false;
    }
    if (auto flag = stored->asBool()) {
        return *flag;
    }
    reportUnreadable(key, "flag");
    if (auto fallback = registeredDefault(key)) {
        return fallback->asBool().value_or(false);
    }
    return false;
}

// Observers are told even when the new value equals the old one, since no comparison is made.
void KorvanaSettingsManager::writeFlag(std::string_view property, std::string_view key, bool value)
{
    notify(property, ChangePhase::willChange);
    userDefaults_->setBool(key, value);
    notify(property, ChangePhase::didChange);
}

// Answers none when nothing is stored. Text stored under "sortOption", which is a Number, is
// logged as not a number and then reads as the registered default, or as none if no default was
// registered for that key.
template <class T>
std::optional<T> KorvanaSettingsManager::readValue(std::string_view key) const
{
    auto stored = userDefaults_->object(key);
    if (!stored) {
        return std::nullopt;
    }
    if (auto value = coding::fromPropertyValue<T>(*stored)) {
        return value;
    }
    reportUnreadable(key, coding::kindName<T>());
    if (auto fallback = registeredDefault(key)) {
        return coding::fromPropertyValue<T>(*fallback);
    }
    return std::nullopt;
}

// Writing none removes the entry instead of storing an empty value, so the next read finds no
// stored value of its own under the key.
template <class T>
void KorvanaSettingsManager::writeValue(std::string_view property, std::string_view key,
                                        const std::optional<T>& value)
{
    notify(property, ChangePhase::willChange);
    if (value) {
        userDefaults_->set(key, coding::toPropertyValue(*value));
    } else {
        userDefaults_->removeObject(key);
    }
    notify(property, ChangePhase::didChange);
}

// Data is missing here because no row of the value list uses it; a suite setting of that type
// would need its own line.
#define KORVANA_SETTINGS_INSTANTIATE_VALUE(T)                                                                         \
    template std::optional<T> KorvanaSettingsManager::readValue<T>(std::string_view) const;                            \
    template void KorvanaSettingsManager::writeValue<T>(std::string_view, std::string_view, const std::optional<T>&);
KORVANA_SETTINGS_INSTANTIATE_VALUE(String)
KORVANA_SETTINGS_INSTANTIATE_VALUE(Number)
KORVANA_SETTINGS_INSTANTIATE_VALUE(Date)
KORVANA_SETTINGS_INSTANTIATE_VALUE(Dictionary)
#undef KORVANA_SETTINGS_INSTANTIATE_VALUE

void KorvanaSettingsManager::registerDefault(std::string_view key, platform::PropertyValue value)
{
    // Keeps a copy of the default beside the one given to the suite. `readFlag` and `readValue`
    // need it when the suite returns a stored value they cannot read, because that value hides the
    // registered one. The copy is made first, as the next statement moves `value` away.
    registeredDefaults_.modify(
        [&](platform::PropertyValue::Dictionary& defaults) { defaults.insert_or_assign(std::string(key), value); });
    userDefaults_->registerDefaults(platform::PropertyValue::Dictionary{{std::string(key), std::move(value)}});
}

std::optional<platform::PropertyValue> KorvanaSettingsManager::registeredDefault(std::string_view key) const
{
    return registeredDefaults_.withValue(
        [&](const platform::PropertyValue::Dictionary& defaults) -> std::optional<platform::PropertyValue> {
            if (auto found = defaults.find(key); found != defaults.end()) {
                return found->second;
            }
            return std::nullopt;
        });
}

// Logs an unreadable key once in the lifetime of this manager, so a setting read often does not
// flood the log.
void KorvanaSettingsManager::reportUnreadable(std::string_view key, std::string_view expected) const
{
    // `emplace` reports in `second` whether the key was new, which makes the check and the marking
    // a single step.
    const bool first = reportedKeys_.modify(
        [&](std::set<std::string, std::less<>>& reported) { return reported.emplace(key).second; });
    if (first) {
        // An error: the store's channel writes errors only.
        settingsLog()->error("The value stored for {} is not a {}; its default is used instead", key, expected);
    }
}

// MARK: - Observation

ObservationToken KorvanaSettingsManager::addObserver(PropertyObserver observer)
{
    // The caller must keep the returned token: when its last copy is destroyed, the observer is
    // removed. Ids are not reused while the manager lives, so an old token cannot remove a newer
    // observer.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(observers_->mutex);
        id = observers_->nextId++;
        observers_->entries.emplace(id, std::make_shared<const PropertyObserver>(std::move(observer)));
    }
    // The token may outlive the manager: it holds the observer list weakly.
    return std::make_shared<ObserverRegistration>([weakObservers = std::weak_ptr<Observers>(observers_), id] {
        if (auto observers = weakObservers.lock()) {
            // Declared before the lock so that it is destroyed after the mutex is released.
            // Destroying the callback can run code of its captured objects, and if that adds or
            // removes an observer it would otherwise wait for a mutex this thread already holds.
            std::shared_ptr<const PropertyObserver> removed;
            std::lock_guard lock(observers->mutex);
            if (auto found = observers->entries.find(id); found != observers->entries.end()) {
                removed = std::move(found->second);
                observers->entries.erase(found);
            }
        }
    });
}

// Works on a snapshot of the list taken under the lock. An observer removed during a round can
// therefore still be called in that round, and one added during it is first called in the next.
void KorvanaSettingsManager::notify(std::string_view property, ChangePhase phase) const
{
    // Called outside the lock, so an observer may add or remove observers.
    std::vector<std::shared_ptr<const PropertyObserver>> observers;
    {
        std::lock_guard lock(observers_->mutex);
        observers.reserve(observers_->entries.size());
        for (const auto& [id, observer] : observers_->entries) {
            observers.push_back(observer);
        }
    }
    // The shared pointers in the snapshot keep each callback alive here, even if its token is
    // destroyed by an earlier observer in this loop.
    for (const auto& observer : observers) {
        (*observer)(property, phase);
    }
}

} // namespace korvana::settings
