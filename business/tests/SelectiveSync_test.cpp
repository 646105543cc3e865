/*
 * Checks how a choice of synced folders is stored, read back and turned into a tree of on, off and
 * mixed states. The first tests turn item lists into JSON bytes and back, with unreadable bytes
 * falling back to the whole folder. The state tests build a small fake folder tree, lay a state
 * tree over it from a list of items, and compare the states by path, at once or after some
 * changes. The last test joins both halves: a choice goes through the sync facade into the
 * settings and comes back as the states of a new tree.
 */
#include <KorvanaBusiness/DirectoryHierarchyStateNode.h>
#include <KorvanaBusiness/KvBusinessSyncFacade.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <KorvanaSync/remote/SubscribableItem.h>

#include <support/BusinessTestSupport.h>
#include <support/RecordingKeychain.h>

#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace korvana::business {
namespace {

using State = SelectiveSyncItemState;

// Returns an optional so that a case can hold either this or std::nullopt in the same field. The
// result has a value even for empty text, which keeps "nothing stored" apart from "something
// unreadable stored".
std::optional<std::vector<std::uint8_t>> bytes(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string text(const std::vector<std::uint8_t>& data)
{
    return {data.begin(), data.end()};
}

TEST(SelectiveSyncItems, StoredBytesReadAsTheChoiceOrTheWholeFolder)
{
    const SelectiveSyncItems root{SelectiveSyncItem::recursiveRoot()};
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> stored;
        SelectiveSyncItems expected;
    };
    // One bad element spoils the whole list: in "element without isRecursive" the entry for /a is
    // good, yet the result is the whole folder and not /a alone. Types are strict, so 1 does not
    // pass for true, while a null identifier counts as a missing one and unknown keys are ignored.
    // An empty array is a real choice of nothing and must not turn into the default.
    const std::vector<Case> cases = {
        {"no bytes", std::nullopt, root},
        {"not JSON", bytes("{not json"), root},
        {"an object", bytes(R"({"path":"/","isRecursive":true})"), root},
        {"empty array", bytes("[]"), {}},
        {"element without isRecursive", bytes(R"([{"path":"/a","isRecursive":true},{"path":"/b"}])"), root},
        {"isRecursive as a number", bytes(R"([{"path":"/a","isRecursive":1}])"), root},
        {"path as a number", bytes(R"([{"path":7,"isRecursive":true}])"), root},
        {"identifier as a number", bytes(R"([{"path":"/a","isRecursive":true,"remoteIdentifier":5}])"), root},
        {"nested too deep", bytes(std::string(2000, '[') + std::string(2000, ']')), root},
        {"missing and null identifier, extra key",
         bytes(R"([{"path":"/a","isRecursive":false},{"path":"/b","isRecursive":true,"remoteIdentifier":null,"x":1}])"),
         {SelectiveSyncItem("/a", false), SelectiveSyncItem("/b", true)}},
        {"root with identifier", bytes(R"([{"path":"/","isRecursive":true,"remoteIdentifier":"r1"}])"),
         {SelectiveSyncItem("/", true, "r1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selectiveSyncItemsFrom(c.stored), c.expected);
    }
}

TEST(SelectiveSyncItems, EncodingLeavesAbsentIdentifiersOutAndRoundTrips)
{
    // The last path mixes an escape with a plain space. It has to come back exactly as given, so
    // neither writing nor reading may encode or decode paths.
    const SelectiveSyncItems items{SelectiveSyncItem("/", false), SelectiveSyncItem("/Photos/2019", false, "id-9"),
                                   SelectiveSyncItem("/a%20b c", true)};
    const auto encoded = encodeSelectiveSyncItems(items);
    ASSERT_TRUE(encoded);
    const auto stored = nlohmann::json::parse(text(*encoded));
    ASSERT_TRUE(stored.is_array());
    // These are ASSERTs because the lines below index the array, and reading a const nlohmann
    // array past its end is undefined behaviour.
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_FALSE(stored[0].contains("remoteIdentifier"));
    EXPECT_EQ(stored[0]["path"], "/");
    EXPECT_EQ(stored[0]["isRecursive"], false);
    EXPECT_EQ(stored[1]["remoteIdentifier"], "id-9");
    EXPECT_EQ(selectiveSyncItemsFrom(encoded), items);
    // Choosing nothing has to survive storage. If the empty list were stored as no bytes at all,
    // it would read back as the whole folder, the opposite choice.
    EXPECT_EQ(selectiveSyncItemsFrom(encodeSelectiveSyncItems({})), SelectiveSyncItems{});
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path cannot be written as JSON text.
    // The encoder reports that with nullopt instead of throwing or storing a changed path.
    EXPECT_EQ(encodeSelectiveSyncItems({SelectiveSyncItem("/bad\xff", true)}), std::nullopt);
}

TEST(SelectiveSyncItems, OnlyTheBareRecursiveRootIsTheWholeFolder)
{
    struct Case {
        const char* name;
        SelectiveSyncItems items;
        bool expected;
    };
    // Each false case departs from the bare root in a single point: the number of items, the
    // recursive flag or the identifier. The identifier counts too, so a root item that carries one
    // is not treated as the whole folder.
    const std::vector<Case> cases = {
        {"root alone", {SelectiveSyncItem::recursiveRoot()}, true},
        {"empty", {}, false},
        {"two items", {SelectiveSyncItem::recursiveRoot(), SelectiveSyncItem("/a", true)}, false},
        {"root not recursive", {SelectiveSyncItem("/", false)}, false},
        {"root with identifier", {SelectiveSyncItem("/", true, "r")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRecursiveRootItemOnly(c.items), c.expected);
    }
    // An absent identifier and an empty one are different values, and the hash has to tell them
    // apart here as well.
    EXPECT_NE(SelectiveSyncItem("/a", true).hashValue(), SelectiveSyncItem("/a", true, "").hashValue());
}

/// A loaded directory hierarchy: "/" with Photos (2019, 2020) and Docs, whose
/// children are not loaded.
class Folder final : public DirectoryHierarchyNode {
public:
    Folder(std::optional<std::string> folderPath, std::vector<std::shared_ptr<DirectoryHierarchyNode>> children,
           bool loaded = true)
        : path_(std::move(folderPath))
        , children_(std::move(children))
        , loaded_(loaded)
    {
    }
    std::optional<std::string> path() const override { return path_; }
    ItemNameComponents name() const override
    {
        // The name is what follows the last slash: "/Photos/2019" gives "2019", and "/" gives an
        // empty name because nothing follows its slash. A folder without a path takes the npos
        // branch and is also nameless.
        const auto slash = path_ ? path_->rfind('/') : std::string::npos;
        return ItemNameComponents(slash == std::string::npos ? "" : path_->substr(slash + 1), BasicItemType::directory);
    }
    std::optional<std::vector<std::shared_ptr<DirectoryHierarchyNode>>> loadedChildren() const override
    {
        // Not loaded is reported as nullopt, which differs from a loaded folder with an empty
        // list. The children passed to the constructor are still held, so a test can tell whether
        // code looked past this answer.
        if (!loaded_) {
            return std::nullopt;
        }
        return children_;
    }
    std::shared_ptr<BusinessSyncFacade> syncFacade() const override { return facade; }

    // Null unless a test sets it after construction. A tree built from a hierarchy without a
    // facade has no choice to read, which the last test relies on.
    std::shared_ptr<BusinessSyncFacade> facade;

private:
    std::optional<std::string> path_;
    std::vector<std::shared_ptr<DirectoryHierarchyNode>> children_;
    bool loaded_;
};

std::shared_ptr<Folder> hierarchy()
{
    auto photos = std::make_shared<Folder>(
        "/Photos", std::vector<std::shared_ptr<DirectoryHierarchyNode>>{
                       std::make_shared<Folder>("/Photos/2019", std::vector<std::shared_ptr<DirectoryHierarchyNode>>{}),
                       std::make_shared<Folder>("/Photos/2020", std::vector<std::shared_ptr<DirectoryHierarchyNode>>{})});
    // Docs really holds a child but says it is not loaded. If the state tree visited it anyway,
    // "/Docs/never" would appear as a sixth path and the comparison with the five expected ones
    // would fail.
    auto docs = std::make_shared<Folder>(
        "/Docs",
        std::vector<std::shared_ptr<DirectoryHierarchyNode>>{std::make_shared<Folder>(
            "/Docs/never", std::vector<std::shared_ptr<DirectoryHierarchyNode>>{})},
        false);
    return std::make_shared<Folder>("/", std::vector<std::shared_ptr<DirectoryHierarchyNode>>{photos, docs});
}

/// The states of the tree by path.
std::map<std::string, State> states(const std::shared_ptr<DirectoryHierarchyStateNode>& top)
{
    // Walks the tree with an explicit stack. The visiting order does not matter, since the map
    // sorts by path, but paths must be unique or a later node would overwrite an earlier one.
    std::map<std::string, State> all;
    std::vector<std::shared_ptr<DirectoryHierarchyStateNode>> pending{top};
    while (!pending.empty()) {
        auto node = pending.back();
        pending.pop_back();
        all[node->path()] = node->state();
        for (const auto& child : node->children()) {
            pending.push_back(child);
        }
    }
    return all;
}

std::shared_ptr<DirectoryHierarchyStateNode> nodeAt(const std::shared_ptr<DirectoryHierarchyStateNode>& top,
                                                    const std::string& path)
{
    // Depth-first search that gives nullptr when no node has the path. The tests dereference the
    // result directly, so they may ask only for paths that hierarchy() makes and that are loaded.
    if (top->path() == path) {
        return top;
    }
    for (const auto& child : top->children()) {
        if (auto found = nodeAt(child, path)) {
            return found;
        }
    }
    return nullptr;
}

/// States in the order /, /Photos, /Photos/2019, /Photos/2020, /Docs.
std::map<std::string, State> expect(State root, State photos, State y2019, State y2020, State docs)
{
    return {{"/", root}, {"/Photos", photos}, {"/Photos/2019", y2019}, {"/Photos/2020", y2020}, {"/Docs", docs}};
}

constexpr State on = State::on;
constexpr State off = State::off;
constexpr State mixed = State::mixed;

TEST(DirectoryHierarchyState, NewTreeTakesItsStatesFromTheItems)
{
    struct Case {
        const char* name;
        SelectiveSyncItems items;
        std::map<std::string, State> expected;
    };
    // A non-recursive item makes its own folder mixed and leaves the children off; a recursive one
    // turns the folder and everything below it on. Building does not pass states upwards: with
    // /Photos chosen, the root stays off. With /Photos non-recursive and /Photos/2019 recursive,
    // Photos is mixed, 2019 on and 2020 off. When two items name the same path, the first one
    // wins.
    const std::vector<Case> cases = {
        {"nothing chosen", {}, expect(off, off, off, off, off)},
        {"whole folder", {SelectiveSyncItem::recursiveRoot()}, expect(on, on, on, on, on)},
        {"Photos alone", {SelectiveSyncItem("/Photos", false)}, expect(off, mixed, off, off, off)},
        {"Photos with subtree", {SelectiveSyncItem("/Photos", true)}, expect(off, on, on, on, off)},
        {"Photos and one year",
         {SelectiveSyncItem("/Photos", false), SelectiveSyncItem("/Photos/2019", true)},
         expect(off, mixed, on, off, off)},
        {"root alone", {SelectiveSyncItem("/", false)}, expect(mixed, off, off, off, off)},
        {"first item decides", {SelectiveSyncItem("/Photos", true), SelectiveSyncItem("/Photos", false)},
         expect(off, on, on, on, off)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto top = DirectoryHierarchyStateNode::make(hierarchy(), c.items);
        EXPECT_EQ(states(top), c.expected);
        EXPECT_EQ(nodeAt(top, "/Docs")->children().size(), 0U) << "unloaded children are not visited";
        // The parent link has to lead to the very node object found from the top, as changes made
        // to a child travel up through its parents.
        EXPECT_EQ(nodeAt(top, "/Photos/2019")->parent(), nodeAt(top, "/Photos"));
        EXPECT_EQ(nodeAt(top, "/Photos")->name().fullName, "Photos");
    }
    // An absent path is not the same as an empty one. The item's path is "" and recursive, so
    // treating nullopt as "" would give on.
    EXPECT_EQ(stateForNode({SelectiveSyncItem("", true)}, std::nullopt, nullptr), off) << "no path matches nothing";
}

TEST(DirectoryHierarchyState, ChangesTravelDownAndUp)
{
    struct Step {
        const char* path;
        State state;
    };
    struct Case {
        const char* name;
        SelectiveSyncItems items;
        std::vector<Step> steps;
        std::map<std::string, State> expected;
    };
    // On and off go down to the loaded children, and parents are then worked out again. Starting
    // from the whole folder, 2019 off leaves Photos with off and on, so it turns mixed, and so
    // does the root. Starting from nothing, 2019 and 2020 on make Photos on, but the root stays
    // mixed because Docs is off. Switching 2019 on and off again leaves Photos mixed although both
    // years are off. Setting Photos to the mixed it already has stops early, so the root stays
    // off.
    const std::vector<Case> cases = {
        {"top off clears everything", {SelectiveSyncItem::recursiveRoot()}, {{"/", off}}, expect(off, off, off, off, off)},
        {"top on chooses everything", {}, {{"/", on}}, expect(on, on, on, on, on)},
        {"one year off leaves its parents mixed",
         {SelectiveSyncItem::recursiveRoot()},
         {{"/Photos/2019", off}},
         expect(mixed, mixed, off, on, on)},
        {"one year on makes its parents mixed", {}, {{"/Photos/2019", on}}, expect(mixed, mixed, on, off, off)},
        {"both years on make Photos on; the top stays mixed",
         {},
         {{"/Photos/2019", on}, {"/Photos/2020", on}},
         expect(mixed, on, on, on, off)},
        {"every child on makes the top on", {}, {{"/Docs", on}, {"/Photos", on}}, expect(on, on, on, on, on)},
        {"mixed goes up but not down", {}, {{"/Photos", mixed}}, expect(mixed, mixed, off, off, off)},
        {"the state a node has changes nothing",
         {SelectiveSyncItem("/Photos", false)},
         {{"/Photos", mixed}},
         expect(off, mixed, off, off, off)},
        {"off never turns a parent off",
         {},
         {{"/Photos/2019", on}, {"/Photos/2019", off}},
         expect(mixed, mixed, off, off, off)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto top = DirectoryHierarchyStateNode::make(hierarchy(), c.items);
        for (const auto& step : c.steps) {
            // The steps act on one tree in the order given, so each later step starts from the
            // states the earlier ones left.
            nodeAt(top, step.path)->setState(step.state);
        }
        EXPECT_EQ(states(top), c.expected);
    }
}

TEST(DirectoryHierarchyState, TreeFromTheSyncFacadesChoice)
{
    // The process id in the name keeps test processes that run at the same time from sharing one
    // settings file.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("business-selective-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto settings = std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(folder / "suite.json")),
        std::nullopt, true, std::make_shared<testing::RecordingKeychain>());
    settings->setAccountId("account");
    auto facade = std::make_shared<KvBusinessSyncFacade>(nullptr, settings);
    // A valid choice is stored first so that the failing update below has something to replace.
    // Without it, an empty setting afterwards would prove nothing.
    facade->setSelectiveSyncItems({SelectiveSyncItem("/Photos", true)});

    // A choice that cannot be written leaves no stored value: the default stands.
    facade->subscriptionsWereUpdated({sync::SubscribableItem("/bad\xff", true)});
    // The earlier choice of /Photos is gone too: a failed write clears the stored value rather
    // than keeping the old one.
    EXPECT_EQ(settings->selectiveSyncPaths(), std::nullopt);
    EXPECT_TRUE(facade->shouldSyncAllFolders());
    // Stores the choice again, because the update above removed it and the tree below is built
    // from it.
    facade->setSelectiveSyncItems({SelectiveSyncItem("/Photos", true)});

    auto withFacade = hierarchy();
    withFacade->facade = facade;
    // Only the top folder was given the facade, so the choice read there has to serve the whole
    // tree. The states equal those of the "Photos with subtree" case.
    EXPECT_EQ(states(DirectoryHierarchyStateNode::fromHierarchy(withFacade)), expect(off, on, on, on, off));

    // Created before the next call so that it is already listening when that call logs.
    testing::AllLogLines lines;
    // Without a facade the tree is all off. It does not fall back to the whole folder, as
    // unreadable stored bytes do.
    EXPECT_EQ(states(DirectoryHierarchyStateNode::fromHierarchy(hierarchy())), expect(off, off, off, off, off));
    EXPECT_FALSE(lines.linesContaining("unable to unwrap sync facade from /").empty());
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace korvana::business
