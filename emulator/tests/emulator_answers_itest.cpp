/*
 * Checks that the emulator's listings and metadata equal, byte for byte, answers computed
 * independently from a model of the tree. Each change is made twice, once on the server and once
 * in the model (`nodes`, `flags`, `shares`), and `expectEveryAnswer` then compares all items
 * again. The model stores just the basic facts of an item; paths, sizes, counts and hashes are
 * worked out anew on each use, so a move needs no more than a new parent id. A change made on one
 * side alone shows up as a mismatch.
 */
#include "support/EmulatorFixture.h"

#include "ServerHashes.h"
#include "Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

// The tree as the test made it, and the answers it adds up to, built here
// from the items' own facts and printed by nlohmann's `dump()`.
struct Node {
    // Given by the server, and also the key in `nodes`.
    std::string id;
    std::string parentId; // empty for the root
    std::string name;
    bool isDirectory = false;
    std::int64_t mtime = 0;
    // A file's whole bytes, from which its size and hash follow; empty for a directory.
    std::string content;
};

// What a "fields" list keeps of a value, by the rule as the service states
// it: "a" keeps the key "a" whole; "a.b" keeps "b" inside the object (or
// each object of the list) under "a", or all of "a" when it is neither.
json kept(const json& value, const std::vector<std::string>& fields) {
    // This is what keeps all of "a" for "a.b" when "a" is a plain value: "size.x" gives the whole
    // size.
    if (!value.is_object()) return value;
    json out = json::object();
    // Dotted fields are gathered by their first part, so that "members.name" and "members.size"
    // end up in the same objects instead of the second replacing the first.
    std::map<std::string, std::vector<std::string>> inner;
    for (const auto& field : fields) {
        const auto dot = field.find('.');
        // A name the value does not have is passed over, and a name listed twice changes nothing.
        if (dot == std::string::npos && value.contains(field)) out[field] = value[field];
        if (dot != std::string::npos) inner[field.substr(0, dot)].push_back(field.substr(dot + 1));
    }
    for (const auto& [key, names] : inner) {
        // A key already kept whole wins over its dotted parts, whatever their order in the list.
        if (!value.contains(key) || out.contains(key)) continue;
        if (!value[key].is_array()) {
            out[key] = kept(value[key], names);
            continue;
        }
        out[key] = json::array();
        // The list keeps its length and order; an element with none of the names becomes an empty
        // object.
        for (const auto& element : value[key]) out[key].push_back(kept(element, names));
    }
    return out;
}

json kept(const json& value, const std::optional<std::string>& fields) {
    // No list and an empty list both keep everything. A list of nothing but commas is different:
    // it has no names, so an object comes out as {}.
    if (!fields || fields->empty()) return value;
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= fields->size();) {
        // With no further comma `find` gives npos, which the minimum turns into the end of the
        // text; `start` then passes the end and the loop stops. Empty names, as in "a,,b", are
        // left out.
        const auto comma = std::min(fields->find(',', start), fields->size());
        if (comma > start) names.push_back(fields->substr(start, comma - start));
        start = comma + 1;
    }
    return kept(value, names);
}

