/*
 * Checks how item lists are sorted, subtracted, searched and reduced to paths. makeSortedItems
 * builds items from short "d:name" and "f:name" inputs, and sortedNamesOf turns items back into
 * that notation, so expected and actual orders compare as plain string lists. The first test runs
 * one table through sorted twice, once for each element type. The second sorts by the option found
 * through the items' context and then tries the small list helpers, whose difference checks rely
 * on identifiers numbered by input position.
 */
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/operations/ItemSorting.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

/// One item of a sorting case: "d:" a directory, "f:" a file, then the
/// name; with its date (seconds) and size.
struct SortInput {
    std::string kindAndName;
    // Counted from the Unix epoch. Cases that leave date and size out give all their items the
    // same 0.
    std::int64_t seconds = 0;
    std::int64_t size = 0;
};

// Returns the items in input order, not sorted; sorting is left to the caller. The numbering
// starts again at id0 on each call, so two lists built separately share identifiers at equal
// positions.
std::vector<std::shared_ptr<InternalBasicItem>> makeSortedItems(const std::vector<SortInput>& inputs,
                                                          const ItemContext& context = {})
{
    std::vector<std::shared_ptr<InternalBasicItem>> items;
    int index = 0;
    for (const auto& input : inputs) {
        KorvanaMetaData meta = KorvanaMetaData::directoryDefault();
        meta.modificationDate = std::chrono::sys_seconds(std::chrono::seconds(input.seconds));
        meta.size = input.size;
        // Needs at least the two prefix characters: "d:z" gives "z", "d:" an empty name, and a
        // shorter string makes substr throw.
        const std::string name = input.kindAndName.substr(2);
        const ItemIdentifier identifier{"id" + std::to_string(index++)};
        // Whatever does not start with "d:" becomes a file, a mistyped prefix included.
        if (input.kindAndName.starts_with("d:")) {
            items.push_back(KorvanaDirectory::make(identifier, nullptr, name, "/" + name, 0, meta, context));
        } else {
            items.push_back(KorvanaFile::make(identifier, nullptr, name, "text/plain", meta, context));
        }
    }
    return items;
}

std::vector<std::string> sortedNamesOf(const std::vector<std::shared_ptr<InternalBasicItem>>& items)
{
    std::vector<std::string> names;
    for (const auto& item : items) {
        names.push_back((item->itemType() == BasicItemType::directory ? "d:" : "f:") + item->name().fullName);
    }
    return names;
}

