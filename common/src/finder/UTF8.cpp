#include <KorvanaCommon/UTF8.h>

#include <unicode/ustring.h>

#include <climits>

namespace korvana::common {

bool isWellFormedUTF8(std::string_view text) noexcept
{
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    // Measuring the UTF-16 form fails exactly on ill-formed input.
    UErrorCode error = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &error);
    return error != U_INVALID_CHAR_FOUND && error != U_ILLEGAL_CHAR_FOUND;
}

} // namespace korvana::common
