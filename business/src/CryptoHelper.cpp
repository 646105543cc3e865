/*
 * Two ways of telling whether a directory name marks an encrypted root: a fixed prefix and suffix
 * test that offers no key pair type, and a lookup delegated to a shared directory info type.
 */
#include <KorvanaBusiness/CryptoHelper.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>

namespace korvana::business {

bool EmptyCryptoHelper::isRootDirectoryName(std::string_view name) noexcept
{
    return name.starts_with("D_KvTLRN_") && name.ends_with(".c");
}

bool EmptyCryptoHelper::isRootDirectory(const std::string& name) const
{
    return isRootDirectoryName(name);
}

std::shared_ptr<const crypto::KeyPairType> EmptyCryptoHelper::keyPairType() const
{
    return nullptr;
}

KvCryptoHelper::KvCryptoHelper(std::shared_ptr<const crypto::CryptoDirectoryInfoType> directoryInfoType)
    : directoryInfoType_(std::move(directoryInfoType))
{
}

bool KvCryptoHelper::isRootDirectory(const std::string& name) const
{
    // Without a directory info type, no name counts as a root.
    return directoryInfoType_ && directoryInfoType_->isRootDirectory(name);
}

} // namespace korvana::business
