#pragma once

#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::api::testing {

/// Tokens in memory, for tests.
class MemoryTokenStore : public TokenPersistenceDelegate {
public:
    std::optional<std::string> read(TokenType type) override
    {
        std::lock_guard guard(lock_);
        auto found = tokens_.find(type);
        return found == tokens_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    bool write(const std::string& token, TokenType type) override
    {
        std::lock_guard guard(lock_);
        tokens_[type] = token;
        return true;
    }
    bool remove(TokenType type) override
    {
        std::lock_guard guard(lock_);
        tokens_.erase(type);
        return true;
    }
    bool deleteAll() override
    {
        std::lock_guard guard(lock_);
        tokens_.clear();
        return true;
    }

private:
    std::mutex lock_;
    std::map<TokenType, std::string> tokens_;
};

/// A configuration with all four OAuth2 end points under `authBase`.
inline std::shared_ptr<KorvanaConfig> makeConfig(const std::string& apiBase,
                                                 const std::string& authBase = "https://auth.example.com",
                                                 bool withEndPoints = true)
{
    auto endPoint = [&](const std::string& path) -> KorvanaConfig::EndPoint {
        if (!withEndPoints) {
            return nullptr;
        }
        return std::make_shared<KorvanaAuthenticationEndPoint>(authBase + path);
    };
    return std::make_shared<KorvanaConfig>("client-id", "client-secret", std::nullopt, apiBase,
                                           endPoint("/oauth2/authorize"), endPoint("/oauth2/token"),
                                           endPoint("/oauth2/tokeninfo"), endPoint("/oauth2/revoke"));
}

/// Installs a configuration and a token store for one test and removes them after.
class ManagerScope {
public:
    explicit ManagerScope(const std::string& apiBase, std::optional<std::string> accessToken = std::nullopt)
        : tokens(std::make_shared<MemoryTokenStore>())
    {
        if (accessToken) {
            tokens->write(*accessToken, TokenType::korvanaAccess);
        }
        KorvanaManager::shared().setKorvanaConfig(makeConfig(apiBase));
        KorvanaManager::setTokenPersistenceDelegate(tokens);
    }
    ~ManagerScope()
    {
        KorvanaManager::shared().setKorvanaConfig(nullptr);
        KorvanaManager::setTokenPersistenceDelegate({});
        KorvanaManager::setTokenRefresherProvider(nullptr);
    }
    ManagerScope(const ManagerScope&) = delete;
    ManagerScope& operator=(const ManagerScope&) = delete;

    std::shared_ptr<MemoryTokenStore> tokens;
};

} // namespace korvana::api::testing
