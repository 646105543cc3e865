// The records and URLs the application and the badge extension exchange.

#include <KorvanaCommon/FileURL.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/RootDirectory.h>
#include <KorvanaCommon/URLSyncStatus.h>
#include <KorvanaCommon/UTF8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvana::common::RootDirectory;
using korvana::common::URLSyncStatus;

// Turns the text into the byte form that decode takes, without a terminating zero.
std::vector<std::uint8_t> recordBytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(FinderSyncRecords, EncodeCompactlyAndReadBack)
{
    const URLSyncStatus status{"file:///home/a/ORVEX%20Korvana/x.txt", "synced"};
    // The exact text matters: no spaces, url before itemStatusDescription, slashes left unescaped
    // and the percent escape passed through unchanged. ASSERT guards the dereference in the next
    // check.
    ASSERT_EQ(status.encoded(),
              R"({"url":"file:///home/a/ORVEX%20Korvana/x.txt","itemStatusDescription":"synced"})");
    EXPECT_EQ(URLSyncStatus::decode(recordBytes(*status.encoded())), status);
    const RootDirectory root{"/home/a/ORVEX Korvana"};
    ASSERT_EQ(root.encoded(), R"({"path":"/home/a/ORVEX Korvana"})");
    EXPECT_EQ(RootDirectory::decode(recordBytes(*root.encoded())), root);

    // A text that is not UTF-8 cannot be encoded: nothing is sent.
    EXPECT_FALSE((RootDirectory{"/home/\xff"}.encoded()).has_value());
    EXPECT_FALSE((URLSyncStatus{"file:///\xc3", "synced"}.encoded()).has_value());

    // The suffix is appended to the given name as it is, so an empty name still gives a port name
    // that starts with the dot.
    EXPECT_EQ(korvana::common::FinderSyncPorts::badgeQueryPortName("g"), "g.fseserver");
    EXPECT_EQ(korvana::common::FinderSyncPorts::registrationPortName(""), ".fsereg");
}

TEST(FinderSyncRecords, EachPushMatchesAtMostOneRecord)
{
    struct Case {
        std::string text;
        bool isStatus;
        bool isRoot;
    };
    // Five thousand nested arrays are well-formed JSON, so this case shows that deep nesting ends
    // in a refusal by both decoders and not in an exhausted stack.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Extra keys are ignored, but each required key must sit at the top level and hold a string,
    // and the url must also be a valid one. A path buried in nested objects does not count. No row
    // sets both flags, so a receiver can try one decoder after the other.
    const std::vector<Case> cases{
        {R"({"url":"file:///a","itemStatusDescription":"syncing","extra":[1]})", true, false},
        {R"({"path":"/a","other":1})", false, true},
        {R"({"path":"relative"})", false, true}, // read as is; the extension judges the path
        {R"({})", false, false},
        {R"({"url":"file:///a"})", false, false},
        {R"({"url":"not a url","itemStatusDescription":"synced"})", false, false},
        {R"({"url":"file:///a","itemStatusDescription":3})", false, false},
        {R"({"path":null})", false, false},
        {R"(["path","/a"])", false, false},
        {R"({"path":{"path":{"path":{"path":{"path":"/a"}}}}})", false, false},
        {deep, false, false},
        {"{\"path\":\"/\xff\"}", false, false},
        {"not json", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const auto bytes = recordBytes(c.text);
        // The label is cut to 80 characters because the deeply nested text is 10000 long.
        EXPECT_EQ(URLSyncStatus::decode(bytes).has_value(), c.isStatus) << c.text.substr(0, 80);
        EXPECT_EQ(RootDirectory::decode(bytes).has_value(), c.isRoot) << c.text.substr(0, 80);
    }
}

TEST(FinderSyncRecords, FileURLsRoundTripAndStrangeOnesAreRefused)
{
    using korvana::common::filePath;
    using korvana::common::fileURL;
    // Escaping works on the UTF-8 bytes, so one accented letter becomes two escapes. The # and ?
    // have to be escaped, or they would start a fragment or a query when the URL is read back.
    EXPECT_EQ(fileURL("/home/a/ORVEX Korvana/r\xc3\xa9sum\xc3\xa9 #1?.txt"),
              "file:///home/a/ORVEX%20Korvana/r%C3%A9sum%C3%A9%20%231%3F.txt");
    EXPECT_EQ(fileURL("/home/a/dir", true), "file:///home/a/dir/");
    EXPECT_EQ(filePath(fileURL("/home/a/ORVEX Korvana/r\xc3\xa9sum\xc3\xa9 #1?.txt")),
              std::filesystem::path("/home/a/ORVEX Korvana/r\xc3\xa9sum\xc3\xa9 #1?.txt"));
    // The trailing slash that marks a directory is dropped from the path, except for the root,
    // where it is the whole path.
    EXPECT_EQ(filePath("file:///home/a/dir/"), std::filesystem::path("/home/a/dir"));
    EXPECT_EQ(filePath("FILE://localhost/x"), std::filesystem::path("/x"));
    EXPECT_EQ(filePath("file:///"), std::filesystem::path("/"));
    // A path is returned only for a local, absolute file URL. Another host, a query, a fragment,
    // an incomplete escape, an encoded zero byte and dot segments are each refused, not repaired.
    for (const char* refused : {"http://host/x", "file://other/x", "file:relative", "file:///a?b", "file:///a#b",
                                "file:///a%2", "file:///a%00b", "file:///a/../etc", "file:///a/./b", "/plain/path",
                                ""}) {
        EXPECT_FALSE(filePath(refused).has_value()) << refused;
    }
    EXPECT_TRUE(korvana::common::isWellFormedUTF8("r\xc3\xa9sum\xc3\xa9"));
    EXPECT_TRUE(korvana::common::isWellFormedUTF8(""));
    // A lead byte that announces a second byte must not end the text.
    EXPECT_FALSE(korvana::common::isWellFormedUTF8("\xc3"));
    EXPECT_FALSE(korvana::common::isWellFormedUTF8("\xed\xa0\x80")); // a lone surrogate
    EXPECT_FALSE(korvana::common::isWellFormedUTF8("\xc0\xaf"));     // overlong "/"
}

} // namespace
