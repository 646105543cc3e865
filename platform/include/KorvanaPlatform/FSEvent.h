#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

/// What the local file-system observer decided an event means. Each action has
/// a processing rank: a batch is handled in ascending rank.
enum class FSEventAction {
    none,
    ignore,
    fileAdded,
    fileUpdated,
    directoryAdded,
    fileDeleted,
    fileReplaced,
    directoryDeleted,
    directoryReplaced,
    itemDeleted,
    fileMovedOrRenamed,
    directoryMovedOrRenamed,
    mustScanSubDirs,
    itemPermissionChanged,
};

/// The action's name (the case name).
std::string_view actionName(FSEventAction action) noexcept;
/// The processing rank: lower ranks are dispatched first.
int actionRank(FSEventAction action) noexcept;

/// One change reported by the event stream of the sync folder.
struct FSEvent {
    /// The event's flags: a set over a 32-bit raw value.
    struct Flags {
        std::uint32_t rawValue = 0;

        static constexpr std::uint32_t mustScanSubDirs = 0x1;
        static constexpr std::uint32_t userDropped = 0x2;
        static constexpr std::uint32_t kernelDropped = 0x4;
        static constexpr std::uint32_t eventIDsWrapped = 0x8;
        static constexpr std::uint32_t historyDone = 0x10;
        static constexpr std::uint32_t rootChanged = 0x20;
        static constexpr std::uint32_t mount = 0x40;
        static constexpr std::uint32_t unmount = 0x80;
        static constexpr std::uint32_t created = 0x100;
        static constexpr std::uint32_t removed = 0x200;
        static constexpr std::uint32_t metaMod = 0x400;
        static constexpr std::uint32_t renamed = 0x800;
        static constexpr std::uint32_t modified = 0x1000;
        static constexpr std::uint32_t infoMod = 0x2000;
        static constexpr std::uint32_t changeOwner = 0x4000;
        static constexpr std::uint32_t xattrMod = 0x8000;
        static constexpr std::uint32_t isFile = 0x10000;
        static constexpr std::uint32_t isDirectory = 0x20000;
        static constexpr std::uint32_t isSymlink = 0x40000;
        static constexpr std::uint32_t ownEvent = 0x80000;
        static constexpr std::uint32_t itemIsHardLink = 0x100000;
        static constexpr std::uint32_t itemIsLastHardLink = 0x200000;
        static constexpr std::uint32_t itemCloned = 0x400000;

        constexpr Flags() = default;
        constexpr Flags(std::uint32_t raw) : rawValue(raw) {} // NOLINT(google-explicit-constructor)
        constexpr Flags(std::initializer_list<std::uint32_t> members)
        {
            for (const auto member : members) {
                rawValue |= member;
            }
        }

        /// Whether every bit of `members` is set.
        constexpr bool contains(std::uint32_t members) const noexcept { return (rawValue & members) == members; }
        constexpr bool isEmpty() const noexcept { return rawValue == 0; }
        constexpr void insert(std::uint32_t members) noexcept { rawValue |= members; }
        constexpr void remove(std::uint32_t members) noexcept { rawValue &= ~members; }

        friend constexpr bool operator==(Flags, Flags) = default;

        /// "< | created | isFile | >": the names of the set bits among the
        /// lowest 24, lowest first; bit 0x800000 has no name and is written
        /// as the decimal raw value.
        std::string text() const;
    };

    std::string path;
    Flags flags;
    std::uint64_t id = 0;
    FSEventAction action = FSEventAction::none;
    /// The item's previous path when the event is the second half of a rename.
    std::string oldPath;

    /// Events are equal when id, path and flags agree (action and old path
    /// take no part).
    friend bool operator==(const FSEvent& a, const FSEvent& b)
    {
        return a.id == b.id && a.path == b.path && a.flags == b.flags;
    }

    /// "<id> <action> [<oldPath> -> ]<path> <flags>>" for log lines.
    std::string text() const;
};

struct FSEventHash {
    std::size_t operator()(const FSEvent& event) const noexcept;
};

/// Receives one batch of events at a time, in stream order.
using FSEventHandler = std::function<void(std::vector<FSEvent> batch)>;

/// The owner's handle on a running event stream.
class FSEventListenerProtocol {
public:
    virtual ~FSEventListenerProtocol() = default;
    /// Stops the stream for good. Once it returns no handler call runs or
    /// starts (called from the handler itself, none starts).
    virtual void stop() = 0;
};

} // namespace korvana::platform
