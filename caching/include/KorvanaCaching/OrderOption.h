#pragma once

#include <array>

namespace korvana::caching {

/// An ordering of cached items. `type` orders by kind of item (directories and
/// files apart); the others order by name, modification date or size.
enum class OrderOption {
    type,
    nameAscending,
    nameDescending,
    dateAscending,
    dateDescending,
    sizeAscending,
    sizeDescending,
};

/// Every case, in declaration order.
inline constexpr std::array<OrderOption, 7> allOrderOptions{
    OrderOption::type,
    OrderOption::nameAscending,
    OrderOption::nameDescending,
    OrderOption::dateAscending,
    OrderOption::dateDescending,
    OrderOption::sizeAscending,
    OrderOption::sizeDescending,
};

} // namespace korvana::caching
