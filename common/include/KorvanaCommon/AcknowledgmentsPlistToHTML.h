#pragma once

#include <KorvanaCommon/AcknowledgmentsError.h>

#include <expected>
#include <filesystem>
#include <string>

namespace korvana::common {

/// Turns an acknowledgements property list (one entry per library used, each
/// with "Title", "License" and "FooterText") into one HTML text.
class AcknowledgmentsPlistToHTML {
public:
    AcknowledgmentsPlistToHTML() = delete;

    /// The HTML text for the property list at the path, or the empty text
    /// when the file cannot be used (see transform() for the reasons).
    static std::string transformPlistFile(const std::filesystem::path& from);

    /// The HTML text for the property list at the path, or why it could not
    /// be made. The entries' texts are inserted without escaping, so HTML in
    /// them stays HTML.
    static std::expected<std::string, AcknowledgmentsError> transform(const std::filesystem::path& from);
};

} // namespace korvana::common
