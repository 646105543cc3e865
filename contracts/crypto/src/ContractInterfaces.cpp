// The out-of-line destructors of the contract's interfaces, so that each
// interface has its virtual table and type information in this library only.

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoManager.h>
#include <KorvanaCrypto/Decryptor.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

namespace korvana::crypto {

Key::~Key() = default;
KeyPair::~KeyPair() = default;
KeyPairType::~KeyPairType() = default;
AdditionalCryptoFileNameInfo::~AdditionalCryptoFileNameInfo() = default;
CryptoItemInfoType::~CryptoItemInfoType() = default;
CryptoCreationInfo::~CryptoCreationInfo() = default;
CryptoCreationInfoType::~CryptoCreationInfoType() = default;
CryptoCreationInfoFile::~CryptoCreationInfoFile() = default;
CryptoCreationInfoFileType::~CryptoCreationInfoFileType() = default;
CryptoDirectoryInfoHelper::~CryptoDirectoryInfoHelper() = default;
CryptoDirectoryInfo::~CryptoDirectoryInfo() = default;
CryptoDirectoryInfoType::~CryptoDirectoryInfoType() = default;
Decryptor::~Decryptor() = default;
CryptoManager::~CryptoManager() = default;

} // namespace korvana::crypto
