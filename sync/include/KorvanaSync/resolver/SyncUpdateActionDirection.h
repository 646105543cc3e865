#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncDifference.h>
#include <KorvanaSync/resolver/DirectoryBrowseAction.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <string>

namespace korvana::sync {

/// Which side an item known on both sides is brought in line on, with the
/// actions to apply there and whether a directory's children are listed.
///
/// The server's changes win: when the API side (the listing against the
/// stored remote record) maps to actions, they are applied locally and the
/// local side's differences are not turned into actions. Otherwise the local
/// side's actions (the stored local record against the stored remote one)
/// are applied on the server. `browseAction` is `overridableStop` for
/// anything but a directory; a directory's children are listed
/// (`browseChildren`) when either side's set holds `contentHash` or an
/// earlier sync error is recorded for it.
class SyncUpdateActionDirection {
public:
    enum class Kind { none, locally, remotely };

    SyncUpdateActionDirection(const SyncDifferences& apiAgainstRemoteDifferences,
                              const SyncDifferences& localAgainstRemoteDifferences, ItemType forItemType,
                              bool hasSyncError);

    Kind kind() const noexcept { return kind_; }
    /// Never empty for `locally` and `remotely`; empty for `none`.
    const SyncUpdateActions& actions() const noexcept { return actions_; }
    /// `browseChildren` or `overridableStop`.
    DirectoryBrowseAction browseAction() const noexcept { return browseAction_; }

    /// "locally([rename], browseChildren)".
    std::string description() const;

    friend bool operator==(const SyncUpdateActionDirection&, const SyncUpdateActionDirection&) = default;

private:
    Kind kind_ = Kind::none;
    SyncUpdateActions actions_;
    DirectoryBrowseAction browseAction_ = DirectoryBrowseAction::overridableStop;
};

} // namespace korvana::sync
