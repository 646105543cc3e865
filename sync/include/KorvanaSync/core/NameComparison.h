#pragma once

#include <string>
#include <string_view>

namespace korvana::sync {

/// The key under which names compare ignoring letter case: the NFC form of
/// the name with Unicode full case folding applied ("Straße" and "STRASSE"
/// share a key, as do precomposed and decomposed spellings). A name that is
/// not valid UTF-8 is its own key (a byte string compared exactly).
std::string caseFoldedName(std::string_view name);

/// Whether two names are equal ignoring letter case (exact equality included).
bool isSameNameIgnoringCase(std::string_view lhs, std::string_view rhs);

} // namespace korvana::sync
