#pragma once

#include <filesystem>

namespace korvana::sync {

/// The host's veto on local items, asked by the clean-up of deselected folders.
class SyncLocalItemAllowerDelegate {
public:
    virtual ~SyncLocalItemAllowerDelegate() = default;

    virtual bool isItemAllowedOnLocalFileSystem(const std::filesystem::path& atURL) = 0;

protected:
    SyncLocalItemAllowerDelegate() = default;
    SyncLocalItemAllowerDelegate(const SyncLocalItemAllowerDelegate&) = default;
    SyncLocalItemAllowerDelegate& operator=(const SyncLocalItemAllowerDelegate&) = default;
};

} // namespace korvana::sync
