/*
 * Tests the set of selectively synced directories: lookups against it, the changes that creating,
 * moving and removing directories make to it, what its delegate is told, and the splitting of a
 * recursive subscription around an excluded directory. The fixture builds a real directory tree,
 * because splitting turns the directories found on disk into subscriptions of their own. Table
 * rows that change the handler first reseed it through refreshSubscriptions, then compare the
 * whole resulting set as sorted text, so an unexpected extra entry fails as surely as a missing
 * one.
 */
#include "support/TempFolder.h"

#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/selective/SelectiveSyncLookups.h>
#include <KorvanaSync/selective/SelectiveSyncTreeBuilder.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

/// Ignores directories by name (the engine's own rules are tested elsewhere).
class NameIgnorer final : public LocalItemIgnoreDecider {
public:
    explicit NameIgnorer(std::set<std::string> names)
        : names_(std::move(names))
    {
    }
    // Compares only the last path component, so a name is ignored at any depth, while a directory
    // inside an ignored one is not matched by itself: "/R/skip/deep" yields "deep". Both flags are
    // left unused.
    bool shouldIgnoreItem(const fs::path& forURL, bool, bool) override
    {
        return names_.contains(forURL.filename().string());
    }

private:
    std::set<std::string> names_;
};

// Keeps a copy of each set it receives, in call order, so a test can check both how often it was
// called and with what. The mutex keeps the two vectors intact if calls arrive on different
// threads.
class RecordingListenDelegate final : public SelectiveSyncHandlerListenToRemoteDelegate {
public:
    void refreshListenToRemote(const SubscribableItemSet& set) override
    {
        std::lock_guard lock(mutex);
        refreshed.push_back(set);
    }
    void persistSelectiveSyncDirectories(const SubscribableItemSet& set) override
    {
        std::lock_guard lock(mutex);
        persisted.push_back(set);
    }
    std::mutex mutex;
    std::vector<SubscribableItemSet> refreshed;
    std::vector<SubscribableItemSet> persisted;
};

SubscribableItem S(const char* path, bool recursive, std::optional<std::string> id = std::nullopt)
{
    return SubscribableItem(path, recursive, std::move(id));
}

// Renders a set as text that does not depend on its iteration order and reads well in a failure
// message. S("/A", true, "I1") becomes "(/A, r, I1) "; without an identifier the last part is
// dropped, so a lost or extra identifier also shows up as a difference. An empty set gives an
// empty string.
std::string show(const SubscribableItemSet& set)
{
    std::set<std::string> lines;
    for (const auto& item : set) {
        lines.insert("(" + item.relativeLocalURL().generic_string() + (item.recursive() ? ", r" : ", nr") +
                     (item.remoteIdentifier() ? ", " + *item.remoteIdentifier() : std::string()) + ")");
    }
    std::string text;
    for (const auto& line : lines) {
        text += line + " ";
    }
    return text;
}

class SelectiveSyncTest : public ::testing::Test {
protected:
    SelectiveSyncTest()
        : root(temp.path() / "Korvana")
    {
        // The names are chosen for the edge cases: C and Cargo, and X and X2, share a text prefix
        // without being related, and "skip" is the name the ignorer rejects.
        for (const char* directory : {"A/B", "A/D", "C", "Cargo", "R/A/B", "R/A/D", "R/C", "R/P", "R/X", "R/X2",
                                      "R/skip/deep", "P", "E"}) {
            fs::create_directories(root / directory);
        }
        // A plain file among the directories of /R: splitting /R must not produce a subscription
        // for it.
        testing::writeFile(root / "R" / "f", "x");
        handler = std::make_shared<SelectiveSyncHandler>(root, std::make_shared<NameIgnorer>(std::set<std::string>{
                                                                   "skip"}));
        handler->setListenToRemoteDelegate(delegate);
    }

    // Drops the leading slash before joining, since appending an absolute path would replace root
    // instead of extending it. "/" ends right after its first character and yields root itself,
    // without a trailing separator. The argument must hold at least one character.
    fs::path url(const char* relative) const { return relative[1] ? root / (relative + 1) : root; }

    // Must stay declared before root, which is initialised from temp.path(); members are
    // initialised in declaration order.
    TempFolder temp;
    fs::path root;
    std::shared_ptr<RecordingListenDelegate> delegate = std::make_shared<RecordingListenDelegate>();
    std::shared_ptr<SelectiveSyncHandler> handler;
};

