#pragma once

#include <string>

namespace korvana::common {

/// Why an acknowledgements property list could not be turned into HTML.
class AcknowledgmentsError {
public:
    enum class Kind {
        fileNotFound,          ///< no file at the path
        unreadable,            ///< the file exists but could not be read (permissions, a folder, too large)
        notAPropertyList,      ///< the bytes are not an XML or binary property list
        rootNotDictionary,     ///< the property list's root is not a dictionary
        missingSpecifiers,     ///< "PreferenceSpecifiers" is missing or not an array
    };

    AcknowledgmentsError(Kind kind, std::string message);

    Kind kind() const noexcept { return kind_; }
    /// A sentence saying what is wrong, e.g. "file not found: /a/b.plist".
    const std::string& message() const noexcept { return message_; }

private:
    Kind kind_;
    std::string message_;
};

} // namespace korvana::common
