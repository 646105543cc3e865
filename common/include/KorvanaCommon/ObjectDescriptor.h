#pragma once

#include <KorvanaCommon/PlainDescription.h>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::common {

/// Turns a value into a one-line text for log lines:
/// "<TypeName: label=value, label=value>", fields in declaration order; a
/// field without label is written as "unknown=value"; a value without fields
/// gives "<TypeName: >".
///
/// C++ has no reflection, so a type lists its own stored fields. Either call
/// `describe("Point", {{"x", x}, {"y", y}})` directly, or give the type the two
/// members
///
///     std::string descriptionTypeName() const;                        // "Point", "Pair<Int>"
///     std::vector<ObjectDescriptor::Field> describeFields() const;    // stored fields in order
///
/// and call `ObjectDescriptor::describe(value)`.
class ObjectDescriptor {
public:
    /// One stored field: its label (none for an unlabeled child such as a
    /// sequence element) and the plain description of its value.
    struct Field {
        std::optional<std::string> label;
        std::string value;

        template <PlainDescribable V>
        Field(std::string fieldLabel, const V& fieldValue)
            : label(std::move(fieldLabel))
            , value(plainDescription(fieldValue))
        {
        }

        /// A child without label, written as "unknown=<value>".
        template <PlainDescribable V>
        static Field unlabeled(const V& fieldValue)
        {
            return Field(UnlabeledTag{}, plainDescription(fieldValue));
        }

    private:
        struct UnlabeledTag {};
        Field(UnlabeledTag, std::string fieldValue)
            : value(std::move(fieldValue))
        {
        }
    };

    ObjectDescriptor() = delete;

    static std::string describe(std::string_view typeName, std::span<const Field> fields);

    static std::string describe(std::string_view typeName, std::initializer_list<Field> fields)
    {
        return describe(typeName, std::span<const Field>(fields.begin(), fields.size()));
    }

    /// Describes a value that lists its own fields (see the class comment).
    template <class T>
        requires requires(const T& value) {
            { value.descriptionTypeName() } -> std::convertible_to<std::string_view>;
            { value.describeFields() } -> std::convertible_to<std::vector<Field>>;
        }
    static std::string describe(const T& value)
    {
        const std::vector<Field> fields = value.describeFields();
        return describe(value.descriptionTypeName(), std::span<const Field>(fields));
    }

    /// Describes a sequence: its elements are children without labels, so each
    /// is written as "unknown=<element>".
    template <std::ranges::input_range R>
        requires PlainDescribable<std::ranges::range_value_t<R>>
    static std::string describeElements(std::string_view typeName, R&& elements)
    {
        std::vector<Field> fields;
        for (const auto& element : elements) {
            fields.push_back(Field::unlabeled(element));
        }
        return describe(typeName, std::span<const Field>(fields));
    }
};

} // namespace korvana::common
