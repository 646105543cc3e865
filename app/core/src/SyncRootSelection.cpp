/*
 * Lets the user choose the sync root, checks the choice and stores it. The open panel hands over a
 * folder, which is validated against its volume and against the metadata of other sync folders. A
 * refusal shows an alert and then asks for the panel again; an accepted folder may need a
 * confirmation before it is written to the settings and, if agreed, moved. The steps are chained
 * through callbacks that hold weak pointers, so an answer arriving after the controller is gone
 * has no effect.
 */
#include <KorvanaAppCore/SyncRootSelection.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/FileController.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/UserController.h>
#include "TableTexts.h"

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/TextFormat.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>
#include <KorvanaSettings/SyncFolderPath.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace korvana::app {
namespace {

platform::LogChannel& syncRootSetupLog() { return AppLog::channel(AppLogChannel::setup); }

/// The file systems whose folders live on another computer or in a user-space
/// driver (`statfs` magic numbers).
constexpr long nfsSuperMagic = 0x6969;
constexpr long smbSuperMagic = 0x517B;
constexpr long smb2MagicNumber = 0xFE534D42;
constexpr long cifsMagicNumber = 0xFF534D42;
constexpr long fuseSuperMagic = 0x65735546;

// A negative 32-bit type widened to 64 bits reads 0xFFFFFFFFFF534D42 for CIFS; the mask reduces it
// to 0xFF534D42, which matches the constant.
bool isRemoteFileSystem(long type)
{
    // `f_type` is signed on some targets: compare the low 32 bits.
    const auto low = static_cast<unsigned long>(type) & 0xFFFFFFFFUL;
    for (const long magic : {nfsSuperMagic, smbSuperMagic, smb2MagicNumber, cifsMagicNumber, fuseSuperMagic}) {
        if (low == static_cast<unsigned long>(magic)) {
            return true;
        }
    }
    return false;
}

class SystemVolumeProbe final : public VolumeProbe {
public:
    common::Result<VolumeProperties, std::error_code> properties(const std::filesystem::path& folder) const override
    {
        struct statfs volume {};
        // A failure here is passed on as a system error code, not as a refusal, so showOpenPanel()
        // logs it without an alert.
        if (::statfs(folder.c_str(), &volume) != 0) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        VolumeProperties properties;
        // AT_EACCESS tests the effective user and group, the ones that count when files are really
        // written; without it the real ids would be tested.
        properties.isWritable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
        properties.isLocal = !isRemoteFileSystem(static_cast<long>(volume.f_type));
        // Persistent identifiers are not probed separately: each volume that counts as local is
        // taken to support them.
        properties.supportsPersistentIdentifiers = properties.isLocal;
        properties.isUbiquitous = false;
        return properties;
    }
};

} // namespace

VolumeProbe::~VolumeProbe() = default;

std::shared_ptr<VolumeProbe> VolumeProbe::system() { return std::make_shared<SystemVolumeProbe>(); }

Alert rootDirectorySelectionAlert(RootDirectorySelectionError error, std::shared_ptr<const StringTable> texts)
{
    const auto l10n = textsOfTable(std::move(texts));
    switch (error) {
    case RootDirectorySelectionError::incompatibleVolume:
        return {l10n.syAlertRootFolderVolumeIncompatibleMessage(), l10n.syAlertRootFolderVolumeIncompatibleInformative(),
                {}};
    case RootDirectorySelectionError::volumeNotLocal:
        return {l10n.syAlertRootFolderVolumeNotLocalMessage(), l10n.syAlertRootFolderVolumeNotLocalInformative(), {}};
    case RootDirectorySelectionError::anotherUserOwns:
        return {l10n.syAlertRootFolderOwnedByAnotherAccountMessage(),
                l10n.syAlertRootFolderOwnedByAnotherAccountInformative(), {}};
    case RootDirectorySelectionError::childOfAnotherRootFolder:
        return {l10n.syAlertRootFolderIsChildOfAnotherRootFolderMessage(),
                l10n.syAlertRootFolderIsChildOfAnotherRootFolderInformative(), {}};
    // Leaves the switch for the return below it, which also gives a value outside the enumerators
    // an alert. Having no default label lets the compiler warn when a new enumerator is not
    // handled.
    case RootDirectorySelectionError::notWritable:
        break;
    }
    return {l10n.syAlertRootFolderNotWritableMessage(), l10n.syAlertRootFolderNotWritableInformative(), {}};
}

