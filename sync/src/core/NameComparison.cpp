#include <KorvanaSync/core/NameComparison.h>

#include <KorvanaSync/core/PathSafety.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace korvana::sync {

std::string caseFoldedName(std::string_view name)
{
    if (!isValidUTF8(name)) {
        return std::string(name);
    }
    const std::string normal = nfcNormalized(name);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(normal.data(),
                                                                            static_cast<std::int32_t>(normal.size())));
    text.foldCase(U_FOLD_CASE_DEFAULT);
    std::string folded;
    text.toUTF8String(folded);
    // Folding can produce text that is no longer in NFC ("ǰ" folds to j + caron).
    return nfcNormalized(folded);
}

bool isSameNameIgnoringCase(std::string_view lhs, std::string_view rhs)
{
    return lhs == rhs || caseFoldedName(lhs) == caseFoldedName(rhs);
}

} // namespace korvana::sync
