/*
 * Keeps the open connections with their subscriptions and turns client messages, storage changes
 * and injected faults into outputs for the connections' sinks. A client message on an open
 * connection is validated, may change that connection's subscriptions, and is answered through its
 * sink. Later storage changes are matched against the subscriptions to ring doorbells. Injected
 * faults either go out at once to every connection or wait in a queue shared by all connections,
 * from which each directory subscription takes one.
 */
#include "ChangeChannel.h"

#include "Text.h"

#include <nlohmann/json.hpp>

namespace korvana::emulator {
namespace {

const std::string kAccessEvent = "user_acl_changed";

std::string message(const std::string& name, nlohmann::json args) {
    return nlohmann::json{{"name", name}, {"args", std::move(args)}}.dump();
}

ChannelOutput text(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return ChannelOutput{.abort = false, .text = std::move(body), .delay = delay};
}

} // namespace

std::uint64_t ChangeChannel::open(const std::string& userId, ChannelSink sink) {
    // Numbers only count up, so a closed connection's number does not come to name a later one.
    const std::uint64_t id = nextConnection_++;
    connections_[id] = Connection{.userId = userId, .sink = std::move(sink), .subscriptions = {}, .accessEvents = false};
    return id;
}

void ChangeChannel::close(std::uint64_t connection) { connections_.erase(connection); }

void ChangeChannel::receive(const Storage& storage, std::uint64_t connectionId, const std::string& received) {
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    const auto refuse = [&connection] { connection.sink(text(message("generic_error", {{"code", 400}}))); };

    const auto parsed = parseClientJson(received);
    // Checked in this order because `at` throws on a missing key, and `value` below throws on
    // anything but an object.
    if (!parsed.is_object() || !parsed.contains("name") || !parsed.at("name").is_string()) return refuse();
    const std::string name = parsed.at("name").get<std::string>();
    const nlohmann::json args = parsed.value("args", nlohmann::json::object());
    if (!args.is_object()) return refuse();

    // Handled before the "pid" check, since an event subscription needs no directory; when both
    // are given, the event wins.
    if (name == "sub" && args.contains("event")) {
        const auto& event = args.at("event");
        if (!event.is_string()) return refuse();
        const bool known = event.get<std::string>() == kAccessEvent;
        if (known) connection.accessEvents = true;
        connection.sink(text(message("subresult", {{"code", known ? 200 : 400}, {"event", event}})));
        return;
    }
    if (!args.contains("pid") || !args.at("pid").is_string()) return refuse();
    const std::string pid = args.at("pid").get<std::string>();
    if (name == "sub") {
        // Fetched as JSON rather than as `bool`, so that a value like "yes" reaches the type check
        // instead of throwing.
        const auto recursive = args.value("recursive", nlohmann::json(false));
        if (!recursive.is_boolean()) return refuse();
        subscribe(storage, connection, pid, recursive.get<bool>());
        return;
    }
    if (name == "unsub") {
        auto& subscriptions = connection.subscriptions;
        // Removes every subscription to the directory, recursive or not: after two "sub" messages
        // for one pid, the first "unsub" answers 200 and a second one 404.
        const auto removed = std::erase_if(subscriptions, [&](const Subscription& s) { return s.directoryId == pid; });
        connection.sink(text(message("unsubresult", {{"code", removed > 0 ? 200 : 404}, {"pid", pid}})));
        return;
    }
    refuse();
}

void ChangeChannel::subscribe(const Storage& storage, Connection& connection, const std::string& pid,
                              bool recursive) {
    std::optional<ChannelFault> fault;
    // One fault is used up per directory subscription, whichever connection asks first, and even
    // when the directory turns out not to exist.
    if (!subresultFaults_.empty()) {
        fault = subresultFaults_.front();
        subresultFaults_.pop_front();
    }
    if (fault && fault->kind == ChannelFault::Kind::malformedSubresult) {
        connection.sink(text(message("subresult", {{"pid", pid}})));
        return;
    }
    if (fault && fault->kind == ChannelFault::Kind::refusedSubresult) {
        connection.sink(text(message("subresult", {{"code", fault->code}, {"pid", pid}})));
        return;
    }
    // Of the kinds `inject` queues, only `delayedSubresult` gets this far; it postpones the
    // answer, be it 200, 400 or 404, without changing it.
    const auto delay = fault ? fault->delay : std::chrono::milliseconds(0);
    const auto directory = storage.item(connection.userId, pid);
    if (!directory || !directory->isDirectory) {
        connection.sink(text(message("subresult", {{"code", directory ? 400 : 404}, {"pid", pid}}), delay));
        return;
    }
    // Every subscription gets a fresh number, also for a directory subscribed before.
    const std::int64_t id = nextSubscription_++;
    connection.subscriptions.push_back(Subscription{.id = id, .directoryId = pid, .recursive = recursive});
    connection.sink(text(message("subresult", {{"code", 200}, {"id", id}, {"pid", pid}}), delay));
    // The service rings a new subscription once with the directory's current
    // hashes, so a client that starts its loops only from doorbells learns
    // the state of an account that does not change.
    if (ringNewSubscriptions_) {
        // Handed over after the answer, so the client knows the `subs_id` by then; the channel
        // writer waits out one output's delay before taking the next, so a delayed answer still
        // goes first.
        connection.sink(text(message("doorbell", {{"subs_id", id},
                                                  {"tld_chash", storage.contentHash(*directory)},
                                                  {"tld_mhash", storage.metaHash(*directory)}})));
    }
}

void ChangeChannel::ringDoorbells(const Storage& storage, const StorageChanges& changes) {
    if (changes.empty()) return;
    for (auto& [id, connection] : connections_) {
        for (const auto& subscription : connection.subscriptions) {
            // For a change two levels below a directory, a recursive subscription rings and a
            // one-level one does not; a directory subscribed twice can ring once per subscription
            // number.
            const auto& touched = subscription.recursive ? changes.within : changes.direct;
            if (!touched.contains(subscription.directoryId)) continue;
            const auto directory = storage.item(connection.userId, subscription.directoryId);
            if (!directory) continue; // gone with the change
            connection.sink(text(message("doorbell", {{"subs_id", subscription.id},
                                                      {"tld_chash", storage.contentHash(*directory)},
                                                      {"tld_mhash", storage.metaHash(*directory)}})));
        }
    }
}

void ChangeChannel::notifyAccessChange(const std::string& userId) {
    for (auto& [id, connection] : connections_) {
        if (connection.userId == userId && connection.accessEvents) {
            connection.sink(text(message("event", {{"event", kAccessEvent}})));
        }
    }
}

void ChangeChannel::inject(const ChannelFault& fault) {
    switch (fault.kind) {
    case ChannelFault::Kind::genericError:
        // Sinks run while `connections_` is being walked, so a sink must not call `close`
        // directly: erasing the current entry would invalidate the loop.
        for (auto& [id, connection] : connections_) connection.sink(text(message("generic_error", {{"code", fault.code}})));
        return;
    case ChannelFault::Kind::noverflow:
        for (auto& [id, connection] : connections_) connection.sink(text(nlohmann::json{{"name", "noverflow"}}.dump()));
        return;
    case ChannelFault::Kind::closeWithoutCloseFrame:
        // The entry stays in `connections_` until `close` is called for it.
        for (auto& [id, connection] : connections_) connection.sink(ChannelOutput{.abort = true, .text = {}, .delay = {}});
        return;
    case ChannelFault::Kind::malformedSubresult:
    case ChannelFault::Kind::refusedSubresult:
    case ChannelFault::Kind::delayedSubresult:
        // One entry per answer to change: a `times` of 3 affects three directory subscriptions,
        // after any faults already waiting, and zero or less queues nothing.
        for (int i = 0; i < fault.times; ++i) subresultFaults_.push_back(fault);
        return;
    }
}

} // namespace korvana::emulator
