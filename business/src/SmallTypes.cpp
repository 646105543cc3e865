#include <KorvanaBusiness/SmallTypes.h>

#include <KorvanaPlatform/HttpPercentEncoding.h>
#include <KorvanaSync/core/PathSafety.h>

namespace korvana::business {

namespace {

void appendLatin1(std::string& out, unsigned char byte)
{
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

/// Every escape decoded as the Latin-1 character of its byte value; the
/// characters around the escapes are kept as they are.
std::optional<std::string> decodeLatin1(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const auto byte = platform::percentDecode(text.substr(i, 3));
        if (!byte || byte->size() != 1) {
            return std::nullopt;
        }
        appendLatin1(out, static_cast<unsigned char>(byte->front()));
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::string> removingAPIPercentEncoding(std::string_view text)
{
    auto decoded = platform::percentDecode(text);
    if (!decoded) {
        return std::nullopt; // a malformed escape fails either way
    }
    if (sync::isValidUTF8(*decoded)) {
        return decoded;
    }
    auto latin1 = decodeLatin1(text);
    if (!latin1 || !sync::isValidUTF8(*latin1)) {
        return std::nullopt;
    }
    return latin1;
}

} // namespace korvana::business
