#pragma once

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvana::platform {
class Progress;
}

namespace korvana::app {

class ObjCUser;
struct ObjCQuota;
class ObjCBackupStatus;
class ObjCBackupProgress;

/// An image a transformer asks the window layer to show: a named icon of the
/// icon theme, a file's icon at a size, encoded image data, or an empty image.
struct ImageRef {
    enum class Kind { empty, named, fileIcon, data };

    Kind kind = Kind::empty;
    /// The icon name of `named`, the file path of `fileIcon`.
    std::string name;
    /// The edge length in points of `fileIcon`.
    int pointSize = 0;
    std::vector<std::uint8_t> data;

    static constexpr const char* lockLockedName = "changes-prevent";
    static constexpr const char* lockUnlockedName = "changes-allow";
    static constexpr const char* cautionName = "dialog-warning";

    friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

/// The two colours of error texts.
enum class Colour { systemRed, label };

/// What a binding hands a value transformer and gets back: nothing, a
/// Boolean, a number, a text, a date, bytes, a list, one of the models, a
/// progress object, an image or a colour.
class Value {
public:
    using Bytes = std::vector<std::uint8_t>;
    using List = std::vector<Value>;
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, common::Date, Bytes, List,
                                 std::shared_ptr<const ObjCUser>, std::shared_ptr<const ObjCQuota>,
                                 std::shared_ptr<const ObjCBackupStatus>, std::shared_ptr<const ObjCBackupProgress>,
                                 std::shared_ptr<platform::Progress>, ImageRef, Colour>;

    Value() = default;
    template <typename T>
        requires std::is_constructible_v<Storage, T&&>
    Value(T&& value) // NOLINT(google-explicit-constructor)
        : storage_(std::forward<T>(value))
    {
    }
    Value(const char* text) : storage_(std::string(text)) {} // NOLINT(google-explicit-constructor)
    Value(int number) : storage_(std::int64_t{number}) {}    // NOLINT(google-explicit-constructor)

    bool isNothing() const noexcept { return std::holds_alternative<std::monostate>(storage_); }
    template <typename T>
    const T* get() const noexcept
    {
        return std::get_if<T>(&storage_);
    }
    const Storage& storage() const noexcept { return storage_; }

    /// A number (a Boolean counts as 0 or 1) as a whole number, truncated
    /// toward zero and clamped to the 64-bit range; none for anything else.
    std::optional<std::int64_t> integerValue() const noexcept;
    /// A number as a floating-point value; none for anything else.
    std::optional<double> doubleValue() const noexcept;

    friend bool operator==(const Value& a, const Value& b);

private:
    Storage storage_;
};

} // namespace korvana::app
