/*
 * Turns keychain errors into text and provides a keychain that lives in memory only. Its items sit
 * in one map keyed by service and account, and each operation holds the mutex from start to end,
 * so threads may share an instance.
 */
#include <KorvanaPlatform/Keychain.h>

#include <map>
#include <mutex>
#include <utility>

namespace korvana::platform {

std::string KeychainError::description() const
{
    std::string_view kind;
    switch (code) {
    case Code::itemNotFound: kind = "item not found"; break;
    case Code::serviceUnavailable: kind = "service unavailable"; break;
    case Code::accessDenied: kind = "access denied"; break;
    case Code::failed: kind = "failed"; break;
    }
    std::string text = "Keychain error (";
    text += kind;
    text += ")";
    // Without a message the text ends at the bracket, as in "Keychain error (access denied)".
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    return text;
}

Keychain::~Keychain() = default;

namespace {

/// Items in a map guarded by one mutex; nothing is written anywhere.
class InMemoryKeychain final : public Keychain {
public:
    std::expected<std::vector<std::uint8_t>, KeychainError> fetch(const std::string& service,
                                                                 const std::string& account) override
    {
        const std::lock_guard lock(mutex_);
        const auto found = items_.find({service, account});
        if (found == items_.end()) {
            return std::unexpected(notFound(service, account));
        }
        // Returns a copy made while the lock is held, so a later save or remove does not affect
        // what the caller has.
        return found->second;
    }

    std::expected<void, KeychainError> save(const std::string& service, const std::string& account,
                                            std::span<const std::uint8_t> payload) override
    {
        const std::lock_guard lock(mutex_);
        // Replaces an existing item. An empty payload is stored as an item too, so fetch returns
        // empty bytes for it and not itemNotFound.
        items_.insert_or_assign({service, account}, std::vector<std::uint8_t>(payload.begin(), payload.end()));
        return {};
    }

    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override
    {
        const std::lock_guard lock(mutex_);
        // Removing an item that is not there is an error, so a second remove of the same item
        // fails.
        if (items_.erase({service, account}) == 0) {
            return std::unexpected(notFound(service, account));
        }
        return {};
    }

private:
    static KeychainError notFound(const std::string& service, const std::string& account)
    {
        return {KeychainError::Code::itemNotFound, "no item for service \"" + service + "\" and account \"" + account + "\""};
    }

    std::mutex mutex_;
    // A pair as key keeps ("a", "bc") and ("ab", "c") apart, which a joined string would not.
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

} // namespace

// Each call makes a new, empty store; callers that should see the same items must share the
// returned pointer.
std::shared_ptr<Keychain> Keychain::inMemory()
{
    return std::make_shared<InMemoryKeychain>();
}

} // namespace korvana::platform
