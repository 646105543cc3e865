// The typed settings, expanded from the table in SettingsTable.h.

#include <KorvanaSettings/KorvanaSettingsManager.h>

#include "KeychainValueCoding.h"

namespace korvana::settings {

// Turns one flag row of the table into four methods. The property argument is pasted and
// stringized exactly as spelled: a row with showBadge and ShowBadge would give showBadge(),
// setShowBadge(), setDefaultWithShowBadge() and removeshowBadge(), and writeFlag would receive
// "showBadge" as the name next to the storage key. The getter returns a plain bool, so a caller
// cannot tell a missing flag from a stored one. Keep // comments out of the body, because the
// joined lines would make one swallow the rest of the macro.
#define KORVANA_SETTINGS_DEFINE_FLAG(property, Property, key, registeredDefault)                                      \
    bool KorvanaSettingsManager::property() const                                                                      \
    {                                                                                                                  \
        return readFlag(key);                                                                                          \
    }                                                                                                                  \
    void KorvanaSettingsManager::set##Property(bool value)                                                             \
    {                                                                                                                  \
        writeFlag(#property, key, value);                                                                              \
    }                                                                                                                  \
    void KorvanaSettingsManager::setDefaultWith##Property(bool value)                                                  \
    {                                                                                                                  \
        registerDefault(key, platform::PropertyValue(value));                                                          \
    }                                                                                                                  \
    void KorvanaSettingsManager::remove##property()                                                                    \
    {                                                                                                                  \
        userDefaults_->removeObject(key);                                                                              \
    }

// Differs from the flag form in that reading and writing use std::optional, so a caller can see
// that there is no value and can pass an empty one to the setter. The default setter takes a bare
// Type, since a default must hold a value, and converts it with coding::toPropertyValue before
// registering it. Type has to be a single macro argument: a template type with a comma in it needs
// an alias, or the preprocessor splits it in two.
#define KORVANA_SETTINGS_DEFINE_VALUE(property, Property, key, Type, registeredDefault)                               \
    std::optional<Type> KorvanaSettingsManager::property() const                                                       \
    {                                                                                                                  \
        return readValue<Type>(key);                                                                                   \
    }                                                                                                                  \
    void KorvanaSettingsManager::set##Property(std::optional<Type> value)                                              \
    {                                                                                                                  \
        writeValue<Type>(#property, key, value);                                                                       \
    }                                                                                                                  \
    void KorvanaSettingsManager::setDefaultWith##Property(Type value)                                                  \
    {                                                                                                                  \
        registerDefault(key, coding::toPropertyValue(value));                                                          \
    }

// Keychain entries are addressed by key and account together. accountId() is called again on every
// read and write, so after the account changes the same getter looks up the new account's entry.
// These rows carry no default, and no default setter is generated for them.
#define KORVANA_SETTINGS_DEFINE_KEYCHAIN(property, Property, key, Type)                                               \
    std::optional<Type> KorvanaSettingsManager::property() const                                                       \
    {                                                                                                                  \
        return commonKeyChainGetter<Type>(key, accountId());                                                           \
    }                                                                                                                  \
    void KorvanaSettingsManager::set##Property(std::optional<Type> value)                                              \
    {                                                                                                                  \
        setKeychainProperty<Type>(#property, key, value, accountId());                                                 \
    }

// Each list macro applies the definer it is given to its rows, so the row's argument count must
// match: four for flags, five for values, four for keychain entries. The expansions are whole
// function definitions, hence no semicolons, and they must stay inside this namespace for the
// unqualified class name to resolve.
KORVANA_SETTINGS_FLAG_SETTINGS(KORVANA_SETTINGS_DEFINE_FLAG)
KORVANA_SETTINGS_VALUE_SETTINGS(KORVANA_SETTINGS_DEFINE_VALUE)
KORVANA_SETTINGS_KEYCHAIN_SETTINGS(KORVANA_SETTINGS_DEFINE_KEYCHAIN)

} // namespace korvana::settings
