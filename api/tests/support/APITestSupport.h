#pragma once

#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaConfig.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::api::testing {

/// The bytes of a body as text.
inline std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

/// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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

/// Drops the REST layer's sessions and waits until the last call has let go
/// of them and each has closed down, so that their connections close now and
/// no session is still closing on another thread when the process ends.
inline bool dropSessions(platform::HttpSessionConfiguration next = {})
{
    std::vector<std::shared_future<void>> ended;
    if (auto current = KorvanaManager::shared().httpSessionManager()) {
        ended = current->sessionsEnded();
    }
    std::weak_ptr<HttpSessionManager> sessions = KorvanaManager::shared().httpSessionManager();
    KorvanaManager::shared().resetHttpSessionManager(std::move(next));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sessions.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    for (const auto& signal : ended) {
        if (signal.wait_until(deadline) != std::future_status::ready) {
            return false;
        }
    }
    return sessions.expired();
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
        dropSessions();
        KorvanaManager::shared().setKorvanaConfig(nullptr);
        KorvanaManager::setTokenPersistenceDelegate({});
        KorvanaManager::setTokenRefresherProvider(nullptr);
    }
    ManagerScope(const ManagerScope&) = delete;
    ManagerScope& operator=(const ManagerScope&) = delete;

    std::shared_ptr<MemoryTokenStore> tokens;
};

} // namespace korvana::api::testing
