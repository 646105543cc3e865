#pragma once

#include <KorvanaPlatform/PropertyValue.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::platform {

/// A named settings suite, kept as one JSON file that several processes share
/// (the application and the file-manager extension read and write the
/// application group's suite).
///
/// Files live in `$XDG_CONFIG_HOME/korvana/` (or `~/.config/korvana/`): the
/// suite "<name>" in "<name>.json", the standard defaults in "standard.json".
/// The folder is created with mode 0700, the files with mode 0600.
///
/// Reads see the file as it is now: a read first checks whether the file
/// changed since it was last loaded (another process wrote it) and reloads it.
/// A write is a read-change-write of the whole file under an exclusive lock on
/// a lock file beside it (so two processes never lose each other's keys), and
/// replaces the file atomically (temporary file, fsync, rename).
///
/// Registered defaults live only in this process and are never written; a read
/// answers the stored value, else the registered default.
///
/// A file that is not valid JSON is treated as empty for reading (logged once);
/// before the next write it is kept as "<file>.corrupt" (".corrupt.1", ... when
/// that name is taken) so nothing the user had is silently lost. Values of a valid file that cannot be decoded are
/// skipped in the same way (logged once) and kept in the file until written.
///
/// All members may be called from any thread.
class UserDefaults {
public:
    /// The suite of this name, or none when the name cannot name a suite (empty,
    /// ".", "..", containing "/" or NUL, or "standard"). Instances for one name
    /// within a process are shared.
    static std::shared_ptr<UserDefaults> suite(std::string_view suiteName);

    /// The process's standard defaults.
    static std::shared_ptr<UserDefaults> standard();

    /// A suite kept in an explicit file, for tests and tools.
    static std::shared_ptr<UserDefaults> atPath(std::filesystem::path file);

    /// The folder that holds the suite files (follows XDG_CONFIG_HOME at each call).
    static std::filesystem::path configurationFolder();

    virtual ~UserDefaults();

    const std::filesystem::path& filePath() const noexcept;

    /// The stored value, else the registered default, else none.
    std::optional<PropertyValue> object(std::string_view key) const;

    /// Stores a value; none removes the key.
    void set(std::string_view key, std::optional<PropertyValue> value);
    void setBool(std::string_view key, bool value);
    void removeObject(std::string_view key);

    /// The flag under the key; false when absent or not a flag.
    bool boolValue(std::string_view key) const;

    /// Adds to the registered defaults of this process (later calls override
    /// earlier ones key by key).
    void registerDefaults(const PropertyValue::Dictionary& defaults);

    /// Every stored value merged over the registered defaults.
    PropertyValue::Dictionary dictionaryRepresentation() const;

    /// Whether the last write reached the disk; a failed write is logged and
    /// the value stays visible to this process until the next reload.
    bool lastWriteSucceeded() const;

    /// Called (on the writing thread) after this instance wrote `key`, and
    /// after a reload found `key` changed by another process (on the thread
    /// whose read or write noticed it; the first load of the file reports
    /// nothing). Observers are called without any lock held, so they may use
    /// this suite. Returns a token; the observer is removed when the token is
    /// destroyed (a notification already under way may still arrive once).
    using Observer = std::function<void(const std::string& key)>;
    [[nodiscard]] std::shared_ptr<void> addObserver(Observer observer);

protected:
    explicit UserDefaults(std::filesystem::path file);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvana::platform
