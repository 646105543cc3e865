// The Nautilus plugin loaded as the file manager loads it (a GTypeModule, its
// three entry points), with stand-in file objects, on a GLib main loop, and a
// stand-in of the badge extension serving its port over the platform's real
// message ports in a private runtime folder.

#include "PluginDriver.h"

#include <KorvanaFinderExtension/glue_protocol.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MessagePort.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korvana::nautilus::testing::FileHandle;
using korvana::nautilus::testing::pluginProviderType;
using korvana::nautilus::testing::runUntil;
using korvana::platform::MessagePortData;

const std::string glueGroup = KORVANA_APP_GROUP_IDENTIFIER;

/// The badge extension's side: the port "<group>.fsglue" answering the
/// plugin's requests from its tables, and pushes to the plugin's own port.
class StandInExtension {
public:
    // A badge of std::nullopt stands for a question that gets no reply data, while an empty string
    // is a reply of zero bytes; the tests use both.
    StandInExtension(std::string watched, std::map<std::string, std::optional<std::string>> badges)
        : watched_(std::move(watched))
        , badges_(std::move(badges))
    {
        // The handler runs on the global dispatch queue, not on the test's main loop, so what it
        // shares with the tests is read and written under mutex_.
        auto port = korvana::platform::LocalMessagePort::create(
            glueGroup + KV_GLUE_PORT_SUFFIX,
            [this](std::int32_t id, const MessagePortData& data) { return answer(id, data); },
            korvana::platform::LocalMessagePort::Options{korvana::platform::DispatchQueue::global(), std::nullopt});
        // A constructor cannot use ASSERT macros, which return a value-less result from a void
        // function, so the failure is recorded by hand. stop() needs a port that was created here.
        if (!port) {
            ADD_FAILURE() << port.error();
            return;
        }
        port_ = *port;
    }

    // This changes only the table. The plugin goes on showing the answer it has kept until a push
    // tells it to ask again.
    void setBadge(const std::string& url, std::optional<std::string> badge)
    {
        std::lock_guard lock(mutex_);
        badges_[url] = std::move(badge);
    }

    // Counts exact matches of the question's text, so a folder must be given with the trailing "/"
    // it is asked with.
    int queriesFor(const std::string& url)
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(queries_.begin(), queries_.end(), url));
    }

    // Empty until the plugin's KV_GLUE_REGISTER request has arrived.
    std::string pluginPort()
    {
        std::lock_guard lock(mutex_);
        return pluginPort_;
    }

    /// Sends a change to the plugin's port as the extension does: without
    /// waiting for a reply.
    void push(std::int32_t messageID, const std::string& text)
    {
        auto remote = korvana::platform::RemoteMessagePort::open(
            pluginPort(),
            korvana::platform::RemoteMessagePort::Options{korvana::platform::DispatchQueue::global(), std::nullopt});
        // A failed assertion here leaves only push(), not the calling test.
        ASSERT_TRUE(remote.has_value()) << remote.error();
        const MessagePortData data(text.begin(), text.end());
        // Success says nothing about the plugin having handled the change, so tests follow a push
        // with runUntil on the invalidation count.
        EXPECT_EQ((*remote)->sendRequest(messageID, data, 1s, 1s, false).status,
                  korvana::platform::MessagePortStatus::success);
    }

    void stop() { port_->invalidate(); }

