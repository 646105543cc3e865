/*
 * Checks that a path registered by a writer is recognised when asked for in its plain spelling,
 * whatever repeated slashes, trailing slashes or dot segments the writer used. The registration
 * lasts as long as its `Scope`.
 */
#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using korvana::platform::OwnWriteRegistry;

namespace {

struct Spelling {
    std::string written; // as the writer names it
    std::string asked;   // as the event stream names it
};

} // namespace

TEST(OwnWriteRegistry, AWriteIsFoundUnderEverySpellingOfItsPath)
{
    const std::vector<Spelling> cases = {
        {"/root/a/file", "/root/a/file"},
        {"/root/a/folder/", "/root/a/folder"},
        {"/root/a/folder//", "/root/a/folder"},
        {"/root/a//file", "/root/a/file"},
        {"//root/a/file", "/root/a/file"},
        {"/root/./a/file", "/root/a/file"},
        {"/root/a/.", "/root/a"},
        {"/root/b/../a/file", "/root/a/file"},
        {"/root/a/..", "/root"},
        {"/root/a/...", "/root/a/..."},
        {"/root/a/.hidden", "/root/a/.hidden"},
        {"/", "/"},
    };
    for (const auto& spelling : cases) {
        SCOPED_TRACE(spelling.written);
        OwnWriteRegistry registry;
        {
            // The registry lives on the stack, so the shared pointer gets a deleter that does
            // nothing; the default one would delete it.
            OwnWriteRegistry::Scope scope(std::shared_ptr<OwnWriteRegistry>(&registry, [](auto*) {}),
                                          spelling.written);
            EXPECT_TRUE(registry.isBeingWritten(spelling.asked));
            EXPECT_TRUE(registry.isOwnChange(spelling.asked));
            // A longer name must not match: "/root/a/file" does not cover "/root/a/filex", nor "/"
            // cover "/x".
            EXPECT_FALSE(registry.isBeingWritten(spelling.asked + "x"));
        }
        EXPECT_FALSE(registry.isBeingWritten(spelling.asked));
        EXPECT_FALSE(registry.isBeingWritten(spelling.written));
    }
}
