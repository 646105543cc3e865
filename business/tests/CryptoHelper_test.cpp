#include <KorvanaBusiness/CryptoHelper.h>

#include <support/CryptoDoubles.h>

#include <gtest/gtest.h>

namespace korvana::business {
namespace {

TEST(CryptoHelper, WithoutEncryptionOnlyTheTopLevelNameFormIsTheRoot)
{
    struct Case {
        const char* name;
        bool isRoot;
    };
    const Case cases[] = {
        {"D_KvTLRN_abcdefghijklmnopqrst.c", true},
        {"D_KvTLRN_.c", true},
        {"D_KvTLRN_anything at all.c", true},
        {"D_KvTLRN_abc", false},
        {"D_KvTLRN_abc.C", false},
        {"d_kvtlrn_abc.c", false},
        {"notes.c", false},
        {"", false},
    };
    const EmptyCryptoHelper helper;
    for (const auto& c : cases) {
        EXPECT_EQ(helper.isRootDirectory(c.name), c.isRoot) << c.name;
    }
}

} // namespace
} // namespace korvana::business