TEST(ItemSorting, OrdersDirectoriesFirstThenByTheOptionWithStableTies)
{
    // Decomposed and composed spellings of the same names.
    const std::string apfelComposed = "\xC3\x84pfel";   // Ä
    // A hex escape runs on as long as hex digits follow. It ends here because p is none; a name
    // going on with a to f would need the literal split in two.
    const std::string apfelDecomposed = "A\xCC\x88pfel"; // A + combining diaeresis
    struct Case {
        const char* name;
        DirectoryListing::SortOption option;
        std::vector<SortInput> input;
        std::vector<std::string> expected;
    };
    // Ties decide several rows. Readme, README and readme count as equal, so both directions keep
    // the input order; sorting ascending and then reversing would give readme, README, Readme.
    // Equal dates or sizes fall back to the name, ascending even when the option descends: a and b
    // at date 100 come out as a, b. Directories lead in either direction.
    const std::vector<Case> cases = {
        {"name ascending", DirectoryListing::SortOption::nameAscending,
         {{"f:b"}, {"d:z"}, {"f:A"}},
         {"d:z", "f:A", "f:b"}},
        {"name descending keeps directories first", DirectoryListing::SortOption::nameDescending,
         {{"f:b"}, {"d:z"}, {"f:A"}},
         {"d:z", "f:b", "f:A"}},
        {"names differing in case keep their order ascending", DirectoryListing::SortOption::nameAscending,
         {{"f:Readme"}, {"f:README"}, {"f:readme"}},
         {"f:Readme", "f:README", "f:readme"}},
        {"and descending", DirectoryListing::SortOption::nameDescending,
         {{"f:Readme"}, {"f:README"}, {"f:readme"}},
         {"f:Readme", "f:README", "f:readme"}},
        {"German rules: umlauts beside their base letter", DirectoryListing::SortOption::nameAscending,
         {{"f:Birne"}, {"f:" + apfelComposed}, {"f:Apfel"}, {"f:zebra"}},
         {"f:Apfel", "f:" + apfelComposed, "f:Birne", "f:zebra"}},
        {"decomposed and composed names are equal", DirectoryListing::SortOption::nameAscending,
         {{"f:" + apfelDecomposed}, {"f:Apfel"}, {"f:" + apfelComposed}, {"f:Apfelb"}},
         {"f:Apfel", "f:" + apfelDecomposed, "f:" + apfelComposed, "f:Apfelb"}},
        {"the other way round", DirectoryListing::SortOption::nameDescending,
         {{"f:" + apfelComposed}, {"f:Apfelb"}, {"f:" + apfelDecomposed}},
         {"f:Apfelb", "f:" + apfelComposed, "f:" + apfelDecomposed}},
        {"date descending, equal dates by name ascending", DirectoryListing::SortOption::dateDescending,
         {{"f:b", 100}, {"f:a", 100}, {"f:c", 50}, {"f:old", 200}},
         {"f:old", "f:a", "f:b", "f:c"}},
        {"date ascending", DirectoryListing::SortOption::dateAscending,
         {{"f:x", 300}, {"d:late", 900}, {"f:y", 100}, {"d:early", 10}},
         {"d:early", "d:late", "f:y", "f:x"}},
        {"size ascending: directories by size first, then files", DirectoryListing::SortOption::sizeAscending,
         {{"f:small", 0, 1}, {"d:big", 0, 500}, {"d:little", 0, 20}},
         {"d:little", "d:big", "f:small"}},
        {"size descending, equal sizes by name ascending", DirectoryListing::SortOption::sizeDescending,
         {{"f:b", 0, 5}, {"f:a", 0, 5}, {"f:huge", 0, 900}},
         {"f:huge", "f:a", "f:b"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto items = makeSortedItems(each.input);
        EXPECT_EQ(sortedNamesOf(sorted(items, each.option)), each.expected);
        // The same order for the items seen as plain items.
        std::vector<std::shared_ptr<BasicItem>> basic(items.begin(), items.end());
        // The plain list is copied from the unsorted items, so this second sort starts from the
        // same input order and its ties must resolve alike.
        std::vector<std::string> basicNames;
        for (const auto& item : sorted(basic, each.option)) {
            basicNames.push_back(
                (dynamic_cast<const KorvanaDirectory*>(item.get()) != nullptr ? "d:" : "f:") + item->name().fullName);
        }
        EXPECT_EQ(basicNames, each.expected);
    }
    // The table shows only that the two spellings keep their input order; this pins the comparison
    // result itself.
    EXPECT_EQ(Sorting::compareNames(apfelComposed, apfelDecomposed), 0);
}

TEST(ItemSorting, SettingsDecideTheOrderAndDifferencesNeedIdentifierAndName)
{
    EXPECT_TRUE(sortedBySettings({}).empty());

    auto services = std::make_shared<ItemServices>();
    // Size descending turns a (1), b (2) into b, a. The default by name would leave a, b, so the
    // result proves that the stored option was used.
    services->storedSortOption = [] { return DirectoryListing::SortOption::sizeDescending; };
    ItemContext context;
    context.services = services;
    const auto items = makeSortedItems({{"f:a", 0, 1}, {"f:b", 0, 2}}, context);
    EXPECT_EQ(sortedNamesOf(sortedBySettings(items)), (std::vector<std::string>{"f:b", "f:a"}));
    // Without services: name ascending.
    EXPECT_EQ(sortedNamesOf(sortedBySettings(makeSortedItems({{"f:b"}, {"f:a"}}))), (std::vector<std::string>{"f:a", "f:b"}));

    // Files are left out and the directories keep their list order, unsorted.
    EXPECT_EQ(paths(makeSortedItems({{"d:x"}, {"f:y"}, {"d:z"}})), (std::vector<std::string>{"/x", "/z"}));

    // The identifiers are id0, id1, ... in each made list.
    const auto left = makeSortedItems({{"f:a"}, {"f:b"}, {"f:c"}});
    const auto right = makeSortedItems({{"f:a"}, {"f:other"}, {"f:b"}});
    // id0 "a" has a twin; id1 "b" is id2 on the right; id2 "c" is named
    // otherwise on the right.
    EXPECT_EQ(sortedNamesOf(std::optional(left) - right), (std::vector<std::string>{"f:b", "f:c"}));
    // A missing left list counts as empty, while subtracting an empty list leaves the left one
    // whole and in order.
    EXPECT_TRUE((std::nullopt - right).empty());
    EXPECT_EQ(sortedNamesOf(std::optional(left) - std::vector<std::shared_ptr<InternalBasicItem>>{}), sortedNamesOf(left));

    // Has no equality operator, so indexOf has to compare the identifier members.
    struct Entry {
        int identifier;
    };
    const std::vector<Entry> entries{{4}, {7}, {7}};
    // The first of two matches wins: 7 stands at 1 and 2, and 1 is returned.
    EXPECT_EQ(indexOf(entries, Entry{7}), 1u);
    EXPECT_EQ(indexOf(entries, Entry{9}), std::nullopt);
}

} // namespace
} // namespace korvana::business
