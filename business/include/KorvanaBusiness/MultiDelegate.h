#pragma once

#include <KorvanaBusiness/Identifier.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaCommon/ThreadSafe.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// Why adding a subscriber to, or removing one from, a `MultiDelegate` failed.
struct MultiDelegateError {
    enum class Kind { unexpectedSituation, alreadyAdded, notFound };

    Kind kind;
    std::string message;

    static MultiDelegateError alreadyAdded() { return {Kind::alreadyAdded, {}}; }
    static MultiDelegateError notFound() { return {Kind::notFound, {}}; }

    friend bool operator==(const MultiDelegateError&, const MultiDelegateError&) = default;
};

/// An ordered list of subscribers that a manager reports its events to. The
/// list holds each subscriber (strongly) until it is removed; subscribers are
/// told apart by their `identifier`, so one can be registered only once and be
/// removed through any value carrying the same identifier.
///
/// Adding and removing are each one atomic step on the list, from any thread.
/// Every walk goes over its own snapshot, taken when it starts: walks on
/// several threads, or a walk started from inside a subscriber's callback, do
/// not disturb each other; a subscriber added or removed during a walk is seen
/// by the next walk.
template <class T>
    requires std::derived_from<T, Identifiable>
class MultiDelegate {
public:
    using Element = std::shared_ptr<T>;
    using Snapshot = std::vector<Element>;

    MultiDelegate() = default;
    MultiDelegate(const MultiDelegate&) = delete;
    MultiDelegate& operator=(const MultiDelegate&) = delete;

    /// Appends the subscriber; fails with `alreadyAdded` (the list unchanged)
    /// when one with the same identifier is present.
    common::Result<void, MultiDelegateError> add(Element subscriber)
    {
        const Identifier<UUID> id = subscriber->identifier();
        return delegates_.modify([&](Snapshot& list) -> common::Result<void, MultiDelegateError> {
            if (positionIn(list, id)) {
                return std::unexpected(MultiDelegateError::alreadyAdded());
            }
            list.push_back(std::move(subscriber));
            return {};
        });
    }

    /// Removes the subscriber with the same identifier; fails with `notFound`
    /// (the list unchanged) when there is none.
    common::Result<void, MultiDelegateError> remove(const T& subscriber)
    {
        const Identifier<UUID> id = subscriber.identifier();
        // The removed subscriber is released after the lock is left, so its
        // destructor may use the list.
        Element removed;
        auto result = delegates_.modify([&](Snapshot& list) -> common::Result<void, MultiDelegateError> {
            const auto position = positionIn(list, id);
            if (!position) {
                return std::unexpected(MultiDelegateError::notFound());
            }
            removed = std::move(list[*position]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(*position));
            return {};
        });
        return result;
    }

    /// Removes the subscriber at `position`; nothing when out of range.
    void removeAt(std::size_t position)
    {
        Element removed;
        delegates_.modify([&](Snapshot& list) {
            if (position < list.size()) {
                removed = std::move(list[position]);
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            }
        });
    }

    void removeAll()
    {
        Snapshot removed;
        delegates_.modify([&](Snapshot& list) { removed.swap(list); });
    }

    /// The position of the subscriber with `id`, if present.
    std::optional<std::size_t> indexOf(const Identifier<UUID>& id) const
    {
        return delegates_.withValue([&](const Snapshot& list) { return positionIn(list, id); });
    }

    bool isEmpty() const
    {
        return delegates_.withValue([](const Snapshot& list) { return list.empty(); });
    }

    std::size_t count() const
    {
        return delegates_.withValue([](const Snapshot& list) { return list.size(); });
    }

    /// The subscribers in the order they were added, as they are now.
    Snapshot snapshot() const { return delegates_.value(); }

    /// Calls `visit` with every subscriber of a snapshot taken now, in order.
    template <class F>
        requires std::invocable<F&, T&>
    void forEach(F&& visit) const
    {
        for (const Element& subscriber : snapshot()) {
            visit(*subscriber);
        }
    }

private:
    static std::optional<std::size_t> positionIn(const Snapshot& list, const Identifier<UUID>& id)
    {
        const auto found = std::find_if(list.begin(), list.end(),
                                        [&](const Element& element) { return element->identifier() == id; });
        if (found == list.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(found - list.begin());
    }

    common::ThreadSafe<Snapshot> delegates_;
};

} // namespace korvana::business
