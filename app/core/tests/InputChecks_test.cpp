#include <KorvanaAppCore/InputChecks.h>

#include <gtest/gtest.h>

#include <string>

namespace korvana::app {
namespace {

TEST(InputChecks, EmailAddressLists)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ann@example.com", true},
        {"ann@example.com,bo.b+x@mail.example.org", true},
        {"ann@example.com,", true}, // the empty last piece is dropped
        {",,ann@example.com,,", true},
        {"ann@example.com, bob@example.org", false}, // no trimming: the space fails
        {"", false},
        {",", false},
        {"ann@example.c", false}, // a one-letter last label
        {"ann@example.c0m", false},
        {"ann@" + std::string(1, 'x') + "." + std::string(64, 'a'), true},
        {"ann@x." + std::string(65, 'a'), false},
        {"@example.com", false},
        {"ann@.com", false}, // nothing before the last dot
        {"ann@com", false},
        {"ann@@example.com", false},
        {"a%n_n-1@ex-ample.co.uk", true},
        {"änn@example.com", false},
        {"ann@exämple.com", false},
        {"ann@example..com", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidEmailAddressList(c.text), c.valid) << c.text;
    }
}

TEST(InputChecks, SharePasswordsOfSixToTwentyAllowedCharacters)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"abcde", false},
        {"abcdef", true},
        {"Ab1!#$%&()*+,-./;:<>", true},          // 20, punctuation
        {"=?@[]^_{}|~aaaaaaaaa", true},          // 20, the rest of the punctuation
        {"abcdefghijklmnopqrst", true},          // 20
        {"abcdefghijklmnopqrstu", false},        // 21
        {"abc def", false},                      // a space
        {"abcdé", false},                        // 5 characters, 6 bytes, an accent
        {"abcdeé", false},                       // 6 characters with an accent
        {"abcdef\xF0\x9F\x98\x80", false},       // six allowed and an emoji
        {"abcdefghijklmnopqrs\xF0\x9F\x98\x80", false},
        {"abc\"def", false},                     // a double quote
        {"abc'def", false},
        {"abc\\def", false},
        {std::string("abc\0def", 7), false},
        {"abcdef\xFF", false},                   // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidSharePassword(c.text), c.valid) << c.text;
    }
}

TEST(InputChecks, Utf8Validity)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", true},
        {"\xC3", false},            // cut short
        {"\xC0\xAF", false},        // overlong
        {"\xED\xA0\x80", false},    // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
        {"\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
    }
}

} // namespace
} // namespace korvana::app
