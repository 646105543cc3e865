#include <KorvanaCrypto/CryptoConstants.h>

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace korvana::crypto {
namespace {

/// The suffixes in the order they are tested.
constexpr std::array<std::pair<std::string_view, CryptoConstants::FileType>, 4> suffixes{{
    {".d", CryptoConstants::FileType::data},
    {".k", CryptoConstants::FileType::key},
    {".n", CryptoConstants::FileType::overflow},
    {".c", CryptoConstants::FileType::rootDirectory},
}};

/// A random (version 4) UUID as 36 upper-case characters, e.g.
/// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string randomUuidText()
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system's random source failing is not worth a failure here: the
        // text only has to differ from every real suffix and from the last one.
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(device());
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0x0F]);
    }
    return text;
}

} // namespace

CryptoConstants::FileType CryptoConstants::fileType(std::string_view encryptedFilename) noexcept
{
    for (const auto& [suffix, type] : suffixes) {
        if (encryptedFilename.ends_with(suffix)) {
            return type;
        }
    }
    return FileType::unknown;
}

std::string CryptoConstants::fileExtension(FileType type)
{
    for (const auto& [suffix, candidate] : suffixes) {
        if (candidate == type) {
            return std::string(suffix);
        }
    }
    // An unknown kind has no suffix; a fresh random text stands in for it so
    // that it can never be taken for one, nor for another unknown suffix.
    return randomUuidText() + randomUuidText() + randomUuidText();
}

std::string_view toString(CryptoConstants::FileType type) noexcept
{
    switch (type) {
    case CryptoConstants::FileType::data: return "data";
    case CryptoConstants::FileType::key: return "key";
    case CryptoConstants::FileType::overflow: return "overflow";
    case CryptoConstants::FileType::rootDirectory: return "rootDirectory";
    case CryptoConstants::FileType::unknown: return "unknown";
    }
    return "unknown";
}

bool hasKeyOrOverflowExtension(std::string_view name) noexcept
{
    const auto type = CryptoConstants::fileType(name);
    return type == CryptoConstants::FileType::key || type == CryptoConstants::FileType::overflow;
}

} // namespace korvana::crypto