private:
    std::optional<MessagePortData> answer(std::int32_t id, const MessagePortData& data)
    {
        const std::string text(data.begin(), data.end());
        std::lock_guard lock(mutex_);
        switch (id) {
        case KV_GLUE_QUERY: {
            queries_.push_back(text);
            const auto found = badges_.find(text);
            // A URL missing from the table and one mapped to std::nullopt are treated alike.
            if (found == badges_.end() || !found->second) {
                return std::nullopt;
            }
            return MessagePortData(found->second->begin(), found->second->end());
        }
        case KV_GLUE_BADGES: {
            // Each line holds a badge key, an icon name and a label, separated by tabs. Two keys
            // share korvana-not-synced. The key "unknown" does have an icon here, so a test that
            // sees no emblem for it shows that the plugin leaves it out on purpose and not for
            // want of an entry.
            const std::string list = "synced\tkorvana-synced\tSynced\n"
                                     "syncing\tkorvana-syncing\tSyncing\n"
                                     "error\tkorvana-error\tError\n"
                                     "readOnly\tkorvana-read-only\tRead Only\n"
                                     "ignored\tkorvana-not-synced\tIgnored\n"
                                     "selectivelyNotSynced\tkorvana-not-synced\tSelectively Not Synced\n"
                                     "unknown\tkorvana-never-drawn\tUnknown\n";
            return MessagePortData(list.begin(), list.end());
        }
        case KV_GLUE_WATCHED:
            // The watched folders are text with one URL per line, each ending in "/" and a
            // newline, such as sync_ + "/\n".
            return MessagePortData(watched_.begin(), watched_.end());
        case KV_GLUE_REGISTER:
            pluginPort_ = text;
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    // Guards the badge table, the recorded questions and the plugin's port name.
    std::mutex mutex_;
    std::string watched_;
    std::map<std::string, std::optional<std::string>> badges_;
    std::vector<std::string> queries_;
    std::string pluginPort_;
    // Declared last, so this reference is dropped before the tables and the mutex that the handler
    // uses.
    std::shared_ptr<korvana::platform::LocalMessagePort> port_;
};

// Each test gets its own runtime folder and its own provider, while the plugin library stays
// loaded for the whole process. A StandInExtension is a local of the test body, so it is gone
// before TearDown releases the provider.
class NautilusPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(pluginProviderType(), 0U);
        runtime_ = scratch_.path() / "runtime";
        // An XDG runtime folder has to be accessible to its owner alone, and the mode that
        // create_directory gives depends on the umask, so it is set explicitly next.
        std::filesystem::create_directory(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        // The value is copied because the setenv call below may invalidate the pointer getenv
        // returned.
        savedRuntime_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        // Only a URL prefix without a trailing "/"; these tests never create the folder itself.
        sync_ = "file://" + (scratch_.path() / "ORVEX Korvana").string();
        std::string::size_type space;
        // Escapes spaces only, so "ORVEX Korvana" becomes "ORVEX%20Korvana". The loop ends because
        // the replacement contains no space.
        while ((space = sync_.find(' ')) != std::string::npos) {
            sync_.replace(space, 1, "%20");
        }
    }

    void TearDown() override
    {
        // The provider is released while XDG_RUNTIME_DIR still names the private folder. It is
        // null if the test ended before startPlugin().
        if (provider_ != nullptr) {
            g_object_unref(provider_);
        }
        if (savedRuntime_) {
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    GObject* startPlugin()
    {
        // The fixture owns this one reference, so call it once per test: a second call would
        // overwrite the pointer TearDown releases.
        provider_ = static_cast<GObject*>(g_object_new(pluginProviderType(), nullptr));
        return provider_;
    }

    /// Starts the plugin with the extension there and waits until it is ready.
    void startReadyPlugin()
    {
        // The StandInExtension should exist before this call, or the plugin connects only at a
        // later look.
        startPlugin();
        waitUntilReady();
    }

    /// Waits until the plugin has connected and taken the watched folders: a
    /// file asked about before then is asked about again.
    void waitUntilReady(std::chrono::seconds deadline = 20s)
    {
        FileHandle probe(sync_ + "/probe");
        HarnessCompletion completion{};
        gpointer handle = nullptr;
        const guint before = probe.invalidations();
        // HARNESS_COMPLETE is expected because the main loop has not run since the provider was
        // made, so the plugin knows no folders yet. Called on a connected plugin, the probe would
        // be a new question, answered with HARNESS_IN_PROGRESS, and this would fail.
        ASSERT_EQ(harness_update(provider_, probe.object, &completion, &handle), HARNESS_COMPLETE);
        ASSERT_TRUE(runUntil([&] { return probe.invalidations() > before; }, deadline));
    }

    /// One update that the plugin answers later: returns the emblems.
    std::string updateInProgress(FileHandle& file)
    {
        HarnessCompletion completion{};
        gpointer handle = nullptr;
        EXPECT_EQ(harness_update(provider_, file.object, &completion, &handle), HARNESS_IN_PROGRESS);
        EXPECT_NE(handle, nullptr);
        // Nothing may be added before the answer arrives. Old emblems are not cleared here, so a
        // caller updating the same file a second time must first call
        // harness_fake_file_forget_emblems.
        EXPECT_EQ(file.emblems(), "");
        EXPECT_TRUE(runUntil([&] { return completion.calls > 0; }));
        EXPECT_EQ(completion.calls, 1U);
        EXPECT_EQ(completion.result, HARNESS_COMPLETE);
        EXPECT_EQ(completion.handle, handle);
        return file.emblems();
    }

    /// One update the plugin answers at once: returns the emblems.
    std::string updateAtOnce(FileHandle& file)
    {
        // Emblems accumulate on the file, so without this the result would mix those of earlier
        // updates with this one's.
        harness_fake_file_forget_emblems(file.object);
        HarnessCompletion completion{};
        gpointer handle = nullptr;
        EXPECT_EQ(harness_update(provider_, file.object, &completion, &handle), HARNESS_COMPLETE);
        EXPECT_EQ(handle, nullptr);
        // An update answered through its return value must not also call the completion.
        EXPECT_EQ(completion.calls, 0U);
        return file.emblems();
    }

    korvana::platform::testing::TemporaryFolder scratch_;
    std::filesystem::path runtime_;
    std::optional<std::string> savedRuntime_;
    std::string sync_;
    GObject* provider_ = nullptr;
};

TEST_F(NautilusPlugin, ShowsEachBadgesEmblemOnceAskedAndNoneForUnknownEmptyOrOutside)
{
    // The name is already URL-escaped, and an empty emblem means that none is expected.
    struct Case {
        std::string name;
        bool directory;
        std::optional<std::string> badge;
        std::string emblem;
    };
    const std::vector<Case> cases = {
        {"synced.txt", false, "synced", "korvana-synced"},
        {"syncing.txt", false, "syncing", "korvana-syncing"},
        {"error.txt", false, "error", "korvana-error"},
        {"read-only.txt", false, "readOnly", "korvana-read-only"},
        {"ignored.txt", false, "ignored", "korvana-not-synced"},
        {"not%20synced", true, "selectivelyNotSynced", "korvana-not-synced"},
        {"unknown.txt", false, "unknown", ""},
        {"empty.txt", false, "", ""},
        {"no-answer.txt", false, std::nullopt, ""},
        {"bad-text.txt", false, std::string("\xff\xfe"), ""},
        {"no-such-badge.txt", false, "sparkling", ""},
    };
    std::map<std::string, std::optional<std::string>> badges;
    for (const auto& item : cases) {
        // The plugin asks about a directory with a trailing "/" even though the file manager's URI
        // has none: "not%20synced" is asked about as "not%20synced/".
        badges[sync_ + "/" + item.name + (item.directory ? "/" : "")] = item.badge;
    }
    badges[sync_ + "/"] = "synced";
    StandInExtension extension(sync_ + "/\n", badges);
    startReadyPlugin();

    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string asked = sync_ + "/" + item.name + (item.directory ? "/" : "");
        FileHandle file(sync_ + "/" + item.name, item.directory);
        // Cases without an emblem are also answered later, since the plugin cannot know the result
        // before the reply.
        EXPECT_EQ(updateInProgress(file), item.emblem);
        if (item.badge && item.badge == std::string("\xff\xfe")) {
            continue; // a reply that is no text is not kept
        }
        // Asked again: from the cache, without asking the extension.
        EXPECT_EQ(updateAtOnce(file), item.emblem);
        EXPECT_EQ(extension.queriesFor(asked), 1);
    }

    // The watched folder itself lies inside it (Nautilus names it without "/").
    FileHandle root(sync_, true);
    EXPECT_EQ(updateInProgress(root), "korvana-synced");

    // Four ways to be outside: another folder, a sibling whose name merely begins with the watched
    // folder's name, a path that leaves the folder through "..", and a scheme other than file.
    for (const std::string& uri : {std::string("file:///elsewhere/synced.txt"), sync_ + "-other/synced.txt",
                                  sync_ + "/../synced.txt", std::string("trash:///synced.txt")}) {
        SCOPED_TRACE(uri);
        FileHandle outside(uri);
        EXPECT_EQ(updateAtOnce(outside), "");
    }
    EXPECT_EQ(extension.queriesFor("file:///elsewhere/synced.txt"), 0);
}

TEST_F(NautilusPlugin, WithoutTheExtensionAddsNothingAtOnceAndFindsItWhenItComes)
{
    // Taken before the plugin starts, so the measured time covers the whole interval up to its
    // second look; the 4500 ms bound below leaves half a second under the 5 s period.
    const auto started = std::chrono::steady_clock::now();
    startPlugin();
    FileHandle file(sync_ + "/report.txt");
    EXPECT_EQ(updateAtOnce(file), "");

    // The extension comes: the plugin finds it on its next look (every 5 s),
    // and asks again about the file it could not answer.
    std::filesystem::create_directory(runtime_ / "korvana");
    ::chmod((runtime_ / "korvana").c_str(), 0700);
    StandInExtension extension(sync_ + "/\n", {{sync_ + "/report.txt", "syncing"}});
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
    EXPECT_EQ(updateInProgress(file), "korvana-syncing");

    // It goes: the file is asked about again and gets nothing, at once.
    const guint before = file.invalidations();
    // "syncing" was kept from the last update, so the empty result below shows that kept answers
    // are dropped when the connection ends.
    extension.stop();
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before; }));
    EXPECT_EQ(updateAtOnce(file), "");
}

