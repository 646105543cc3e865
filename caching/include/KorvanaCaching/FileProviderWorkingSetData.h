#pragma once

#include <KorvanaCaching/CachingTypes.h>
#include <KorvanaCaching/ItemType.h>

#include <optional>
#include <string>

namespace korvana::caching {

/// An entry of the working set: an item that a file-manager integration
/// enumerates and watches for changes. Kept beside the cache contract for the
/// working-set requirements of CachingManager; nothing in the client
/// implements or reads it yet.
class FileProviderWorkingSetData {
public:
    virtual ~FileProviderWorkingSetData() = default;

    virtual std::string identifier() const = 0;
    virtual std::optional<std::string> parentIdentifier() const = 0;
    virtual std::string name() const = 0;
    virtual ItemType itemType() const = 0;
    virtual Date modificationDate() const = 0;

protected:
    FileProviderWorkingSetData() = default;
    FileProviderWorkingSetData(const FileProviderWorkingSetData&) = default;
    FileProviderWorkingSetData& operator=(const FileProviderWorkingSetData&) = default;
};

} // namespace korvana::caching
