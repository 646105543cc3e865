#include <KorvanaCrypto/CryptoItemInfo.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>

namespace korvana::crypto {

CryptoItemInfo::~CryptoItemInfo() = default;

bool CryptoItemInfo::isDirectory() const noexcept
{
    // A directory's information is the one kind of item information that can
    // also make subdirectories; the concrete value tells which one this is.
    return dynamic_cast<const CryptoDirectoryInfoHelper*>(this) != nullptr;
}

} // namespace korvana::crypto