// Holds the model beside the running emulator. The helpers that create items send the request and
// record the item in one step; the "Of" methods derive an expected value from the model without
// asking the server.
class EmulatorAnswers : public EmulatorFixture {
protected:
    void SetUp() override {
        EmulatorFixture::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        scratch = std::filesystem::temp_directory_path() / ("emulator-answers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch);
        const auto root = json::parse(call("GET", "dir/home").body);
        // The root is not made by the test, so its id and time are taken from the server; its name
        // is the test's own expectation.
        rootId = root.at("id");
        nodes[rootId] = Node{rootId, "", "root", true, root.at("mtime").get<std::int64_t>(), ""};
    }
    void TearDown() override { std::filesystem::remove_all(scratch); }

    // A wrong status is recorded as a failure but does not end the test. A body that is not JSON
    // gives a discarded value, on which a caller's `at("id")` then throws.
    json answer(const std::string& method, const std::string& target, const std::string& body = {}) {
        const auto response = call(method, target, body);
        EXPECT_EQ(response.status, 200) << method << " " << target << ": " << response.body;
        return json::parse(response.body, nullptr, false);
    }
    std::string makeDirectory(const std::string& parentId, const std::string& name, std::int64_t mtime) {
        // Escaped with the slash included, so that "&", "+" or "%" in a name stays inside its
        // parameter. Only the id is taken from the answer; the other facts are what was sent.
        const std::string id =
            answer("POST", "dir?pid=" + parentId + "&path=" + percentEncode(name, false) + "&mtime=" +
                               std::to_string(mtime))
                .at("id");
        nodes[id] = Node{id, parentId, name, true, mtime, ""};
        return id;
    }
    std::string storeFile(const std::string& parentId, const std::string& name, std::int64_t mtime,
                          const std::string& content, const std::string& extra = {}) {
        const std::string id = answer("POST", "file?dir_id=" + parentId + "&name=" + percentEncode(name, false) +
                                                  "&mtime=" + std::to_string(mtime) + extra,
                                      content)
                                   .at("id");
        // The new Node is complete before it is assigned, so the arguments may refer to the very
        // entry it replaces, as in the override further down.
        nodes[id] = Node{id, parentId, name, false, mtime, content};
        return id;
    }

    // Directories first, then by the bytes of the name. The directory hashes are built in this
    // order, and listings fall back on it for ties. The pointers lead into `nodes` and hold until
    // their item is erased.
    std::vector<const Node*> childrenOf(const std::string& id) const {
        std::vector<const Node*> found;
        for (const auto& [childId, node] : nodes) {
            if (node.parentId == id) found.push_back(&node);
        }
        std::sort(found.begin(), found.end(), [](const Node* a, const Node* b) {
            if (a->isDirectory != b->isDirectory) return a->isDirectory;
            return a->name < b->name;
        });
        return found;
    }
    std::string pathOf(const Node& node) const {
        // The root is "/" and would double the slash below it, so it counts as empty there: "d" in
        // the root is "/d", and "f" in that is "/d/f". The path is not escaped, and `flags` uses
        // it in this form.
        if (node.parentId.empty()) return "/";
        const std::string above = pathOf(nodes.at(node.parentId));
        return (above == "/" ? "" : above) + "/" + node.name;
    }
    // A directory's size is the sum of all files below it, at any depth; an empty one has 0.
    std::uint64_t sizeOf(const Node& node) const {
        if (!node.isDirectory) return node.content.size();
        std::uint64_t bytes = 0;
        for (const auto* child : childrenOf(node.id)) bytes += sizeOf(*child);
        return bytes;
    }
    std::string contentHashOf(const Node& node) const {
        if (!node.isDirectory) {
            // Cached by content, so renames, moves and new times do not make an entry stale, and
            // files with equal bytes share one. An empty string means not computed yet.
            auto& known = fileContentHashes[node.content];
            if (known.empty()) {
                const auto file = scratch / "content";
                // The stream is a temporary: it is flushed and closed at the end of this
                // statement, before the hash reads the file.
                std::ofstream(file, std::ios::binary | std::ios::trunc) << node.content;
                known = hashes::computeFileHashTree(file, node.content.size()).value().topHash;
            }
            return known;
        }
        // Two lists with one entry per child, in the same order. As the children's hashes are
        // computed the same way, a change deep in the tree reaches every directory above it.
        std::vector<std::string> contents;
        std::vector<std::string> metas;
        for (const auto* child : childrenOf(node.id)) {
            contents.push_back(contentHashOf(*child));
            metas.push_back(metaHashOf(*child));
        }
        return hashes::directoryContentHash(contents, metas);
    }
    // Covers name and time, and for a file its size, but not its bytes: new content of the same
    // size changes the content hash and leaves this one alone.
    std::string metaHashOf(const Node& node) const {
        const std::string name = hashes::nameHash(node.name);
        return node.isDirectory ? hashes::directoryMetaHash(name, node.mtime)
                                : hashes::fileMetaHash(name, static_cast<std::int64_t>(node.content.size()), node.mtime);
    }

    json itemOf(const Node& node) const {
        const std::string path = pathOf(node);
        const auto flagged = flags.find(path);
        // Paths without an entry have the default flags.
        const ItemFlags itemFlags = flagged == flags.end() ? ItemFlags{} : flagged->second;
        // The order written here does not matter, since nlohmann's objects print their keys
        // sorted. The name has its slashes escaped too, while the path keeps them; the name hash
        // is taken from the unescaped name.
        json value = {
            {"id", node.id},
            {"name", percentEncode(node.name, false)},
            {"path", percentEncode(path, true)},
            {"type", node.isDirectory ? "dir" : "file"},
            {"mtime", node.mtime},
            {"size", sizeOf(node)},
            {"readable", itemFlags.readable},
            {"writable", itemFlags.writable},
            {"teamfolder", itemFlags.teamfolder},
            {"nhash", hashes::nameHash(node.name)},
            {"chash", contentHashOf(node)},
            {"mhash", metaHashOf(node)},
        };
        // The root has no "parent_id" at all, rather than an empty one.
        if (!node.parentId.empty()) value["parent_id"] = node.parentId;
        if (node.isDirectory) value["nmembers"] = childrenOf(node.id).size();
        else value["mime_type"] = "application/octet-stream";
        return value;
    }

    // A listing's answer: the kinds "members" asks for, ordered by "sort",
    // paged by "limit", filtered by "fields".
    struct Shape {
        std::string members = "all";
        std::vector<std::pair<std::string, bool>> sort; // key, descending
        std::size_t offset = 0;
        // Absent means up to the end; 0 is a real page with no items.
        std::optional<std::size_t> amount;
        std::optional<std::string> fields;
    };
    json listingOf(const Node& directory, const Shape& shape) const {
        json value = itemOf(directory);
        // With "none" there is no "members" key, but the count from `itemOf` stays.
        if (shape.members != "none") {
            std::vector<const Node*> selected;
            for (const auto* child : childrenOf(directory.id)) {
                if (shape.members == "all" || shape.members.find(child->isDirectory ? "dir" : "file") != std::string::npos) {
                    selected.push_back(child);
                }
            }
            // Stable, so that items equal under all the keys keep the order of `childrenOf`; with
            // no keys that order is the whole answer.
            std::stable_sort(selected.begin(), selected.end(), [&](const Node* a, const Node* b) {
                for (const auto& [key, descending] : shape.sort) {
                    // The flag is negated because false sorts before true: ascending "type" puts
                    // directories first.
                    const auto order = key == "type"    ? (!a->isDirectory <=> !b->isDirectory)
                                       : key == "name"  ? (a->name <=> b->name)
                                       : key == "mtime" ? (a->mtime <=> b->mtime)
                                                        : (a->content.size() <=> b->content.size()); // a directory's own size is 0
                    if (order != 0) return descending ? order > 0 : order < 0;
                }
                return false;
            });
            json list = json::array();
            // An offset of 1 and an amount of 2 give the items at 1 and 2; an offset past the end
            // gives an empty list.
            for (std::size_t i = shape.offset; i < selected.size() && i - shape.offset < shape.amount.value_or(selected.size()); ++i) {
                list.push_back(itemOf(*selected[i]));
            }
            // Counts the items of the kinds asked for, before paging, and replaces the count of
            // all children from `itemOf`.
            value["nmembers"] = selected.size();
            value["members"] = std::move(list);
        }
        // Applied last, so sorting and paging work on keys that the answer itself may leave out.
        return kept(value, shape.fields);
    }
    static std::string query(const Shape& shape) {
        std::string text = "&members=" + shape.members;
        if (!shape.sort.empty()) {
            text += "&sort=";
            // A descending key gets a "-", and the comma after the last key is removed:
            // "&sort=type,-mtime".
            for (const auto& [key, descending] : shape.sort) text += (descending ? "-" : "") + key + ",";
            text.pop_back();
        }
        if (shape.offset != 0 || shape.amount) {
            // An amount needs its offset written out even when that is 0, as in "&limit=0,3"; an
            // offset can stand alone.
            text += "&limit=" + std::to_string(shape.offset);
            if (shape.amount) text += "," + std::to_string(*shape.amount);
        }
        if (shape.fields) text += "&fields=" + *shape.fields;
        return text;
    }

    // Every listing shape of every directory and the metadata of every item
    // answer exactly the text built here.
    void expectEveryAnswer(const std::string& when) {
        // Names "nmembers" twice and asks for "rshare" and "mohash", which `itemOf` does not
        // produce: the listing must answer without them.
        const std::string listing = "id,name,path,type,rshare,mtime,size,readable,writable,parent_id,nmembers,mhash,"
                                    "nhash,mohash,chash,nmembers,members.id,members.name,members.path,members.mtime,"
                                    "members.size,members.writable,members.readable,members.parent_id,members.type,"
                                    "members.nmembers,members.chash,members.nhash,members.mhash,members.mohash,"
                                    "members.teamfolder";
        const std::string meta =
            "id,name,path,type,mtime,size,readable,writable,parent_id,nmembers,mhash,nhash,mohash,chash,teamfolder";
        // Besides common requests these hold edge cases.
        // "id,members.name,members.size.x,name.y,members.," must give the id, the whole name, and
        // members with name and size: parts below plain values keep the value, and the empty names
        // add nothing. The field list "," must give {}.
        const std::vector<Shape> shapes = {
            {},
            {.fields = listing},
            {.fields = meta},
            {.fields = "members"},
            {.fields = "id,members.name,members.size.x,name.y,members.,"},
            {.fields = ","},
            {.members = "none"},
            {.members = "none", .fields = "chash,nmembers,members.id"},
            {.members = "dir", .fields = listing},
            {.members = "file", .sort = {{"size", true}, {"name", false}}},
            {.members = "dir,file", .sort = {{"type", false}, {"mtime", true}}, .offset = 1, .amount = 2},
            {.sort = {{"name", true}}, .amount = 3, .fields = listing},
            {.offset = 4},
            {.offset = 0, .amount = 0},
        };
        for (const auto& [id, node] : nodes) {
            if (node.isDirectory) {
                for (const auto& shape : shapes) {
                    const auto target = "dir?pid=" + id + query(shape);
                    const auto response = call("GET", target);
                    // Compared as text and not as parsed JSON, so key order, escaping and number
                    // format count as well.
                    EXPECT_EQ(response.body, listingOf(node, shape).dump()) << when << ": " << target;
                }
            }
            for (const std::optional<std::string>& fields : {std::optional<std::string>{}, std::optional(meta)}) {
                json expected = itemOf(node);
                // The root's metadata also carries what "user/me" says of the zone. The model
                // cannot derive that, so it is asked from the server.
                if (id == rootId) expected.merge_patch(answer("GET", "user/me?fields=zone"));
                if (const auto share = shares.find(id); share != shares.end()) {
                    // The share's details come from the server too; the test checks that they
                    // appear as a list of one on the shared directory, and on no other item.
                    expected["rshare"] = json::array({answer("GET", "share?pid=" + id)});
                }
                const auto target = "meta?pid=" + id + (fields ? "&fields=" + *fields : "");
                EXPECT_EQ(call("GET", target).body, kept(expected, fields).dump()) << when << ": " << target;
            }
        }
        // The home directory is asked for without its id, and must answer the root's fields.
        const auto home = call("GET", "dir/home?fields=" + meta);
        EXPECT_EQ(home.body, kept(itemOf(nodes.at(rootId)), std::optional(meta)).dump()) << when;
    }

    std::filesystem::path scratch;
    std::string rootId;
    // By id. Ordered maps keep references to other entries valid when items are added or erased.
    std::map<std::string, Node> nodes;
    std::map<std::string, ItemFlags> flags; // path -> flags
    std::set<std::string> shares;           // shared directory ids
    mutable std::map<std::string, std::string> fileContentHashes; // content -> "chash"
};

// The stages build on each other: each changes the tree the one before left behind, and the
// message passed to the check names the stage that failed.
TEST_F(EmulatorAnswers, ListingsAndMetadataAreTheTreeItemByItemBeforeAndAfterChanges) {
    // Names that need percent-encoding, non-ASCII (one not in NFC), quotes,
    // a control character; sizes around one content block.
    const std::vector<std::string> names = {"plain.txt", "a b&c=d?e#f", "caf\xC3\xA9", "e\xCC\x81t\xC3\xA9",
                                            "%41+", "\"quoted\\\"", "tab\tand\x01", "\xE6\x97\xA5\xE6\x9C\xAC",
                                            "~-_.", "Zeta"};
    // A fixed seed, so that a failure comes back with the same tree on the next run with the same
    // standard library.
    std::mt19937 random(75);
    const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    // The root is entry 0, so the loops that look for a directory to move start at 1.
    std::vector<std::string> directories = {rootId};
    for (int i = 0; i < 6; ++i) {
        // The parent is one of the directories made so far, which gives a tree of random depth.
        // The number in each name keeps siblings apart when the same base name is picked twice.
        const std::string& parent = directories[pick(directories.size())];
        directories.push_back(makeDirectory(parent, names[pick(names.size())] + " d" + std::to_string(i), 1000 + i));
    }
    std::vector<std::string> files;
    for (int i = 0; i < 18; ++i) {
        // Each file repeats its own letter, "a" to "r", so files of equal size, unless empty,
        // still differ in content.
        const std::string content(std::vector<std::size_t>{0, 1, 4095, 4096, 4097, 9000}[pick(6)], char('a' + i));
        // Only three different times for 18 files, so that sorting by time meets ties.
        files.push_back(storeFile(directories[pick(directories.size())], names[pick(names.size())] + std::to_string(i),
                                  2000 + static_cast<std::int64_t>(pick(3)), content));
    }
    // Sets the flags on the server object directly, not by a request, and records them under the
    // path the item has now.
    const auto flag = [&](const std::string& id, ItemFlags itemFlags) {
        const std::string path = pathOf(nodes.at(id));
        flags[path] = itemFlags;
        server.setItemFlags(userId, path, itemFlags);
    };
    flag(directories[1], {true, true, true});
    flag(files[2], {false, true, false});
    flag(files[5], {true, false, false});
    answer("POST", "share?pid=" + directories[2]);
    shares.insert(directories[2]);
    expectEveryAnswer("as made");

    // A rename (the flags belong to the path and stay behind).
    const std::string renamed = files[2];
    answer("POST", "file/rename?pid=" + renamed + "&name=" + percentEncode("r\xC3\xA9nam\xC3\xA9 %", false));
    // The id stays, and the path follows from the name. The old path keeps its entry in `flags`,
    // so the file is now expected with default flags.
    nodes[renamed].name = "r\xC3\xA9nam\xC3\xA9 %";
    expectEveryAnswer("after a rename");
    // A directory moved below another: every path, size and hash on both ways up.
    const auto isBelow = [&](std::string id, const std::string& above) {
        // Walks up to the root, starting with the item itself, so a directory counts as below
        // itself.
        for (; !id.empty(); id = nodes.at(id).parentId) {
            if (id == above) return true;
        }
        return false;
    };
    std::string moving;
    std::string into;
    for (std::size_t a = 1; a < directories.size() && moving.empty(); ++a) {
        for (std::size_t b = 1; b < directories.size() && moving.empty(); ++b) {
            // The target must not lie inside the moved directory, which would cut a loop off from
            // the tree, nor be its present parent, which would change nothing. The directory must
            // have children, so that paths below it change too.
            if (!isBelow(directories[b], directories[a]) && nodes.at(directories[a]).parentId != directories[b] &&
                !childrenOf(directories[a]).empty()) {
                moving = directories[a];
                into = directories[b];
            }
        }
    }
    // Should the random tree offer no such pair, the test ends here instead of sending a move with
    // empty ids.
    ASSERT_FALSE(moving.empty());
    answer("POST", "dir/move?src_id=" + moving + "&dst_id=" + into);
    // Everything below moves along, since paths are built from the parent ids.
    nodes[moving].parentId = into;
    expectEveryAnswer("after a move");
    // A new modification time; new content of the same size.
    answer("PATCH", "meta?pid=" + files[7] + "&mtime=5555");
    nodes[files[7]].mtime = 5555;
    Node& replaced = nodes[files[9]];
    // No generated file holds a "z", so the content really changes. An empty file has no other
    // content of its size and grows to one byte.
    std::string content = replaced.content.empty() ? "z" : std::string(replaced.content.size(), 'z');
    // The override is expected to keep the id. Under a new one the old entry would stay in `nodes`
    // and the listings would differ.
    storeFile(replaced.parentId, replaced.name, replaced.mtime, content, "&on_exist=override");
    expectEveryAnswer("after new times and content");
    // Deleted: a file and a directory with everything below it.
    answer("DELETE", "file?pid=" + files[11]);
    nodes.erase(files[11]);
    const std::string gone = directories[5];
    answer("DELETE", "dir?pid=" + gone);
    // Each pass erases one item, the directory itself or one whose parent is gone, and starts over
    // because the erase ends the iterator. It goes on until a pass finds nothing, which clears
    // children, then grandchildren. The root has no parent id and is exempt.
    for (bool erased = true; erased;) {
        erased = false;
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (it->first == gone || (!it->second.parentId.empty() && !nodes.contains(it->second.parentId))) {
                // Done before the node is erased, as the id is read from that entry.
                shares.erase(it->first);
                nodes.erase(it);
                erased = true;
                break;
            }
        }
    }
    // The directories that remain must now show smaller counts and sizes, and hashes without the
    // deleted items.
    expectEveryAnswer("after deletes");
}

} // namespace
} // namespace korvana::emulator::testing
