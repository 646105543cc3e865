/*
 * Writes small property lists into a temporary folder, runs both entry points of the converter
 * over them and compares the HTML or the error. transformPlistFile gives plain text that is empty
 * on failure, while transform gives either the same text or an error with a kind and a message.
 * Input is built from the inside out: dictionaries go through specifiers, then xmlPlist, then the
 * fixture's write, whose path the converter reads.
 */
#include <KorvanaCommon/AcknowledgmentsPlistToHTML.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvana::common {
namespace {

namespace fs = std::filesystem;

// 17 lines joined by line feeds, no final line feed; tabs as indentation.
const std::string style = "<style> html, body { font-family: Calibri, \"PT Sans\", sans-serif; padding: 15px; }\n"
                          "\tol {\n\t\tpadding-left: 15px;\n\t}\n\tli {\n\t\tfont-size: 16px;\n\t}\n"
                          "\t@media (prefers-color-scheme: dark) {\n\t\tbody {\n\t\t\tbackground: #333;\n"
                          "\t\t\tcolor: #fff;\n\t\t}\n\t\ta {\n\t\t\tcolor:#999;\n\t\t}\n\t}\n</style>";

// Wraps the content in a complete XML property list. With another root tag, such as array, the
// file still parses but its root is not a dictionary.
std::string xmlPlist(const std::string& rootContent, const std::string& rootTag = "dict")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<"
        + rootTag + ">\n" + rootContent + "\n</" + rootTag + ">\n</plist>\n";
}

std::string specifiers(const std::string& arrayContent)
{
    return "<key>PreferenceSpecifiers</key>\n<array>\n" + arrayContent + "\n</array>";
}

class AcknowledgmentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern
        // must be a writable string, and it holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "korvana-ack-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string& content, const std::string& name = "Acknowledgements.plist")
    {
        const fs::path path = folder_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can read the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path folder_;
};

