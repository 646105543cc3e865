/*
 * Adapts a platform::UserDefaults store to the KvSettingsUserDefaultsProtocol interface, so
 * callers can depend on the interface alone. The factory checks the pointer and wraps it in a
 * file-local adapter, whose methods forward each call to the store and keep no cache of their own.
 */
#include <KorvanaSettings/KvSettingsUserDefaultsProtocol.h>

#include <KorvanaPlatform/UserDefaults.h>

#include <stdexcept>
#include <utility>

namespace korvana::settings {

namespace {

class PlatformUserDefaults final : public KvSettingsUserDefaultsProtocol {
public:
    explicit PlatformUserDefaults(std::shared_ptr<platform::UserDefaults> userDefaults)
        : userDefaults_(std::move(userDefaults))
    {
    }

    void set(std::string_view key, std::optional<platform::PropertyValue> value) override
    {
        userDefaults_->set(key, std::move(value));
    }
    void setBool(std::string_view key, bool value) override { userDefaults_->setBool(key, value); }
    void removeObject(std::string_view key) override { userDefaults_->removeObject(key); }
    std::optional<platform::PropertyValue> object(std::string_view key) const override
    {
        return userDefaults_->object(key);
    }
    bool boolValue(std::string_view key) const override { return userDefaults_->boolValue(key); }
    void registerDefaults(const platform::PropertyValue::Dictionary& defaults) override
    {
        userDefaults_->registerDefaults(defaults);
    }

private:
    // Shared ownership keeps the store alive for as long as the adapter exists.
    std::shared_ptr<platform::UserDefaults> userDefaults_;
};

} // namespace

std::shared_ptr<KvSettingsUserDefaultsProtocol> KvSettingsUserDefaultsProtocol::forUserDefaults(
    std::shared_ptr<platform::UserDefaults> userDefaults)
{
    // The adapter's methods dereference userDefaults_ without a check, so null has to be stopped
    // here, the one place that creates the adapter.
    if (!userDefaults) {
        throw std::invalid_argument("KvSettingsUserDefaultsProtocol needs a settings suite");
    }
    return std::make_shared<PlatformUserDefaults>(std::move(userDefaults));
}

} // namespace korvana::settings
