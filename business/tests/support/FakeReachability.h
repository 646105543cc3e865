#pragma once

#include <KorvanaPlatform/NetworkReachability.h>

#include <mutex>

namespace korvana::business::testing {

/// The platform reachability layer with a status the test sets: the machine's
/// real routing table cannot be switched by a test. Reports go straight to the
/// listener on the reporting thread; safe to drive from several threads.
class FakeReachability final : public platform::NetworkReachability {
public:
    explicit FakeReachability(Status initial = Status::reachableEthernetOrWiFi) : current_(initial) {}

    Status status() const override
    {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void startListening(std::shared_ptr<platform::DispatchQueue>, Listener listener) override
    {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }
    void stopListening() override
    {
        std::lock_guard lock(mutex_);
        listener_ = nullptr;
    }

    /// Sets the status (any value, also one outside the known cases) and reports it.
    void report(Status status)
    {
        Listener listener;
        {
            std::lock_guard lock(mutex_);
            current_ = status;
            listener = listener_;
        }
        if (listener) {
            listener(status);
        }
    }

private:
    mutable std::mutex mutex_;
    Status current_;
    Listener listener_;
};

} // namespace korvana::business::testing
