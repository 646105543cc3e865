/*
 * Gives file manager failures their own std::error_code category and turns a FileSystemError into
 * text. make_error_code pairs the enum's number with that category, whose message supplies the
 * wording when an error brings none of its own.
 */
#include <KorvanaSync/core/FileSystemError.h>

namespace korvana::sync {

namespace {

class FileManagerCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "KorvanaFileManager"; }
    std::string message(int value) const override
    {
        switch (static_cast<FileManagerErrorCode>(value)) {
        case FileManagerErrorCode::fileReadUnknown: return "The file could not be read";
        case FileManagerErrorCode::fileReadNoPermission: return "The permissions could not be read";
        case FileManagerErrorCode::formatting: return "The value does not have the expected form";
        case FileManagerErrorCode::outsideSyncRoot: return "The path leaves the sync root";
        }
        // Reached by a number that matches no enumerator, since an error_code can carry any int.
        return "File manager error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& fileManagerCategory() noexcept
{
    // Error categories compare by address, so every code must refer to this one instance.
    static const FileManagerCategory category;
    return category;
}

std::error_code make_error_code(FileManagerErrorCode code) noexcept
{
    return {static_cast<int>(code), fileManagerCategory()};
}

std::string FileSystemError::description() const
{
    // The error's own message wins over the category's general text; the url, if set, follows in
    // brackets.
    std::string text = message.empty() ? code.message() : message;
    if (url) {
        text += " (" + url->string() + ")";
    }
    return text;
}

} // namespace korvana::sync