TEST_F(SelectiveSyncTest, LookupsCoverWholePathComponents)
{
    handler->refreshSubscriptions({S("/A", false, "I1"), S("/R", true)});
    struct Case {
        const char* path;
        ItemType type;
        bool covered;
    };
    // A non-recursive subscription covers the directory itself and the files directly in it, but
    // no subdirectory. "/Rx" and "/R2/a" share only text with "/R", so they are not covered.
    // "/R/../A/B" has to be resolved first: it means "/A/B", although its text begins with "/R/".
    const std::vector<Case> cases{
        {"/A", ItemType::directory, true},   {"/A/f.txt", ItemType::file, true},
        {"/A/B", ItemType::directory, false}, {"/A/B/g", ItemType::file, false},
        {"/R/A/B/x", ItemType::file, true},  {"/Rx", ItemType::directory, false},
        {"/R2/a", ItemType::file, false},    {"/", ItemType::directory, false},
        {"/R/../A/B", ItemType::directory, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handler->isURLInSubscriptions(url(c.path), c.type), c.covered) << c.path;
    }
    EXPECT_EQ(handler->subscriptionStatus(url("/A"), ItemType::directory), SubscriptionType::subscribedNonRecursively);
    EXPECT_EQ(handler->subscriptionStatus(url("/R/C"), ItemType::directory), SubscriptionType::subscribedRecursively);
    EXPECT_EQ(handler->subscriptionStatus(url("/C"), ItemType::directory), SubscriptionType::notSubscribed);
    EXPECT_EQ(handler->fetchSelectiveSyncItems(std::string("I1")), std::vector<SubscribableItem>{S("/A", false, "I1")});
    // The directory's own subscription already belongs to another remote
    // directory.
    EXPECT_EQ(handler->subscription(url("/A"), ItemType::directory, std::string("I9")), std::nullopt);
    // A foreign identifier rules out only the directory's own subscription; one held by a parent
    // still applies.
    EXPECT_EQ(handler->subscription(url("/R/C"), ItemType::directory, std::string("I9")), S("/R", true));
    // The item's own identifier first, wherever it lies; then the covering
    // subscription; then none.
    struct Lookup {
        const char* path;
        ItemType type;
        std::optional<std::string> identifier;
        std::optional<SubscribableItem> expected;
    };
    const std::vector<Lookup> lookups{
        {"/A", ItemType::directory, "I1", S("/A", false, "I1")},
        {"/Z/moved", ItemType::directory, "I1", S("/A", false, "I1")},
        {"/R/x/y", ItemType::file, std::nullopt, S("/R", true)},
        {"/R/x/y", ItemType::file, "I7", S("/R", true)},
        {"/A/f.txt", ItemType::file, "I7", S("/A", false, "I1")},
        {"/C/f.txt", ItemType::file, "I7", std::nullopt},
        {"/C/f.txt", ItemType::file, std::nullopt, std::nullopt},
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(handler->subscription(url(lookup.path), lookup.type, lookup.identifier), lookup.expected)
            << lookup.path << " " << lookup.identifier.value_or("-");
    }
    // "Korvana2" begins with the text of the root's name but is a sibling, so it has no relative
    // path. The root itself maps to "/", not to an empty path.
    EXPECT_EQ(selective_sync::relativeLocalURL(temp.path() / "Korvana2" / "x", root), std::nullopt);
    EXPECT_EQ(selective_sync::relativeLocalURL(root, root), fs::path("/"));
}

