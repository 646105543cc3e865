/*
 * Wraps the platform's in-memory keychain and notes each save and removal before passing it on, so
 * a test can check what was written and deleted. Removals of services named beforehand fail
 * without reaching the wrapped keychain. One mutex guards the two logs and the set of refusals.
 */
#pragma once

#include <KorvanaPlatform/Keychain.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvana::business::testing {

/// An in-memory keychain that records which items were written and removed,
/// and refuses removals of chosen services (a keychain failing part-way).
class RecordingKeychain final : public platform::Keychain {
public:
    // Reads go straight through and leave no trace in the logs.
    std::expected<std::vector<std::uint8_t>, platform::KeychainError> fetch(const std::string& service,
                                                                           const std::string& account) override
    {
        return inner_->fetch(service, account);
    }
    std::expected<void, platform::KeychainError> save(const std::string& service, const std::string& account,
                                                      std::span<const std::uint8_t> payload) override
    {
        {
            // The lock covers just the log entry and is released before the wrapped keychain is
            // called. Entries read "service|account" and are made whether or not the save then
            // succeeds.
            std::lock_guard lock(mutex_);
            saved_.push_back(service + "|" + account);
        }
        return inner_->save(service, account, payload);
    }
    std::expected<void, platform::KeychainError> remove(const std::string& service, const std::string& account) override
    {
        {
            std::lock_guard lock(mutex_);
            removed_.push_back(service);
            // A refused removal is already logged at this point, but the item stays stored.
            if (refusedRemovals_.contains(service)) {
                return std::unexpected(platform::KeychainError{platform::KeychainError::Code::failed, "refused"});
            }
        }
        return inner_->remove(service, account);
    }

    void refuseRemovalOf(const std::string& service)
    {
        std::lock_guard lock(mutex_);
        refusedRemovals_.insert(service);
    }
    std::vector<std::string> saved() const
    {
        std::lock_guard lock(mutex_);
        return saved_;
    }
    // Holds service names alone, refused attempts included, in call order.
    std::vector<std::string> removed() const
    {
        std::lock_guard lock(mutex_);
        return removed_;
    }

private:
    const std::shared_ptr<platform::Keychain> inner_ = platform::Keychain::inMemory();
    mutable std::mutex mutex_;
    std::set<std::string> refusedRemovals_;
    std::vector<std::string> saved_;
    std::vector<std::string> removed_;
};

} // namespace korvana::business::testing
