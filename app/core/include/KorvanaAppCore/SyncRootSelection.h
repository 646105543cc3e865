#pragma once

#include <KorvanaAppCore/Alerts.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

class FileController;
class KvFileSystemMetadataController;
class StringTable;

/// Why a folder cannot hold the sync folder, in the order of the cases.
enum class RootDirectorySelectionError {
    /// The volume keeps no persistent identifiers, or the folder belongs to a
    /// cloud-synchronised location.
    incompatibleVolume,
    /// The folder is not on a local volume (NFS, SMB/CIFS, FUSE).
    volumeNotLocal,
    /// The folder already holds another account's sync folder.
    anotherUserOwns,
    /// The folder lies inside a sync folder (or nothing could tell).
    childOfAnotherRootFolder,
    /// The folder cannot be written.
    notWritable,
};

/// The alert of a refusal: its message and informative text, one default
/// button.
Alert rootDirectorySelectionAlert(RootDirectorySelectionError error, std::shared_ptr<const StringTable> texts = {});

/// What the sync-folder checks learn of a folder's volume.
struct VolumeProperties {
    bool isWritable = false;
    bool isLocal = false;
    bool supportsPersistentIdentifiers = false;
    /// An item of a cloud-synchronised location.
    bool isUbiquitous = false;

    friend bool operator==(const VolumeProperties&, const VolumeProperties&) = default;
};

/// Where the checks read a folder's volume properties.
class VolumeProbe {
public:
    virtual ~VolumeProbe();
    /// The folder's properties; the file system's error when they cannot be
    /// read (the folder is missing, for instance).
    virtual common::Result<VolumeProperties, std::error_code> properties(const std::filesystem::path& folder) const = 0;

    /// The system's: writable is `faccessat(W_OK)` (effective ids); local is
    /// a `statfs` type other than NFS, SMB, SMB2/CIFS and FUSE; persistent
    /// identifiers whenever local; never ubiquitous.
    static std::shared_ptr<VolumeProbe> system();

protected:
    VolumeProbe() = default;
    VolumeProbe(const VolumeProbe&) = default;
    VolumeProbe& operator=(const VolumeProbe&) = default;
};

/// A refusal, or the file system's error when the properties could not be
/// read.
using RootDirectoryCheckError = std::variant<RootDirectorySelectionError, std::error_code>;

/// The checks a folder must pass to hold the sync folder, the first failing
/// one deciding: writable, local, persistent identifiers and not ubiquitous,
/// a metadata controller given, no other account's sync folder in it (an
/// unreadable answer counts as another's), not inside a sync folder.
common::Result<void, RootDirectoryCheckError> validateRootDirectory(
    const std::filesystem::path& folder, const VolumeProbe& probe,
    const KvFileSystemMetadataController* fileSystemMetadataController);

/// The sync-folder page of the onboarding: the user picks the folder that is
/// to hold the sync folder ("ORVEX Korvana"); it is checked, the move
/// question is asked for a folder that is itself named "ORVEX Korvana", and
/// the choice is stored as `syncRoot`. The onboarding window uses the same
/// checks on the stored folder when the page is entered and left.
///
/// Main thread; completions hold the page weakly.
class SyncRootSelectionViewController final : public std::enable_shared_from_this<SyncRootSelectionViewController> {
    struct PrivateTag {};

public:
    /// Receives proceed and move.
    using MoveCompletion = std::function<void(bool proceed, bool move)>;
    /// Shows an open panel for folders (may create, starts in `start`) as a
    /// sheet; completes with the chosen folder, or none when cancelled.
    using OpenPanel = std::function<void(const std::filesystem::path& start,
                                         std::function<void(std::optional<std::filesystem::path>)> completion)>;

    struct Dependencies {
        /// The onboarding window's; none: every folder is refused as
        /// `childOfAnotherRootFolder`.
        std::shared_ptr<KvFileSystemMetadataController> fileSystemMetadataController;
        std::shared_ptr<Alerts> alerts;
        /// The texts; none: the built-in table.
        std::shared_ptr<const StringTable> texts;
        /// Where `syncRoot` is stored.
        std::shared_ptr<settings::SettingsManagerProtocol> settings;
        /// None: `VolumeProbe::system()`.
        std::shared_ptr<VolumeProbe> volumeProbe;
        /// The window the page is in; none (or an empty function): the page
        /// is in no window, alerts run application-modal and no panel shows.
        std::function<std::shared_ptr<AlertWindow>()> window;
        /// The open panel; none: no panel shows.
        OpenPanel openPanel;
    };

    static std::shared_ptr<SyncRootSelectionViewController> make(Dependencies dependencies);
    SyncRootSelectionViewController(PrivateTag, Dependencies dependencies);

    /// "Other folder…": the open panel on the home folder (only in a window);
    /// a chosen folder is checked, a refusal shown (then the panel again),
    /// else the move question and the choice stored.
    void showOpenPanel();
    /// The checks of `validateRootDirectory` with this page's probe and
    /// metadata controller.
    common::Result<void, RootDirectoryCheckError> validateRootDirectory(const std::filesystem::path& folder) const;
    /// The refusal's alert: a sheet on `window` and then the panel again, or
    /// without a window application-modal and then `showOpenPanel`.
    void presentSelectionError(RootDirectorySelectionError error, const std::shared_ptr<AlertWindow>& window);
    /// Asks whether to move a folder named "ORVEX Korvana" into a new one
    /// inside it; any other folder proceeds without moving at once.
    void confirmMoveIfNeeded(const std::filesystem::path& path, MoveCompletion completion);
    /// Stores `folder` as `syncRoot` when `proceed`, and moves its content
    /// into its new sync folder when `move`; `completion` always gets true.
    void applyRootDirectory(bool proceed, bool move, const std::filesystem::path& folder,
                            const std::function<void(bool)>& completion);

    /// The window the page is in now; none outside a window.
    std::shared_ptr<AlertWindow> window() const;

private:
    Dependencies dependencies_;
    std::shared_ptr<FileController> fileController_;
};

} // namespace korvana::app
