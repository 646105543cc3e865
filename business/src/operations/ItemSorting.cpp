/*
 * Orders directory items by name, date or size with directories ahead of files, and offers small
 * helpers for comparing names, collecting paths and subtracting lists. Sorting first computes the
 * keys of each item once and then compares only those keys. Name keys come from one shared ICU
 * collator that is created on first use. If ICU cannot provide it, sorting falls back to
 * lowercased text and compareNames() to plain bytes.
 */
#include <KorvanaBusiness/operations/ItemSorting.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaOfflineAvailableFile.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/sortkey.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace korvana::business {

namespace {

// Counts runs of the initialiser in defaultCollator(), failed ones included. It is 0 before the
// first use and 1 afterwards, because a function's static is initialised once.
std::atomic<std::size_t> collatorCreations{0};

const icu::Locale& sortingLocale()
{
    static const icu::Locale locale(std::string(Sorting::defaultLocale).c_str());
    return locale;
}

/// Made once; ICU collators are safe for concurrent comparisons.
const icu::Collator* defaultCollator()
{
    // Initialisation of a static local is thread-safe, so concurrent first callers share one
    // collator. A failed creation is kept as null and not tried again, so callers must test the
    // pointer.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(sortingLocale(), status));
        if (U_FAILURE(status)) {
            made.reset();
        } else {
            // Secondary strength: letters and accents count, letter case does
            // not. Names arrive composed or decomposed: both sort alike.
            made->setStrength(icu::Collator::SECONDARY);
            made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        }
        collatorCreations.fetch_add(1);
        return made;
    }();
    return collator.get();
}

// Needs only operator<, and gives -1, 0 or 1: threeWay(3, 5) is -1 and threeWay(5, 5) is 0.
template <class T>
int threeWay(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

/// The name's place in the order, as bytes that compare as the names do.
std::string nameSortKey(const std::string& name)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(),
                                                                            static_cast<std::int32_t>(name.size())));
    // The collator ignores case by itself at this strength; lowering first makes the fallback
    // below ignore it too.
    text.toLower(sortingLocale());
    if (const auto* collator = defaultCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::CollationKey key;
        collator->getCollationKey(text, key, status);
        std::int32_t length = 0;
        // The bytes belong to key, which ends with this block, so they are copied into the
        // returned string. std::string compares its characters as unsigned bytes, which keeps 0x80
        // after 0x7f as the key's order requires.
        const std::uint8_t* bytes = key.getByteArray(length);
        if (U_SUCCESS(status) && bytes != nullptr) {
            return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        }
    }
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered;
}

/// A file here is what the layer hands out as a file; everything else counts
/// as a directory.
bool isFileForSorting(const BasicItem& item)
{
    // Internal items state their own type. Among all other items only the offline available file
    // counts as a file.
    if (const auto* internal = dynamic_cast<const InternalBasicItem*>(&item)) {
        return internal->itemType() == BasicItemType::file;
    }
    return dynamic_cast<const KorvanaOfflineAvailableFile*>(&item) != nullptr;
}

const char* orderDescription(DirectoryListing::SortOption option)
{
    switch (option) {
    case DirectoryListing::SortOption::nameAscending:
        return "Sort by name ascending";
    case DirectoryListing::SortOption::nameDescending:
        return "Sort by name descending";
    case DirectoryListing::SortOption::dateAscending:
        return "Sort by date ascending";
    case DirectoryListing::SortOption::dateDescending:
        return "Sort by date descending";
    case DirectoryListing::SortOption::sizeAscending:
        return "Sort by size ascending";
    case DirectoryListing::SortOption::sizeDescending:
        return "Sort by size descending";
    }
    return "Sort by name ascending";
}

