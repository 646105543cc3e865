/*
 * Checks how LocalItem::conflictName numbers a name: it raises the last parenthesised number by
 * the attempts, or appends the attempts in front of the extension when there is no such number.
 */
#include <KorvanaSync/local/LocalItem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvana::sync {
namespace {

TEST(ConflictNameTest, CountsInTheLastParenthesisedNumberOrAppendsOne)
{
    struct Case {
        std::string name;
        std::int64_t attempts;
        std::string expected;
    };
    // Zero or negative attempts return the name unchanged. Raising rewrites the number, so
    // "a(007)" plus 1 loses its zeros and becomes "a(8)". The two overflow rows differ: the first
    // number does not fit 64 bits at all, the second is the largest that fits and only the
    // addition of 1 overflows.
    const std::vector<Case> cases{
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", -3, "report.pdf"},
        {"report.pdf", 1, "report(1).pdf"},
        {"report.pdf", 2, "report(2).pdf"},
        {"report(3).pdf", 1, "report(4).pdf"},
        {"a (2) b.txt", 3, "a (5) b.txt"},
        {"x(1)(7)", 2, "x(1)(9)"},        // the last number counts
        {"x(7)y()", 1, "x(8)y()"},        // "()" holds no number
        {"x(a1)", 1, "x(a1)(1)"},
        {"notes", 1, "notes(1)"},
        {"archive.tar.gz", 1, "archive.tar(1).gz"},
        {".bashrc", 1, ".bashrc(1)"},     // a dot-file has no extension
        {".config.json", 2, ".config(2).json"},
        {"(12)", 1, "(13)"},
        {"a(007).txt", 1, "a(8).txt"},
        // Numbers that overflow are no numbers: the counter is appended.
        {"big(99999999999999999999).txt", 1, "big(99999999999999999999)(1).txt"},
        {"max(9223372036854775807)", 1, "max(9223372036854775807)(1)"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(LocalItem::conflictName(testCase.name, testCase.attempts), testCase.expected)
            << testCase.name << " / " << testCase.attempts;
    }
}

} // namespace
} // namespace korvana::sync
