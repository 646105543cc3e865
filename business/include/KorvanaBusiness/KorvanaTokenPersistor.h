#pragma once

#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <memory>
#include <string>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

/// The REST client's token store: every kind of token is one keychain item of
/// the settings store, all under the one keychain account the application
/// configures. Holds no token itself; safe from any thread as far as the
/// settings store is.
class KorvanaTokenPersistor final : public api::TokenPersistenceDelegate {
public:
    KorvanaTokenPersistor(std::string keychainAccount,
                          std::shared_ptr<settings::SettingsManagerProtocol> settingsManager);

    std::optional<std::string> read(api::TokenType type) override;
    bool write(const std::string& token, api::TokenType type) override;
    bool remove(api::TokenType type) override;
    /// Removes the kinds in their declaration order and stops at the first
    /// failure (the later kinds stay stored); true when every removal succeeded.
    bool deleteAll() override;

    const std::string& keychainAccount() const noexcept { return keychainAccount_; }

private:
    const std::string keychainAccount_;
    const std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
};

} // namespace korvana::business
