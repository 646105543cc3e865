// The path helpers take shortcuts for text that is already normal. Each case
// here is checked against the answer built the long way, with std::filesystem
// operations only, over spellings that are and are not normal.

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/remote/SubscribableItem.h>
#include <KorvanaSync/selective/SelectiveSyncLookups.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;

// lexically_normal keeps a trailing slash, so "/r/a/.." becomes "/r/"; the parent step turns that
// into "/r". The root "/" has no relative part and is left alone.
fs::path longNormal(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Compares whole components, not text: "/r/ab" starts with the characters of "/r/a" but is not
// below it, as "ab" differs from "a". A relative path on either side gives false.
bool longIsStrictlyBelow(const fs::path& path, const fs::path& root)
{
    if (!path.is_absolute() || !root.is_absolute()) {
        return false;
    }
    const fs::path normalPath = longNormal(path);
    auto component = normalPath.begin();
    for (const auto& rootComponent : longNormal(root)) {
        // An empty component comes from a trailing slash and names nothing to match.
        if (rootComponent.empty()) {
            continue;
        }
        if (component == normalPath.end() || *component != rootComponent) {
            return false;
        }
        ++component;
    }
    // Something must be left over after the root's components, so a path is not below itself.
    return component != normalPath.end() && !component->empty();
}

// Three outcomes: an empty path for the same place, nothing when the url is not below the base,
// else the remainder, as "a/b" for "/r/a/b" from "/r". Equality comes first, so "./r" from "r"
// gives an empty path although both are relative.
std::optional<fs::path> longRelative(const fs::path& url, const fs::path& base)
{
    if (longNormal(url) == longNormal(base)) {
        return fs::path();
    }
    // Without this check lexically_relative would answer with ".." steps for a url outside the
    // base.
    if (!longIsStrictlyBelow(url, base)) {
        return std::nullopt;
    }
    return longNormal(url).lexically_relative(longNormal(base));
}

const std::vector<std::string>& spellings()
{
    // "/r/ab" and "/rr/a" share leading text with "/r/a" and "/r" without lying below them. "..a",
    // ".a" and "a." are ordinary names that merely look like dot components.
    static const std::vector<std::string> all{
        "/", "//", "/r", "/r/", "/r//", "/r/.", "/r/..", "/r/a", "/r/a/", "/r//a", "/r/./a", "/r/a/..", "/r/a/../b",
        "/r/ab", "/r/a/b", "/r/a//b/", "/r/a/b/c", "/r/ab/c", "/rr/a", "/r/..a", "/r/.a", "/r/a.", "/../r/a",
        // One name, precomposed and decomposed.
        "/r/Caf\xc3\xa9", "/r/Cafe\xcc\x81", "/r/Caf\xc3\xa9/x", "/r/Cafe\xcc\x81/x",
        // Relative and empty spellings.
        "", "r", "r/a", "./r", "a/..",
    };
    return all;
}

TEST(PathSpellings, BelowAndRelativeAnswerAsTheComponentWalk)
{
    for (const auto& path : spellings()) {
        // The same list serves as roots, so each pair is tried in both directions and each
        // spelling against itself.
        for (const auto& root : spellings()) {
            EXPECT_EQ(isStrictlyBelow(path, root), longIsStrictlyBelow(path, root)) << path << " below " << root;
            EXPECT_EQ(url_helpers::relative(path, root), longRelative(path, root)) << path << " from " << root;
            EXPECT_EQ(isSameLexicalPath(path, root), longNormal(path) == longNormal(root)) << path << " = " << root;
        }
        const fs::path normal = longNormal(path);
        // Compared as native text, because path equality works by component and would accept
        // "/r//a" for "/r/a".
        EXPECT_EQ(normalizedPath(path).native(), normal.native()) << path;
        // Fresh for each spelling, so nothing left from an earlier one can influence the result.
        fs::path storage;
        EXPECT_EQ(normalizedPath(path, storage).native(), normal.native()) << path;
        // For "/r/a/" the parent is "/r" and the name is "a": the trailing slash must not count as
        // an empty last name.
        EXPECT_EQ(normalizedParentPath(path).native(), normal.parent_path().native()) << path;
        EXPECT_EQ(normalizedFileName(path), normal.filename().string()) << path;
    }
}

TEST(PathSpellings, ItemPathsJoinAsPathOperationsDo)
{
    const std::vector<std::string> roots{"/r", "/r/", "/", "/r/./s", "r", ""};
    const std::vector<std::string> parents{"", "/", "//", "/a", "a", "/a/b", "/a/", "a//b", "/a/../b", "/./a"};
    const std::vector<std::string> names{"x", "ab", "", ".", "..", "/abs", "Caf\xc3\xa9", "Cafe\xcc\x81"};
    for (const auto& root : roots) {
        for (const auto& parent : parents) {
            for (const auto& name : names) {
                fs::path expected = root;
                if (!parent.empty()) {
                    // relative_path drops the leading slash. Appending "/a" as it stands would
                    // replace the root, giving "/a" instead of "/r/a".
                    expected /= fs::path(parent).relative_path();
                }
                // The name is appended unchanged, so "/abs" does replace what came before and ".."
                // steps up from the parent. The text comparison also requires that both spellings
                // of the accented name keep their bytes.
                expected /= name;
                EXPECT_EQ(LocalItem::url(root, parent, name, 2).native(), longNormal(expected).native())
                    << root << " | " << parent << " | " << name;
            }
        }
    }
    for (const auto& parent : parents) {
        for (const auto& name : names) {
            // Unlike the url above, this expectation is not normalised: parent "/a/../b" with name
            // "x" stays "/a/../b/x".
            fs::path expected("/");
            if (!parent.empty()) {
                expected /= fs::path(parent).relative_path();
            }
            expected /= name;
            const LocalItem item(ItemIdentifier("1"), name, ItemIdentifier("0"), parent, std::nullopt, ItemType::file,
                                 common::Date(), std::nullopt, 2, false);
            EXPECT_EQ(item.rootRelativePath(), expected.string()) << parent << " | " << name;
        }
    }
}

TEST(PathSpellings, SubscriptionsCoverAsTheirBuiltURLDoes)
{
    const std::vector<std::string> roots{"/r", "/r/", "/", "/r/./s"};
    const std::vector<std::string> subscribed{"/", "/a", "a/", "/a/b", "/ab", "/Caf\xc3\xa9", "/a/../b"};
    const std::vector<std::string> urls{"/r", "/r/", "/r/a", "/r/a/", "/r/ab", "/r/ab/x", "/r/a/b", "/r/a//b/c",
                                        "/r/Cafe\xcc\x81", "/r/Cafe\xcc\x81/", "/r/Cafe\xcc\x81/x", "/r/b/x",
                                        "/r/s/a/x", "/a", "/a/b/c", "/ab"};
    for (const auto& root : roots) {
        for (const auto& relative : subscribed) {
            for (const bool recursive : {false, true}) {
                const SubscribableItem item(relative, recursive);
                // The long way builds the subscription's full path first and compares with that;
                // covers gets the root and must reach the same answer. The test fixes their
                // agreement, not which urls are covered.
                const fs::path built = selective_sync::subscriptionURL(item, root);
                for (const auto& url : urls) {
                    // The type is passed to both sides, as the answer may depend on it, and
                    // unknown has to agree too.
                    for (const auto type : {ItemType::file, ItemType::directory, ItemType::unknown}) {
                        EXPECT_EQ(selective_sync::covers(item, url, root, type), item.compare(url, built, type))
                            << root << " | " << relative << (recursive ? " (recursive) | " : " | ") << url;
                    }
                }
            }
        }
    }
}

TEST(PathSpellings, UnicodeNormalFormKeepsASCIIAndComposesTheRest)
{
    EXPECT_EQ(nfcNormalized("plain/ascii name.txt"), "plain/ascii name.txt");
    // An "e" followed by the combining accent U+0301 becomes the single U+00E9, so six bytes turn
    // into five. The next line shows that composed text is left as it is.
    EXPECT_EQ(nfcNormalized("Cafe\xcc\x81"), "Caf\xc3\xa9");
    EXPECT_EQ(nfcNormalized("Caf\xc3\xa9"), "Caf\xc3\xa9");
    // The byte 0xff cannot occur in UTF-8; such a name has to come back unchanged, neither cut
    // short nor emptied.
    EXPECT_EQ(nfcNormalized(std::string("a\xff", 2)), std::string("a\xff", 2)) << "bytes that are not UTF-8 stay";
}

} // namespace
} // namespace korvana::sync
