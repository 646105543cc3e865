#pragma once

#include <KorvanaPlatform/PropertyValue.h>

#include <memory>
#include <optional>
#include <string_view>

namespace korvana::platform {
class UserDefaults;
}

namespace korvana::settings {

/// The settings manager's view of a settings suite: the operations it calls.
/// Reads answer the stored value, else the default registered in this process.
/// Implementations must be safe to call from several threads.
class KvSettingsUserDefaultsProtocol {
public:
    virtual ~KvSettingsUserDefaultsProtocol() = default;

    /// Stores a value; none removes the key.
    virtual void set(std::string_view key, std::optional<platform::PropertyValue> value) = 0;
    /// Stores a flag (false is stored, not removed).
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void removeObject(std::string_view key) = 0;
    virtual std::optional<platform::PropertyValue> object(std::string_view key) const = 0;
    /// The flag under the key; false when absent or not a flag.
    virtual bool boolValue(std::string_view key) const = 0;
    /// Adds defaults, kept in this process only; a later default for a key
    /// replaces the earlier one.
    virtual void registerDefaults(const platform::PropertyValue::Dictionary& defaults) = 0;

    /// The protocol over a platform suite.
    static std::shared_ptr<KvSettingsUserDefaultsProtocol> forUserDefaults(
        std::shared_ptr<platform::UserDefaults> userDefaults);
};

} // namespace korvana::settings