// The checks run in a fixed order and the first failure decides the message, so a read-only
// network folder is reported as not writable, not as remote. The volume is examined before the
// metadata controller is asked.
common::Result<void, RootDirectoryCheckError> validateRootDirectory(
    const std::filesystem::path& folder, const VolumeProbe& probe,
    const KvFileSystemMetadataController* fileSystemMetadataController)
{
    using E = RootDirectorySelectionError;
    const auto properties = probe.properties(folder);
    if (!properties) {
        return std::unexpected(RootDirectoryCheckError(properties.error()));
    }
    if (!properties->isWritable) {
        return std::unexpected(RootDirectoryCheckError(E::notWritable));
    }
    if (!properties->isLocal) {
        return std::unexpected(RootDirectoryCheckError(E::volumeNotLocal));
    }
    // SystemVolumeProbe does not lead here, since it ties persistent identifiers to isLocal,
    // checked just above, and sets isUbiquitous to false. Only another VolumeProbe can produce
    // this refusal.
    if (!properties->supportsPersistentIdentifiers || properties->isUbiquitous) {
        return std::unexpected(RootDirectoryCheckError(E::incompatibleVolume));
    }
    // Without the controller nobody can tell whether the folder belongs to another root, so the
    // folder is refused, not accepted unchecked.
    if (!fileSystemMetadataController) {
        return std::unexpected(RootDirectoryCheckError(E::childOfAnotherRootFolder));
    }
    // A failed lookup counts as owned by another account: only a definite "no" lets the folder
    // through.
    const auto owned = fileSystemMetadataController->isSyncFolderOfOtherAccount(folder);
    if (!owned || *owned) {
        return std::unexpected(RootDirectoryCheckError(E::anotherUserOwns));
    }
    if (fileSystemMetadataController->hasMetadataFolder(folder)) {
        return std::unexpected(RootDirectoryCheckError(E::childOfAnotherRootFolder));
    }
    return {};
}

// The controller must live in a shared_ptr because its callbacks use weak_from_this(). PrivateTag
// lets make_shared reach the constructor while steering callers to this factory.
std::shared_ptr<SyncRootSelectionViewController> SyncRootSelectionViewController::make(Dependencies dependencies)
{
    return std::make_shared<SyncRootSelectionViewController>(PrivateTag{}, std::move(dependencies));
}