template <class Item>
std::vector<std::shared_ptr<Item>> sortedItems(const std::vector<std::shared_ptr<Item>>& items,
                                               DirectoryListing::SortOption option)
{
    BusinessLog::channel(BusinessLogChannel::directoryListing).debug(orderDescription(option));
    // Holds the values the comparison needs, so that building a collation key happens once per
    // item instead of at each comparison.
    struct Keyed {
        std::shared_ptr<Item> item;
        bool file = false;
        std::string name;
        std::chrono::sys_seconds date{};
        std::int64_t size = 0;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    // Each pointer is dereferenced here, so the list must not contain null.
    for (const auto& item : items) {
        keyed.push_back(Keyed{item, isFileForSorting(*item), nameSortKey(item->name().fullName), item->metaData().modificationDate,
                              item->metaData().size});
    }
    const bool ascending = option == DirectoryListing::SortOption::nameAscending ||
                           option == DirectoryListing::SortOption::dateAscending ||
                           option == DirectoryListing::SortOption::sizeAscending;
    // Turns a three-way result into the answer to "does a come first". A result of 1 gives false
    // when ascending and true when descending; 0 gives false both ways, as std::stable_sort
    // requires for equal elements.
    const auto ordered = [ascending](int order) { return ascending ? order < 0 : order > 0; };
    // The sort is stable, so items with equal keys keep their incoming order in both directions.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.file != b.file) {
            // Decided before the direction is considered, so directories lead in descending orders
            // too.
            return !a.file;
        }
        switch (option) {
        case DirectoryListing::SortOption::nameAscending:
        case DirectoryListing::SortOption::nameDescending:
            return ordered(a.name.compare(b.name));
        case DirectoryListing::SortOption::dateAscending:
        case DirectoryListing::SortOption::dateDescending:
            // Ties are broken by ascending name whatever the direction. With dateDescending, "b"
            // and "a" from 10:00 and "c" from 11:00 come out as c, a, b.
            return a.date == b.date ? a.name < b.name : ordered(threeWay(a.date, b.date));
        case DirectoryListing::SortOption::sizeAscending:
        case DirectoryListing::SortOption::sizeDescending:
            return a.size == b.size ? a.name < b.name : ordered(threeWay(a.size, b.size));
        }
        // Reached only by an option outside the enumerators above. All items of a group then count
        // as equal and keep their order.
        return false;
    });
    std::vector<std::shared_ptr<Item>> result;
    result.reserve(keyed.size());
    for (auto& each : keyed) {
        result.push_back(std::move(each.item));
    }
    return result;
}

} // namespace

// Compares the names as given, without lowering them: with the collator "A" and "a" are equal at
// secondary strength. The fallback compares bytes, so there "A" comes before "a".
int Sorting::compareNames(std::string_view a, std::string_view b)
{
    if (const auto* collator = defaultCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                                 icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())),
                                                 status);
        if (U_SUCCESS(status)) {
            return order;
        }
    }
    return threeWay(a, b);
}

std::size_t Sorting::collatorCreationCount()
{
    return collatorCreations.load();
}

std::vector<std::shared_ptr<BasicItem>> sorted(const std::vector<std::shared_ptr<BasicItem>>& items,
                                               DirectoryListing::SortOption option)
{
    return sortedItems(items, option);
}

std::vector<std::shared_ptr<InternalBasicItem>> sorted(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                                                       DirectoryListing::SortOption option)
{
    return sortedItems(items, option);
}

std::vector<std::shared_ptr<InternalBasicItem>> sortedBySettings(
    const std::vector<std::shared_ptr<InternalBasicItem>>& items)
{
    // The sort option is read through an item's services, so an empty list offers no way to reach
    // it and is returned as it is.
    if (items.empty()) {
        BusinessLog::channel(BusinessLogChannel::directoryListing).error("unable to extract ComponentProvider from nil");
        return items;
    }
    const auto services = items.front()->services();
    // The first item's services decide for the whole list. storedSortOption is tested before the
    // call because it may be unset; ascending by name is then used.
    const auto option = services && services->storedSortOption ? services->storedSortOption()
                                                               : DirectoryListing::SortOption::nameAscending;
    return sorted(items, option);
}

// Items without a path are left out, so the result can be shorter than the input and its positions
// need not match.
std::vector<std::string> paths(const std::vector<std::shared_ptr<InternalBasicItem>>& items)
{
    std::vector<std::string> result;
    for (const auto& item : items) {
        if (auto path = item->path()) {
            result.push_back(std::move(*path));
        }
    }
    return result;
}

// Keeps the items of lhs, in their order, that have no twin in rhs; a missing lhs gives an empty
// list. Each item is checked against rhs in turn, so the cost grows with the product of both
// sizes.
std::vector<std::shared_ptr<InternalBasicItem>> operator-(
    const std::optional<std::vector<std::shared_ptr<InternalBasicItem>>>& lhs,
    const std::vector<std::shared_ptr<InternalBasicItem>>& rhs)
{
    if (!lhs) {
        return {};
    }
    std::vector<std::shared_ptr<InternalBasicItem>> result;
    for (const auto& item : *lhs) {
        // Identifier and name must both match. An item listed as "a" on the left and, with the
        // same identifier, as "b" on the right is therefore kept.
        const bool twin = std::any_of(rhs.begin(), rhs.end(), [&item](const std::shared_ptr<InternalBasicItem>& other) {
            return other->identifier().value == item->identifier().value &&
                   other->name().fullName == item->name().fullName;
        });
        if (!twin) {
            result.push_back(item);
        }
    }
    return result;
}

} // namespace korvana::business
