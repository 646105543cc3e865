#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace korvana::caching {

/// An optional part of a record that few records have (share-link and image
/// details). It is kept apart from the record, so that a record without it
/// costs one pointer instead of the part's full size: a listing builds a
/// record for every member at once. The part is immutable, so copies of a
/// record share it.
template <class T>
class RareValue {
public:
    RareValue() = default;
    RareValue(std::optional<T> value)
        : value_(value ? std::make_shared<const std::optional<T>>(std::move(value)) : nullptr)
    {
    }

    const std::optional<T>& get() const noexcept
    {
        static const std::optional<T> none;
        return value_ ? *value_ : none;
    }

    friend bool operator==(const RareValue& a, const RareValue& b) { return a.get() == b.get(); }

private:
    std::shared_ptr<const std::optional<T>> value_;
};

} // namespace korvana::caching
