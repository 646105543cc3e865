#include <KorvanaBusiness/CryptoHelper.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>

namespace korvana::business {

bool EmptyCryptoHelper::isRootDirectory(const std::string& name) const
{
    return name.starts_with("D_KvTLRN_") && name.ends_with(".c");
}

KvCryptoHelper::KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType)
    : directoryInfoType_(std::move(directoryInfoType))
{
}

bool KvCryptoHelper::isRootDirectory(const std::string& name) const
{
    return directoryInfoType_ && directoryInfoType_->isRootDirectory(name);
}

} // namespace korvana::business
