/*
 * Builds the error's whole description once, at construction, from the code, the message and, when
 * it is not empty, the SQL text.
 */
#include <KorvanaPlatform/sqlite/DatabaseError.h>

#include <utility>

namespace korvana::platform {

DatabaseError::DatabaseError(int code, std::string message, std::string sql)
    : code_(code)
    , message_(std::move(message))
    , sql_(std::move(sql))
    , description_("SQLite error " + std::to_string(code_) + ": " + message_)
{
    if (!sql_.empty()) {
        description_ += " - while executing `" + sql_ + "`";
    }
}

} // namespace korvana::platform
