#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <vector>

namespace korvana::crypto {
class CryptoCreationInfo;
}

namespace korvana::business {

class KorvanaFileManager;
class UploadItem;
class User;

/// The upload items that carry the companion files of a new encrypted item:
/// the key data written to a new randomly named file in the user's upload
/// folder, as an item named with the key-file name, and, when the creation
/// information has both overflow data and an overflow-file name, the
/// overflow file the same way after it. Fails, leaving no file behind, when
/// the upload folder is missing or a file cannot be written.
common::Result<std::vector<std::shared_ptr<UploadItem>>, BusinessError> fileUploadItems(
    const crypto::CryptoCreationInfo& creationInfo, const User& user, const KorvanaFileManager& fileManager);

} // namespace korvana::business