TEST_F(NautilusPlugin, APushInvalidatesTheFileAndTheNextUpdateAsksAgain)
{
    const std::string url = sync_ + "/report.txt";
    StandInExtension extension(sync_ + "/\n", {{url, "syncing"}});
    startReadyPlugin();
    FileHandle file(url);
    FileHandle other(sync_ + "/other.txt");
    EXPECT_EQ(updateInProgress(file), "korvana-syncing");
    EXPECT_EQ(updateInProgress(other), "");

    // The table changes before the push, because the plugin's next question reads whatever it
    // holds by then.
    extension.setBadge(url, "synced");
    guint before = file.invalidations();
    const guint otherBefore = other.invalidations();
    extension.push(KV_GLUE_CHANGED, url + "\n");
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before; }));
    // The second file is the control: a push naming one URL leaves the others alone.
    EXPECT_EQ(other.invalidations(), otherBefore);
    harness_fake_file_forget_emblems(file.object);
    EXPECT_EQ(updateInProgress(file), "korvana-synced");
    // One question from the first update and one after the push; the invalidation itself asks
    // nothing.
    EXPECT_EQ(extension.queriesFor(url), 2);

    // Every badge may have changed: every file is asked about again.
    before = file.invalidations();
    // An empty text names no URL and stands for all of them.
    extension.push(KV_GLUE_CHANGED, "");
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before && other.invalidations() > otherBefore; }));

    // The watched folder moved elsewhere: the file is outside now.
    before = file.invalidations();
    extension.push(KV_GLUE_WATCHED_CHANGED, "file:///elsewhere/\n");
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before; }));
    EXPECT_EQ(updateAtOnce(file), "");
    // Still two: the kept answer was dropped by the push for every badge, but a file outside the
    // watched folders is not asked about.
    EXPECT_EQ(extension.queriesFor(url), 2);
}

