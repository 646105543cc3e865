#include <KorvanaCommon/FileHandleError.h>

#include <utility>

namespace korvana::common {

FileHandleError::FileHandleError(int errorNumber, std::string operation, std::filesystem::path path)
    // std::system_error appends ": " and the category's message, which for
    // the generic category is the strerror() text of the error number.
    : std::system_error(errorNumber, std::generic_category(), operation + " " + path.string())
    , operation_(std::move(operation))
    , path_(std::move(path))
{
}

} // namespace korvana::common