// The handler's edge list: each row starts from a set, runs one change and
// compares the whole set afterwards.
TEST_F(SelectiveSyncTest, CreateRenameAndRemoveTable)
{
    using Set = SubscribableItemSet;
    struct Case {
        const char* what;
        Set start;
        std::function<void(SelectiveSyncHandler&)> change;
        Set expected;
    };
    // The returned lambda copies path and id, because it runs only after this call has returned;
    // the paths are string literals, so the copied pointers stay valid.
    auto create = [this](const char* path, std::optional<std::string> id, bool recursive) {
        return [=, this](SelectiveSyncHandler& h) {
            h.checkAndAddSubscriptionForCreateDirectory(
                url(path), id ? std::optional<ItemIdentifier>(ItemIdentifier(*id)) : std::nullopt, true, recursive);
        };
    };
    // Takes the old path first, whereas the handler expects the new one first. Nothing is moved on
    // disk, only the subscriptions change.
    auto move = [this](const char* from, const char* to, std::optional<std::string> id) {
        return [=, this](SelectiveSyncHandler& h) {
            h.checkAndUpdateSubscriptionForRenameDirectory(
                url(to), url(from), id ? std::optional<ItemIdentifier>(ItemIdentifier(*id)) : std::nullopt, true);
        };
    };
    auto remove = [this](const char* path, bool force) {
        return [=, this](SelectiveSyncHandler& h) { h.removeSubscription(url(path), force, true); };
    };
    // Runs two changes on the same handler, so the second one sees the set left by the first.
    auto both = [](auto first, auto second) {
        return [=](SelectiveSyncHandler& h) {
            first(h);
            second(h);
        };
    };
    // When the partly synced /P moves into the recursive /R, /R can no longer stay recursive, as
    // that would take in everything below /R/P. It becomes non-recursive, its other directories A,
    // C, X and X2 each get a recursive subscription, and /R/P keeps its non-recursive one with I1.
    // Without an identifier the same move changes nothing. A directory leaving a recursive area
    // takes that recursion with it: /A/D arrives as a recursive /E/D. A known identifier created
    // elsewhere keeps its old recursion setting, whatever the call asks for.
    const std::vector<Case> cases{
        {"create below a non-recursive root", {S("/", false)}, create("/A", "I1", true),
         {S("/", false), S("/A", true, "I1")}},
        {"create below a recursive new directory", {S("/", false)},
         both(create("/A", "I1", true), create("/A/B", "I2", true)), {S("/", false), S("/A", true, "I1")}},
        {"create below a non-recursive new directory", {S("/", false)},
         both(create("/A", "I1", false), create("/A/B", "I2", true)),
         {S("/", false), S("/A", false, "I1"), S("/A/B", true, "I2")}},
        {"create the root in an empty set", {}, create("/", "I0", false), {S("/", false, "I0")}},
        {"create outside every subscription", {}, create("/A", "I1", true), {}},
        {"created elsewhere with a known identifier", {S("/A", false, "I1")}, create("/E/A", "I1", true),
         {S("/E/A", false, "I1")}},
        {"the remote directory becomes known", {S("/A", true)},
         both(create("/A", "I1", true), create("/A/B", "I2", true)), {S("/A", true, "I1")}},
        {"move takes the subscriptions below along", {S("/A", true), S("/A/C", false)}, move("/A", "/B", std::nullopt),
         {S("/B", true), S("/B/C", false)}},
        {"move with an identifier", {S("/A", true), S("/A/C", false, "I7")}, move("/A", "/B", "I5"),
         {S("/B", true, "I5"), S("/B/C", false, "I7")}},
        {"move out of a recursive area", {S("/A", true), S("/A/X", false)}, move("/A/D", "/E/D", "I3"),
         {S("/A", true), S("/E/D", true, "I3")}},
        {"move inside one recursive area", {S("/", true)}, move("/A/D", "/E/D", "I3"), {S("/", true)}},
        {"partial directory into a recursive area", {S("/P", false, "I1"), S("/R", true)}, move("/P", "/R/P", "I1"),
         {S("/R", false), S("/R/A", true), S("/R/C", true), S("/R/X", true), S("/R/X2", true), S("/R/P", false, "I1")}},
        {"partial directory into a recursive area, no identifier", {S("/P", false, "I1"), S("/R", true)},
         move("/P", "/R/P", std::nullopt), {S("/P", false, "I1"), S("/R", true)}},
        {"recursive directory into a recursive area", {S("/A", true), S("/R", true)}, move("/A", "/R/A", std::nullopt),
         {S("/R", true)}},
        {"remove takes those below along", {S("/A", true), S("/A/B", false), S("/C", true), S("/Cargo", true)},
         remove("/A", false), {S("/C", true), S("/Cargo", true)}},
        {"remove by prefix only is no removal", {S("/C", true), S("/Cargo", true)}, remove("/C", false),
         {S("/Cargo", true)}},
        {"forced removal inside a recursive area", {S("/R", true, "I1")}, remove("/R/X", true),
         {S("/R", false, "I1"), S("/R/A", true), S("/R/C", true), S("/R/P", true), S("/R/X2", true)}},
        {"unforced removal inside a recursive area", {S("/R", true)}, remove("/R/X", false), {S("/R", true)}},
    };
    for (const auto& c : cases) {
        // Replaces the whole set, so nothing left by the previous row reaches this one.
        handler->refreshSubscriptions({c.start.begin(), c.start.end()});
        c.change(*handler);
        EXPECT_EQ(show(handler->activeSubscriptions()), show(c.expected)) << c.what;
    }
}