TEST_F(NautilusPlugin, ACancelledUpdateIsNeverCompletedButItsAnswerIsKept)
{
    StandInExtension extension(sync_ + "/\n", {{sync_ + "/a.txt", "synced"}, {sync_ + "/b.txt", "error"}});
    startReadyPlugin();
    FileHandle cancelled(sync_ + "/a.txt");
    // Stays alive until the end of the test, so a completion that came despite the cancel would be
    // counted in it.
    HarnessCompletion cancelledCompletion{};
    gpointer handle = nullptr;
    ASSERT_EQ(harness_update(provider_, cancelled.object, &cancelledCompletion, &handle), HARNESS_IN_PROGRESS);
    harness_cancel(provider_, handle);

    // The extension answers in order: once the later question is answered,
    // the cancelled one has been too.
    FileHandle later(sync_ + "/b.txt");
    EXPECT_EQ(updateInProgress(later), "korvana-error");
    EXPECT_EQ(cancelledCompletion.calls, 0U);
    EXPECT_EQ(cancelled.emblems(), "");
    // Answered at once although the cancelled update was the only one to ask, so its reply went
    // into the cache.
    EXPECT_EQ(updateAtOnce(cancelled), "korvana-synced");
}

TEST_F(NautilusPlugin, AMalformedPacketEndsOnlyTheConnectionItCameOn)
{
    const std::string url = sync_ + "/report.txt";
    StandInExtension extension(sync_ + "/\n", {{url, "synced"}});
    startReadyPlugin();
    FileHandle file(url);
    EXPECT_EQ(updateInProgress(file), "korvana-synced");

    // A packet shorter than a header, then one too long for any frame.
    for (const std::size_t size : {std::size_t{3}, std::size_t{KV_GLUE_FRAME_HEADER_SIZE + KV_GLUE_FRAME_MAX_DATA + 1}}) {
        SCOPED_TRACE(size);
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one packet of exactly
        // this size.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (runtime_ / "korvana" / extension.pluginPort()).string();
        // Strictly less, because the terminating zero is copied along with the path.
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // A packet is sent whole or not at all, so the send buffer must have room for the
        // oversized one.
        const int bufferSize = 256 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
        const std::vector<char> garbage(size, 'x');
        ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
        char byte = 0;
        // recv returns 0 once the plugin has closed its end and -1 while the connection is open
        // and silent. MSG_DONTWAIT keeps the call from blocking the main loop.
        EXPECT_TRUE(runUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
        ::close(fd);
    }

    // The plugin still answers from the extension and takes its pushes.
    const guint before = file.invalidations();
    extension.push(KV_GLUE_CHANGED, url + "\n");
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before; }));
    // The push made the plugin drop its kept answer, so the update below needs a full question and
    // reply over the extension's port.
    harness_fake_file_forget_emblems(file.object);
    EXPECT_EQ(updateInProgress(file), "korvana-synced");
}