// A dictionary yields h1, h3 and p for Title, License and FooterText, as far as these are strings,
// and then one br. The plain string in the array yields nothing at all, whereas the dictionary
// with an integer Title and the empty one still yield their br, hence the two bare ones in the
// expected text. A line feed inside FooterText becomes a br too.
TEST_F(AcknowledgmentsTest, ProducesExactHtml)
{
    const fs::path path = write(xmlPlist("<key>StringsTable</key><string>Acknowledgements</string>\n"
        + specifiers(R"(
<dict>
  <key>Title</key><string>Acknowledgements</string>
  <key>FooterText</key><string>This application uses:</string>
</dict>
<dict>
  <key>Title</key><string>libexample</string>
  <key>License</key><string>MIT</string>
  <key>FooterText</key><string>Copyright &lt;b&gt;A&lt;/b&gt;
Permission granted</string>
  <key>Type</key><string>PSGroupSpecifier</string>
</dict>
<string>not a dictionary</string>
<dict>
  <key>Title</key><string>Only a title</string>
</dict>
<dict>
  <key>Title</key><integer>42</integer>
  <key>License</key><true/>
</dict>
<dict/>)")));

    const std::string expected = "<body>"
                                 "<h1>Acknowledgements</h1><p>This application uses:</p><br>"
                                 "<h1>libexample</h1><h3>MIT</h3><p>Copyright <b>A</b><br>Permission granted</p><br>"
                                 "<h1>Only a title</h1><br>"
                                 "<br>"
                                 "<br>"
                                 "</body>"
        + style;
    // Pins the test's own copy of the style block, so that an accidental edit to the literal is
    // reported as such.
    ASSERT_EQ(style.size(), 267U);
    EXPECT_EQ(AcknowledgmentsPlistToHTML::transformPlistFile(path), expected);
    const auto result = AcknowledgmentsPlistToHTML::transform(path);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, expected);
}

TEST_F(AcknowledgmentsTest, EmptyArrayGivesEmptyBody)
{
    const fs::path path = write(xmlPlist(specifiers("")));
    EXPECT_EQ(AcknowledgmentsPlistToHTML::transformPlistFile(path), "<body></body>" + style);
}

TEST_F(AcknowledgmentsTest, ReadsBinaryPropertyLists)
{
    // {"PreferenceSpecifiers": [{"Title": "Bin", "FooterText": "x\ny"}]} in binary form.
    static const char binary[] =
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x5f\x10\x14\x50\x72\x65\x66\x65\x72\x65\x6e\x63\x65"
        "\x53\x70\x65\x63\x69\x66\x69\x65\x72\x73\xa1\x03\xd2\x04\x05\x06\x07\x5a\x46\x6f\x6f\x74\x65\x72"
        "\x54\x65\x78\x74\x55\x54\x69\x74\x6c\x65\x53\x78\x0a\x79\x53\x42\x69\x6e\x08\x0b\x22\x24\x29\x34"
        "\x3a\x3e\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x42";
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end. The minus one drops the literal's terminating zero: the format's trailer
    // is located from the end of the file, so an extra byte would shift it.
    const fs::path path = write(std::string(binary, sizeof binary - 1), "binary.plist");
    EXPECT_EQ(AcknowledgmentsPlistToHTML::transformPlistFile(path), "<body><h1>Bin</h1><p>x<br>y</p><br></body>" + style);
}

TEST_F(AcknowledgmentsTest, UnusableFilesGiveEmptyTextAndAReason)
{
    using Kind = AcknowledgmentsError::Kind;
    const std::string valid = xmlPlist(specifiers("<dict><key>Title</key><string>T</string></dict>"));
    fs::create_directory(folder_ / "folder.plist");
    struct Case {
        const char* what;
        fs::path path;
        Kind kind;
        std::string messageStart;
    };
    // All files are written while this list is built, before the first one is read, so each needs
    // its own name. The garbage case passes its length of 15 because its first byte is zero. The
    // bad binary case begins with the binary signature, so it is not rejected merely for lacking
    // one.
    const std::vector<Case> cases{
        {"missing", folder_ / "missing.plist", Kind::fileNotFound, "file not found: "},
        {"folder", folder_ / "folder.plist", Kind::unreadable, "not a regular file: "},
        {"empty", write("", "empty.plist"), Kind::notAPropertyList, "not a property list: "},
        {"garbage", write(std::string("\x00\xff\x13garbage<<>>\x7f", 15), "garbage.plist"),
            Kind::notAPropertyList, "not a property list: "},
        {"bad binary", write("bplist00\xd1\x01\x02\xff\xff", "badbin.plist"), Kind::notAPropertyList,
            "not a property list: "},
        {"truncated xml", write(valid.substr(0, valid.size() / 2), "truncated.plist"), Kind::notAPropertyList,
            "not a property list: "},
        {"array root", write(xmlPlist("<string>x</string>", "array"), "array.plist"), Kind::rootNotDictionary,
            "root is not a dictionary"},
        {"no specifiers", write(xmlPlist("<key>Other</key><array/>"), "none.plist"), Kind::missingSpecifiers,
            "PreferenceSpecifiers is missing or not an array"},
        {"specifiers not array", write(xmlPlist("<key>PreferenceSpecifiers</key><dict/>"), "dict.plist"),
            Kind::missingSpecifiers, "PreferenceSpecifiers is missing or not an array"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AcknowledgmentsPlistToHTML::transformPlistFile(c.path), "") << c.what;
        const auto result = AcknowledgmentsPlistToHTML::transform(c.path);
        // Has to end the test on failure, because error() may only be called on a result without a
        // value.
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().message();
        EXPECT_TRUE(result.error().message().starts_with(c.messageStart)) << c.what << ": " << result.error().message();
    }
}

TEST_F(AcknowledgmentsTest, EveryTruncationOfAValidFileIsHandled)
{
    // Whatever the reader makes of a cut-off file, it must not crash or read
    // out of bounds (AddressSanitizer watches), and a result is either an
    // error or a well-formed document.
    const std::string valid = xmlPlist(specifiers(
        "<dict><key>Title</key><string>T &amp; U</string><key>FooterText</key><string>a\nb</string></dict>"));
    // Tries the lengths 0, 7, 14 and so on, always short of the full size, and rewrites the same
    // file each round.
    for (std::size_t length = 0; length < valid.size(); length += 7) {
        const auto result = AcknowledgmentsPlistToHTML::transform(write(valid.substr(0, length), "cut.plist"));
        if (result) {
            EXPECT_TRUE(result->starts_with("<body>") && result->ends_with("</style>")) << length;
        }
    }
}

} // namespace
} // namespace korvana::common