TEST_F(SelectiveSyncTest, DelegateIsToldOnlyOfRealChanges)
{
    handler->refreshSubscriptions({S("/R", true)});
    handler->removeSubscription(url("/R/X"), false, true); // nothing changes
    handler->checkAndAddSubscriptionForCreateDirectory(url("/R/C"), std::nullopt, true, true); // covered already
    handler->removeSubscription(url("/R"), false, false); // changed, but no refresh asked
    EXPECT_TRUE(delegate->refreshed.empty());

    // Seeds again, because the last removal above emptied the set.
    handler->refreshSubscriptions({S("/R", true)});
    handler->removeSubscription(url("/R"), false, true);
    // Stops the test here on a wrong count, since the next line reads element 0. The seeding calls
    // must not have been reported either, or the count would be higher.
    ASSERT_EQ(delegate->refreshed.size(), 1u);
    EXPECT_TRUE(delegate->refreshed[0].empty());

    handler->refreshSubscriptions({S("/A", true, "I1")});
    handler->addRemoteIdentifier("I1", S("/A", true, "I1"));
    // The list has been filling since the start of the test, so a count of one also shows that the
    // earlier steps persisted nothing.
    ASSERT_EQ(delegate->persisted.size(), 1u);
    EXPECT_EQ(delegate->persisted[0], SubscribableItemSet{S("/A", true, "I1")});
}

// The builder's worked example and edge list, on the disk laid out by the
// fixture: /R holds A (with B and D), C, P, X, X2, the ignored "skip" (with
// "deep") and a file f.
TEST_F(SelectiveSyncTest, TreeBuilderTable)
{
    // Also ignores "A", which lies on the way to the excluded /R/A/B.
    SelectiveSyncTreeBuilder builder(root, std::make_shared<NameIgnorer>(std::set<std::string>{"skip", "A"}));
    SelectiveSyncTreeBuilder plain(root, std::make_shared<NameIgnorer>(std::set<std::string>{"skip"}));
    struct Case {
        const char* what;
        // Held by reference, so both builders must outlive the table.
        const SelectiveSyncTreeBuilder& builder;
        const char* excluded;
        SubscribableItem subscription;
        SubscribableItemSet expected;
    };
    // In the worked example, each directory from the subscription down to the excluded one's
    // parent becomes non-recursive, and the other directories at each level become recursive: /R
    // keeps I1 and gives C, P, X and X2, then /R/A gives D, and /R/A/B is left out. An ignored
    // directory on the way gets no entry, yet its child D still does. Directories off the path are
    // not opened, so excluding /A from "/" leaves /R as one recursive entry. An excluded path
    // outside the root returns the subscription unchanged.
    const std::vector<Case> cases{
        {"worked example", plain, "/R/A/B", S("/R", true, "I1"),
         {S("/R", false, "I1"), S("/R/A", false), S("/R/C", true), S("/R/P", true), S("/R/X", true), S("/R/X2", true),
          S("/R/A/D", true)}},
        {"directly below, sibling sharing a prefix stays", plain, "/R/X", S("/R", true),
         {S("/R", false), S("/R/A", true), S("/R/C", true), S("/R/P", true), S("/R/X2", true)}},
        {"excluded not on disk", plain, "/R/Gone", S("/R", true),
         {S("/R", false), S("/R/A", true), S("/R/C", true), S("/R/P", true), S("/R/X", true), S("/R/X2", true)}},
        {"ignored directory on the way is still walked", builder, "/R/A/B", S("/R", true),
         {S("/R", false), S("/R/C", true), S("/R/P", true), S("/R/X", true), S("/R/X2", true), S("/R/A/D", true)}},
        {"from the root", plain, "/A", S("/", true), {S("/", false), S("/C", true), S("/Cargo", true),
                                                        S("/R", true), S("/P", true), S("/E", true)}},
        {"outside the root", plain, "/../Elsewhere", S("/R", true), {S("/R", true)}},
    };
    for (const auto& c : cases) {
        // The "/.." row stands for a sibling of the root and is built without dots, so the builder
        // receives an ordinary path that lies outside.
        const fs::path excluded = std::string(c.excluded).starts_with("/..")
                                      ? temp.path() / "Elsewhere"
                                      : url(c.excluded);
        const auto built = c.builder.buildSelectiveSyncTree(excluded, c.subscription);
        // Both sides go through a set, so the order in which the builder returns its items is not
        // checked.
        EXPECT_EQ(show({built.begin(), built.end()}), show(c.expected)) << c.what;
    }
}

} // namespace
} // namespace korvana::sync
