#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvana::platform {

/// Paths the process itself is writing below the sync folder, so that the
/// event stream does not report the process's own downloads, renames and
/// deletes back to it.
///
/// A writer calls `begin` before it touches a path and `end` once it is done.
/// While a path is being written every event on it is dropped. `end` records
/// what the writer left behind (the item's inode, size and change time, or
/// that it is gone); an event that arrives later is dropped only while the
/// item still looks exactly like that, so a change the user makes after the
/// write is reported. The first event that finds a different state forgets
/// the record. A write of a whole tree (a folder removed with its content)
/// also covers the events of everything below it: while the tree is being
/// written, and afterwards for items that are gone while the tree's top still
/// looks as the writer left it. All members may be called from any thread.
class OwnWriteRegistry {
public:
    enum class Extent { item, tree };

    /// The registry of this process: the sync engine marks its writes there
    /// and the sync folder's event stream consults it.
    static const std::shared_ptr<OwnWriteRegistry>& process();

    void begin(const std::filesystem::path& path, Extent extent = Extent::item);
    void end(const std::filesystem::path& path);

    /// Whether an event on `path`, seen now, comes from the process's own
    /// write (the stream calls it for every event).
    bool isOwnChange(const std::string& path);

    /// Whether the process is writing `path` at this moment (between a
    /// `begin` and its `end`).
    bool isBeingWritten(const std::filesystem::path& path);

    /// Marks `path` for the lifetime of the guard.
    class Scope {
    public:
        /// In the process's registry.
        explicit Scope(std::filesystem::path path, Extent extent = Extent::item);
        Scope(std::shared_ptr<OwnWriteRegistry> registry, std::filesystem::path path, Extent extent = Extent::item);
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope();

    private:
        std::shared_ptr<OwnWriteRegistry> registry_;
        std::filesystem::path path_;
    };

private:
    struct Footprint {
        bool exists = false;
        unsigned long long inode = 0;
        long long size = 0;
        long long ctimeSeconds = 0;
        long long ctimeNanoseconds = 0;
        friend bool operator==(const Footprint&, const Footprint&) = default;
    };
    struct Entry {
        int writers = 0;
        bool tree = false;
        Footprint after;
        std::chrono::steady_clock::time_point endedAt;
    };

    static constexpr std::size_t maxRecords = 50'000;
    static constexpr std::chrono::minutes recordLifetime{5};

    static Footprint footprintOf(const std::string& path);
    // With the lock held.
    bool matches(std::unordered_map<std::string, Entry>::iterator entry, const Footprint& now);
    bool isBelowOwnTree(const std::string& path);
    void erase(std::unordered_map<std::string, Entry>::iterator entry);
    void forgetOldRecords();

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t trees_ = 0; // entries with `tree` set
};

} // namespace korvana::platform
