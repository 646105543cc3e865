/*
 * Finds sub-directories by name: one function searches a listing already at hand, the other
 * requests one, waits for the answer and passes it to that same search.
 */
#include <support/ListedDirectories.h>

#include <support/BusinessTestSupport.h>

#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <chrono>

namespace korvana::business::testing {

std::shared_ptr<KorvanaDirectory> childDirectory(const DirectoryInfo& listing, const std::string& name)
{
    for (const auto& item : listing.internalItems) {
        if (item->name().fullName == name) {
            // Another kind of item may bear the name; the cast then gives null and the search goes
            // on.
            if (auto directory = std::dynamic_pointer_cast<KorvanaDirectory>(item)) {
                return directory;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<KorvanaDirectory> listedChildDirectory(const std::shared_ptr<KorvanaDirectory>& parent,
                                                       const std::string& name)
{
    DirectoryListing::Options options;
    options.skipOption = DirectoryListing::Options::SkipOption::cache;
    Results<DirectoryInfo> results;
    parent->contents(options, DirectoryListing::SortOption::nameAscending, results.completion());
    // EXPECT_TRUE records a timeout as a test failure but does not leave the function.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return results.count() > 0; }, std::chrono::seconds(60)));
    const auto listing = results.one();
    return listing ? childDirectory(*listing, name) : nullptr;
}

} // namespace korvana::business::testing