// The file controller takes its settings from the dependencies_ member, as the parameter has
// already been moved from. dependencies_ therefore has to be declared before fileController_.
SyncRootSelectionViewController::SyncRootSelectionViewController(PrivateTag, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , fileController_(std::make_shared<FileController>(dependencies_.settings))
{
    if (!dependencies_.volumeProbe) {
        dependencies_.volumeProbe = VolumeProbe::system();
    }
}

std::shared_ptr<AlertWindow> SyncRootSelectionViewController::window() const
{
    return dependencies_.window ? dependencies_.window() : nullptr;
}

common::Result<void, RootDirectoryCheckError>
SyncRootSelectionViewController::validateRootDirectory(const std::filesystem::path& folder) const
{
    // The app:: qualifier is needed: inside the class the plain name finds this one-argument
    // member and hides the free function. The probe can be dereferenced because the constructor
    // fills in the system one when none is given.
    return app::validateRootDirectory(folder, *dependencies_.volumeProbe,
                                      dependencies_.fileSystemMetadataController.get());
}

void SyncRootSelectionViewController::showOpenPanel()
{
    if (!window() || !dependencies_.openPanel) {
        return;
    }
    std::weak_ptr<SyncRootSelectionViewController> weakSelf = weak_from_this();
    dependencies_.openPanel(UserController::homeFolder(), [weakSelf](std::optional<std::filesystem::path> chosen) {
        const auto self = weakSelf.lock();
        if (!self || !chosen) {
            return;
        }
        const auto checked = self->validateRootDirectory(*chosen);
        if (!checked) {
            // The error holds either a refusal or a system error code. Only a refusal has an
            // alert, and closing that alert brings the panel back; after a system error the
            // selection simply ends.
            if (const auto* refusal = std::get_if<RootDirectorySelectionError>(&checked.error())) {
                self->presentSelectionError(*refusal, self->window());
            }
            syncRootSetupLog().error("Cannot perform root directory checks.");
            return;
        }
        const auto folder = *chosen;
        self->confirmMoveIfNeeded(folder, [weakSelf, folder](bool proceed, bool move) {
            if (const auto page = weakSelf.lock()) {
                page->applyRootDirectory(proceed, move, folder, [](bool) {});
            }
        });
    });
}

void SyncRootSelectionViewController::presentSelectionError(RootDirectorySelectionError error,
                                                            const std::shared_ptr<AlertWindow>& window)
{
    if (!dependencies_.alerts) {
        return;
    }
    const auto alert = rootDirectorySelectionAlert(error, dependencies_.texts);
    if (!window) {
        // With no window to attach a sheet to, the panel is requested directly after the modal
        // alert. showOpenPanel() looks up the window again and returns if there is still none.
        dependencies_.alerts->runModal(alert);
        showOpenPanel();
        return;
    }
    std::weak_ptr<SyncRootSelectionViewController> weakSelf = weak_from_this();
    dependencies_.alerts->beginSheet(alert, window, [weakSelf](int) {
        if (const auto self = weakSelf.lock()) {
            self->showOpenPanel();
        }
    });
}

void SyncRootSelectionViewController::confirmMoveIfNeeded(const std::filesystem::path& path, MoveCompletion completion)
{
    auto name = path.filename();
    // A path with a trailing slash has an empty filename: for "/home/a/" the parent path is
    // "/home/a", which supplies the name "a".
    if (name.empty()) {
        name = path.parent_path().filename();
    }
    // The question arises only when the chosen folder itself bears the sync folder's name. Other
    // folders, and setups without an alert presenter, proceed without a move.
    if (name != settings::syncFolderName || !dependencies_.alerts) {
        completion(true, false);
        return;
    }
    const auto l10n = textsOfTable(dependencies_.texts);
    const Alert alert{
        l10n.obAlertMoveSyncFolderMessage(),
        formatText(l10n.obAlertMoveSyncFolderInformative(), {(path / settings::syncFolderName).string()}),
        {{l10n.obAlertButtonMoveSyncFolderMove(), ""}, {l10n.obAlertButtonMoveSyncFolderCancel(), ""}}};
    showSheetOrModal(*dependencies_.alerts, alert, window(), [completion = std::move(completion)](int response) {
        // Both flags come from the one answer: the first button gives proceed and move, and a
        // different response gives neither, so cancelling leaves the stored root unchanged.
        const bool move = response == alertFirstButtonReturn;
        completion(move, move);
    });
}

void SyncRootSelectionViewController::applyRootDirectory(bool proceed, bool move, const std::filesystem::path& folder,
                                                         const std::function<void(bool)>& completion)
{
    if (proceed && dependencies_.settings) {
        dependencies_.settings->setSyncRoot(folder.string());
        if (move) {
            // The chosen folder becomes the root and its former content goes one level down: for a
            // sync folder name S, "/home/a/S" is to be moved to "/home/a/S/S".
            fileController_->move(folder.string(), (folder / settings::syncFolderName).string());
        }
    }
    if (completion) {
        completion(true);
    }
}

} // namespace korvana::app
