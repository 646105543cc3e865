/*
 * Checks the hashes that storage answers carry, `nhash`, `chash` and `mhash`, and the nodes listed
 * by the file/hash route. The tests create items over HTTP, read the hashes back, and compare them
 * with values computed through the `hashes` functions or rebuilt from blocks by hand. A file's
 * content hash is the top of a tree over blocks of 4096 bytes, and a directory's is derived from
 * its children, so a change below has to reach the root.
 */
#include "support/EmulatorFixture.h"

#include "ServerHashes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

// The two helpers record a wrong status together with its target and body and let the test go on.
// A body that is not JSON becomes a discarded value instead of throwing.
class EmulatorHashes : public EmulatorFixture {
protected:
    json get(const std::string& target) {
        const auto response = call("GET", target);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return json::parse(response.body, nullptr, false);
    }
    json post(const std::string& target, const std::string& body = {}) {
        const auto response = call("POST", target, body);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return json::parse(response.body, nullptr, false);
    }
};

TEST_F(EmulatorHashes, ItemsCarryTheirNameContentAndMetaHashes) {
    const auto file = upload("abc.txt", "abc", "&mtime=0");
    EXPECT_EQ(file.at("nhash"), hashes::nameHash("abc.txt"));
    // Written out and not computed through `hashes`, so this check does not depend on that code.
    EXPECT_EQ(file.at("chash"), "12ccadb89f6233aec61c98c54b99e8bf80b003fb");
    EXPECT_EQ(file.at("mhash"), hashes::fileMetaHash(hashes::nameHash("abc.txt"), 3, 0));

    // The directory sums its children's content and meta digests.
    const auto folder = post("dir?path=%2Fd&mtime=7");
    // An empty directory has a content hash of all zeros, 40 hex digits for 20 bytes.
    EXPECT_EQ(folder.at("chash"), std::string(40, '0'));
    EXPECT_EQ(folder.at("mhash"), hashes::directoryMetaHash(hashes::nameHash("d"), 7));
    const auto root = get("dir?fields=chash,members.chash,members.mhash");
    std::vector<std::string> contents;
    std::vector<std::string> metas;
    for (const auto& member : root.at("members")) {
        // The two lists run in parallel: entry i of both comes from the same child, which the
        // directory hash relies on.
        contents.push_back(member.at("chash"));
        metas.push_back(member.at("mhash"));
    }
    EXPECT_EQ(contents.size(), 2U);
    EXPECT_EQ(root.at("chash"), hashes::directoryContentHash(contents, metas));

    // A change below recomputes every directory up to the root.
    const auto before = get("dir?members=none").at("chash");
    const auto response = call("POST", "file?dir=%2Fd&name=x&mtime=1", "x");
    ASSERT_EQ(response.status, 200);
    // /d was empty and had the zero hash until now, so its first file must change it, and the
    // root's hash along with it.
    EXPECT_NE(get("dir?path=%2Fd&members=none").at("chash"), std::string(40, '0'));
    EXPECT_NE(get("dir?members=none").at("chash"), before);
    // Overwriting content drops the old content tree.
    ASSERT_EQ(call("POST", "file?dir=%2Fd&name=x&mtime=1&on_exist=override", "y").status, 200);
    // A block is filled up with zeros to 4096 bytes before it is hashed. A file of one byte has a
    // single block, whose digest is the content hash itself.
    std::string padded(4096, '\0');
    padded[0] = 'y';
    EXPECT_EQ(get("meta?path=%2Fd%2Fx").at("chash"), hashes::hex(hashes::sha1(padded.data(), padded.size())));
}

TEST_F(EmulatorHashes, DirectoryHashesDoNotDependOnTheOrderChildrenArrived) {
    post("dir?path=%2Fone&mtime=1");
    post("dir?path=%2Ftwo&mtime=1");
    // Both directories get the same names, times and contents, so the order of creation is the one
    // difference between their children.
    for (const std::string name : {"a", "b", "c"}) post("file?dir=%2Fone&name=" + name + "&mtime=3", name);
    for (const std::string name : {"c", "a", "b"}) post("file?dir=%2Ftwo&name=" + name + "&mtime=3", name);
    EXPECT_EQ(get("dir?path=%2Fone&members=none").at("chash"), get("dir?path=%2Ftwo&members=none").at("chash"));
}

TEST_F(EmulatorHashes, FileHashAnswersTheNodesOfALevelAndRange) {
    // One byte more than 1 MiB makes 256 full blocks and a last block with a single byte. A
    // level-1 node covers 256 blocks, so there are two of these and one top node at level 2.
    std::string content(1024 * 1024 + 1, 'q');
    const auto file = upload("big", content);
    const std::string id = file.at("id");

    auto answer = get("file/hash?pid=" + id + "&level=1&ranges=0-");
    EXPECT_EQ(answer.at("chash"), file.at("chash"));
    EXPECT_EQ(answer.at("level"), 2);
    EXPECT_EQ(answer.at("block"), 0);
    ASSERT_EQ(answer.at("list").size(), 1U);
    const auto level1 = answer.at("list").at(0);
    ASSERT_EQ(level1.size(), 2U);
    EXPECT_EQ(level1.at(1).at("block"), 1);
    EXPECT_EQ(level1.at(1).at("level"), 1);
    // Level-1 block 1 holds one byte "q" followed by zeros, a level-0 node at position 0.
    std::string block(4096, '\0');
    block[0] = 'q';
    const auto leaf = hashes::sha1(block.data(), block.size());
    std::string input(leaf.begin(), leaf.end());
    // The input for the parent is 21 bytes long: the 20 bytes of the leaf's digest and then its
    // position as one byte.
    input.push_back('\0');
    EXPECT_EQ(level1.at(1).at("chash"), hashes::hex(hashes::sha1(input.data(), input.size())));

    // Level 0 within bytes [4096, 8192): block 1 only; the top level: the top node.
    answer = get("file/hash?pid=" + id + "&level=0&ranges=4096-8192");
    const std::string full(4096, 'q');
    // The full blocks all hold the same bytes and share one digest, so the block number is what
    // shows that the right one was picked. The end 8192 is exclusive; otherwise block 2 would be
    // listed as well.
    EXPECT_EQ(answer.at("list").at(0),
              json::array({{{"chash", hashes::hex(hashes::sha1(full.data(), full.size()))}, {"level", 0}, {"block", 1}}}));
    answer = get("file/hash?pid=" + id + "&level=2");
    EXPECT_EQ(answer.at("list").at(0), json::array({{{"chash", file.at("chash")}, {"level", 2}, {"block", 0}}}));
    // A level above the top is no error and gives an empty inner list, while a range that ends
    // before it starts is refused.
    EXPECT_EQ(get("file/hash?pid=" + id + "&level=3").at("list").at(0), json::array());
    EXPECT_EQ(call("GET", "file/hash?pid=" + id + "&ranges=9-3").status, 400);
}

} // namespace
} // namespace korvana::emulator::testing
