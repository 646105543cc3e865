#pragma once

#include "Storage.h"

#include <KorvanaEmulator/ChannelFault.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvana::emulator {

// One thing to do on a channel connection: send a text (after `delay`), or
// end the connection without a close frame (`abort`).
struct ChannelOutput {
    bool abort = false;
    std::string text;
    std::chrono::milliseconds delay{0};
};

// Hands an output to the connection's network side; may be called on any
// thread and must not block.
using ChannelSink = std::function<void(ChannelOutput)>;

// The change channel's subscriptions and messages, independent of the
// network. Not thread-safe: `ApiHandler` calls it under its lock.
//
// Received: {"name": "sub", "args": {"pid": id, "recursive": bool}} and
// {"name": "sub", "args": {"event": "user_acl_changed"}} ("unsub" with "pid"
// ends a directory's subscriptions). Sent: "subresult", "unsubresult",
// "doorbell", "event", "generic_error", "noverflow" (emulator/README.md).
class ChangeChannel {
public:
    std::uint64_t open(const std::string& userId, ChannelSink sink);
    void close(std::uint64_t connection);
    void receive(const Storage& storage, std::uint64_t connection, const std::string& text);
    // A doorbell for every subscription whose directory the changes touch:
    // below it (recursive) or in it (one level), the directory itself included.
    void ringDoorbells(const Storage& storage, const StorageChanges& changes);
    // An "event" to every connection of the user subscribed to access changes.
    void notifyAccessChange(const std::string& userId);
    void inject(const ChannelFault& fault);
    // Whether a successful directory subscription is followed by a doorbell
    // carrying the directory's current hashes (on by default).
    void setRingNewSubscriptions(bool ring) { ringNewSubscriptions_ = ring; }
    [[nodiscard]] std::size_t connectionCount() const { return connections_.size(); }

private:
    struct Subscription {
        std::int64_t id = 0;
        std::string directoryId;
        bool recursive = false;
    };
    struct Connection {
        std::string userId;
        ChannelSink sink;
        std::vector<Subscription> subscriptions;
        bool accessEvents = false;
    };

    void subscribe(const Storage& storage, Connection& connection, const std::string& pid, bool recursive);

    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextConnection_ = 1;
    std::int64_t nextSubscription_ = 1;
    std::deque<ChannelFault> subresultFaults_; // one entry per answer to change
    bool ringNewSubscriptions_ = true;
};

} // namespace korvana::emulator
