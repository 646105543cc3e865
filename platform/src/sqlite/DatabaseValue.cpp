/*
 * Converts a database value into a debug text and into the C++ types a caller asks for. Each
 * conversion switches on the kind of the value and then reads the matching alternative of its
 * storage. A conversion that does not apply gives an empty optional instead of throwing; the
 * exception for a failed decoding is built separately, in throwDatabaseDecodingError.
 */
#include <KorvanaPlatform/sqlite/DatabaseValue.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace korvana::platform {

std::string DatabaseValue::debugDescription() const
{
    switch (kind()) {
    case Kind::null:
        return "NULL";
    case Kind::integer:
        return std::to_string(std::get<std::int64_t>(storage_));
    case Kind::real:
        return fmt::format("{}", std::get<double>(storage_));
    case Kind::text:
        return "\"" + std::get<std::string>(storage_) + "\"";
    case Kind::blob:
        return fmt::format("<{} bytes>", std::get<Blob>(storage_).size());
    }
    return {};
}

namespace detail {

void throwDatabaseDecodingError(const DatabaseValue& value, std::string_view typeName)
{
    // The message names the kind of value, not its content: a row may hold
    // user data that must not end up in a log through an error description.
    static constexpr const char* kindNames[] = {"NULL", "an integer", "a real", "a text", "a blob"};
    // The kind is the index into kindNames, so the names must stay in the order of the Kind
    // enumerators, and a new kind needs a name there.
    throw DatabaseError(DatabaseError::mismatch,
                        fmt::format("could not decode {} as {}", kindNames[static_cast<int>(value.kind())], typeName));
}

namespace {

std::optional<std::int64_t> integralDouble(double number)
{
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The range is checked before the cast, since casting a double that does not fit is undefined
    // behaviour. -2^63 is itself a valid int64, hence >= below and < above. 3.0 gives 3; 3.5, NaN
    // and the infinities give nothing.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -limit && number < limit) {
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> databaseValueAsInt64(const DatabaseValue& value)
{
    switch (value.kind()) {
    case DatabaseValue::Kind::integer:
        return std::get<std::int64_t>(value.storage());
    case DatabaseValue::Kind::real:
        return integralDouble(std::get<double>(value.storage()));
    case DatabaseValue::Kind::text: {
        const auto& text = std::get<std::string>(value.storage());
        std::int64_t number = 0;
        const auto* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, number);
        // The whole text must be a decimal number: "-12" gives -12, while "12abc" stops early with
        // ptr before end, " 12" and "+12" do not parse, and a number too large for int64 sets ec.
        if (ec == std::errc() && ptr == end && !text.empty()) {
            return number;
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> databaseValueAsDouble(const DatabaseValue& value)
{
    switch (value.kind()) {
    case DatabaseValue::Kind::integer:
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Text is
        // not parsed here, unlike in databaseValueAsInt64.
        return static_cast<double>(std::get<std::int64_t>(value.storage()));
    case DatabaseValue::Kind::real:
        return std::get<double>(value.storage());
    default:
        return std::nullopt;
    }
}

std::optional<std::string> databaseValueAsString(const DatabaseValue& value)
{
    switch (value.kind()) {
    case DatabaseValue::Kind::text:
        return std::get<std::string>(value.storage());
    case DatabaseValue::Kind::integer:
        // A text bound into a column of INTEGER affinity comes back as an
        // integer when it looks like one; read it back as its digits.
        return std::to_string(std::get<std::int64_t>(value.storage()));
    case DatabaseValue::Kind::real:
        return fmt::format("{}", std::get<double>(value.storage()));
    case DatabaseValue::Kind::blob: {
        const auto& bytes = std::get<DatabaseValue::Blob>(value.storage());
        // The bytes are taken over as they are, with no check that they form valid text.
        return std::string(bytes.begin(), bytes.end());
    }
    default:
        return std::nullopt;
    }
}

std::optional<DatabaseValue::Blob> databaseValueAsBlob(const DatabaseValue& value)
{
    switch (value.kind()) {
    case DatabaseValue::Kind::blob:
        return std::get<DatabaseValue::Blob>(value.storage());
    case DatabaseValue::Kind::text: {
        const auto& text = std::get<std::string>(value.storage());
        return DatabaseValue::Blob(text.begin(), text.end());
    }
    // Numbers have no byte form here, although databaseValueAsString does turn them into text.
    default:
        return std::nullopt;
    }
}

} // namespace detail
} // namespace korvana::platform
