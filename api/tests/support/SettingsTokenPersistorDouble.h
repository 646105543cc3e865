/*
 * Maps each token type to its own getter and setter in a settings manager that sits on an
 * in-memory keychain, always for the one account given at construction. Writing and removing share
 * one path, set(), where an absent token means removal. Tests can also reach the keychain and the
 * settings manager behind it to look at what was stored.
 */
#pragma once

#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>

#include <array>
#include <filesystem>
#include <memory>

namespace korvana::api::testing {

/// The business layer's token store, as tests need it: the tokens of one
/// account kept as keychain items through the settings store. `deleteAll`
/// tries all six types and reports false when any failed; removing an absent
/// token counts as success.
class SettingsTokenPersistorDouble : public TokenPersistenceDelegate {
public:
    // settings_ is built from keychain_, so keychain_ must stay declared before it; members are
    // initialised in the order of declaration, not of this list.
    SettingsTokenPersistorDouble(const std::filesystem::path& suiteFile, std::string account)
        : keychain_(platform::Keychain::inMemory())
        , settings_(std::make_shared<settings::KorvanaSettingsManager>(
              settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(suiteFile)),
              std::nullopt, true, keychain_))
        , account_(std::move(account))
    {
    }

    std::optional<std::string> read(TokenType type) override
    {
        switch (type) {
        case TokenType::korvanaRefresh: return settings_->korvanaRefresh(account_);
        case TokenType::korvanaAccess: return settings_->korvanaAccess(account_);
        case TokenType::backupAccess: return settings_->backupAccess(account_);
        case TokenType::externalIdmRefresh: return settings_->externalIdmRefresh(account_);
        case TokenType::externalIdmTokenId: return settings_->externalIdmTokenId(account_);
        case TokenType::externalIdmAccess: return settings_->externalIdmAccess(account_);
        }
        // Reached only by a value outside the six enumerators; the switch has no default.
        return std::nullopt;
    }
    bool write(const std::string& token, TokenType type) override { return set(token, type); }
    bool remove(TokenType type) override { return set(std::nullopt, type); }
    bool deleteAll() override
    {
        bool all = true;
        for (auto type : allTypes) {
            // remove() stands on the left so that it runs even after a failure. If the first
            // removal fails, `all` is false, yet the other five are still tried; with the operands
            // swapped, `&&` would skip them.
            all = remove(type) && all;
        }
        return all;
    }

    // A new token type needs an entry here as well as a case in read() and in set(), or
    // deleteAll() leaves it behind. The sign-in fixture lists stored tokens in this order.
    static constexpr std::array<TokenType, 6> allTypes{TokenType::korvanaRefresh,     TokenType::korvanaAccess,
                                                       TokenType::backupAccess,       TokenType::externalIdmRefresh,
                                                       TokenType::externalIdmTokenId, TokenType::externalIdmAccess};

    // Both accessors return references to members, valid only while this object lives; copy the
    // pointer to keep it longer.
    const std::shared_ptr<platform::Keychain>& keychain() const { return keychain_; }
    const std::shared_ptr<settings::KorvanaSettingsManager>& settings() const { return settings_; }

private:
    // Hands the token to the setter of its type and reduces the keychain result to success or
    // failure, so the error itself is not passed on.
    bool set(std::optional<std::string> token, TokenType type)
    {
        settings::SettingsManagerProtocol::KeychainResult result;
        switch (type) {
        case TokenType::korvanaRefresh: result = settings_->setKorvanaRefresh(std::move(token), account_); break;
        case TokenType::korvanaAccess: result = settings_->setKorvanaAccess(std::move(token), account_); break;
        case TokenType::backupAccess: result = settings_->setBackupAccess(std::move(token), account_); break;
        case TokenType::externalIdmRefresh: result = settings_->setExternalIdmRefresh(std::move(token), account_); break;
        case TokenType::externalIdmTokenId: result = settings_->setExternalIdmTokenId(std::move(token), account_); break;
        case TokenType::externalIdmAccess: result = settings_->setExternalIdmAccess(std::move(token), account_); break;
        }
        return result.has_value();
    }

    std::shared_ptr<platform::Keychain> keychain_;
    std::shared_ptr<settings::KorvanaSettingsManager> settings_;
    std::string account_;
};

} // namespace korvana::api::testing
