#pragma once

#include <KorvanaBusiness/ItemServices.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {

class BasicItem;
class InternalBasicItem;

/// How item names are ordered.
namespace Sorting {

/// Names are compared under this locale, ignoring letter case, whatever the
/// user's own locale is.
inline constexpr std::string_view defaultLocale = "de_DE";

/// Negative, zero or positive as `a` sorts before, with or after `b`. A name
/// in decomposed form compares equal to the same name composed.
int compareNames(std::string_view a, std::string_view b);
/// How often the collator behind `compareNames` was made (once per process).
std::size_t collatorCreationCount();

} // namespace Sorting

/// The one order of the items the layer hands out: directories before files
/// in every direction; then by the option's key (the full name, lowercased
/// and compared under `Sorting::defaultLocale` ignoring case; the
/// modification date; the size), equal dates and sizes by name ascending.
/// Stable: items the order does not put apart keep their input order.
/// Writes which order it applies on the directory listing channel.
std::vector<std::shared_ptr<BasicItem>> sorted(const std::vector<std::shared_ptr<BasicItem>>& items,
                                               DirectoryListing::SortOption option);
std::vector<std::shared_ptr<InternalBasicItem>> sorted(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                                                       DirectoryListing::SortOption option);

/// `sorted` by the option the user stored, as the first item's services
/// know it (name ascending when they do not). An empty array is returned as
/// it is, with an error line.
std::vector<std::shared_ptr<InternalBasicItem>> sortedBySettings(
    const std::vector<std::shared_ptr<InternalBasicItem>>& items);

/// The paths of the items that have one, in order.
std::vector<std::string> paths(const std::vector<std::shared_ptr<InternalBasicItem>>& items);

/// The items of `lhs`, in order, that have no twin in `rhs` with the same
/// identifier and the same full name; none for an absent `lhs`.
std::vector<std::shared_ptr<InternalBasicItem>> operator-(
    const std::optional<std::vector<std::shared_ptr<InternalBasicItem>>>& lhs,
    const std::vector<std::shared_ptr<InternalBasicItem>>& rhs);

/// The index of the first element whose `identifier` equals `element`'s.
template <class Element>
std::optional<std::size_t> indexOf(const std::vector<Element>& elements, const Element& element)
{
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (elements[index].identifier == element.identifier) {
            return index;
        }
    }
    return std::nullopt;
}

} // namespace korvana::business