TEST_F(NautilusPlugin, AFolderOfMoreFilesThanItAsksAtOnceGetsEveryEmblem)
{
    // More files than questions the plugin keeps open: those it cannot ask
    // about yet are answered without emblem now and asked about again later.
    constexpr int count = 1500;
    std::map<std::string, std::optional<std::string>> badges;
    std::vector<std::unique_ptr<FileHandle>> files;
    for (int i = 0; i < count; ++i) {
        const std::string url = sync_ + "/file" + std::to_string(i);
        badges[url] = "synced";
        // FileHandle can be neither copied nor moved, so the vector holds pointers.
        files.push_back(std::make_unique<FileHandle>(url));
    }
    StandInExtension extension(sync_ + "/\n", badges);
    startReadyPlugin();

    // Sized once and never grown, because the plugin's pending completions point at its elements.
    std::vector<HarnessCompletion> completions(count);
    std::vector<guint> invalidations(count, 0);
    const auto ask = [&](int i) {
        // The count is taken before the update, so an invalidation that arrives during or after it
        // is seen as new.
        invalidations[i] = files[i]->invalidations();
        harness_fake_file_forget_emblems(files[i]->object);
        completions[i] = HarnessCompletion{};
        gpointer handle = nullptr;
        // The result is ignored, since both an immediate and a later answer are expected here.
        harness_update(provider_, files[i]->object, &completions[i], &handle);
    };
    for (int i = 0; i < count; ++i) {
        ask(i);
    }
    // The file manager asks again about every file the plugin invalidates.
    const auto allShown = [&] {
        // The loop does not stop at the first file without an emblem: each pass must ask again
        // about every invalidated file, or the remaining ones would wait. A file asked again here
        // has lost its emblems and counts as shown only if it was answered at once.
        bool shown = true;
        for (int i = 0; i < count; ++i) {
            if (files[i]->invalidations() > invalidations[i]) {
                ask(i);
            }
            shown = shown && files[i]->emblems() == "korvana-synced";
        }
        return shown;
    };
    EXPECT_TRUE(runUntil(allShown));
    for (int i = 0; i < count; ++i) {
        // ask() resets the record, so this covers each file's last update: 0 if it was answered at
        // once, 1 if later.
        EXPECT_LE(completions[i].calls, 1U);
    }
}

} // namespace
