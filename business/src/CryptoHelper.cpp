#include <KorvanaBusiness/CryptoHelper.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>

namespace korvana::business {

namespace {

BusinessError notSetUp()
{
    return BusinessError::unsupported("CryptoHelper is not setup");
}

} // namespace

bool EmptyCryptoHelper::isRootDirectoryName(std::string_view name) noexcept
{
    return name.starts_with("D_KvTLRN_") && name.ends_with(".c");
}

bool EmptyCryptoHelper::isRootDirectory(const std::string& name) const
{
    return isRootDirectoryName(name);
}

std::shared_ptr<CryptoKey> EmptyCryptoHelper::storedKey(const std::string&)
{
    return nullptr;
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> EmptyCryptoHelper::importKey(const std::string&,
                                                                                       const std::vector<std::uint8_t>&,
                                                                                       const std::string&)
{
    return std::unexpected(notSetUp());
}

common::Result<std::shared_ptr<CryptoKey>, BusinessError> EmptyCryptoHelper::generateKey(const std::string&,
                                                                                         const std::string&)
{
    return std::unexpected(notSetUp());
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
