#include <KorvanaBusiness/Identifier.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace korvana::business {

UUID UUID::random()
{
    UUID result;
    if (RAND_bytes(result.bytes.data(), static_cast<int>(result.bytes.size())) != 1) {
        std::fputs("UUID: the random generator failed\n", stderr);
        std::abort();
    }
    result.bytes[6] = static_cast<std::uint8_t>((result.bytes[6] & 0x0F) | 0x40);
    result.bytes[8] = static_cast<std::uint8_t>((result.bytes[8] & 0x3F) | 0x80);
    return result;
}

std::string UUID::text() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace korvana::business
