// The file manager's side of the plugin for the C++ tests: the plugin loaded
// once per process beside the test program, stand-in file objects, and the
// default GLib main context run until a condition holds.
#pragma once

#include "plugin-harness.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvana::nautilus::testing {

/// The plugin's info provider type, loaded from "libkorvana-nautilus.so"
/// beside the test program; 0 when it cannot load.
inline GType pluginProviderType()
{
    static const GType type = [] {
        const auto plugin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libkorvana-nautilus.so";
        char* error = nullptr;
        const GType loaded = harness_load_plugin(plugin.c_str(), &error);
        if (loaded == 0) {
            ADD_FAILURE() << error;
            g_free(error);
        }
        return loaded;
    }();
    return type;
}

/// Runs the default main context until the condition holds or the deadline
/// passes; wakes every few milliseconds to look at state the port threads set.
inline bool runUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(20))
{
    const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return 1; }, nullptr);
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, 1);
        held = condition();
    }
    g_source_remove(tick);
    return held;
}

/// A file object of the file manager.
struct FileHandle {
    explicit FileHandle(const std::string& uri, bool directory = false)
        : object(harness_fake_file_new(uri.c_str(), directory ? 1 : 0))
    {
    }
    ~FileHandle() { g_object_unref(object); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    std::string emblems() const
    {
        char* joined = harness_fake_file_emblems(object);
        std::string result = joined;
        g_free(joined);
        return result;
    }
    guint invalidations() const { return harness_fake_file_invalidations(object); }

    GObject* object;
};

/// The GLib spelling of a path's URL, as the file manager hands it.
inline std::string glibURL(const std::filesystem::path& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri != nullptr ? uri : "";
    g_free(uri);
    return result;
}

/// The emblems of `file` after one update by the plugin's `provider`
/// (answered at once or later).
inline std::string updateEmblems(GObject* provider, FileHandle& file)
{
    harness_fake_file_forget_emblems(file.object);
    HarnessCompletion completion{};
    gpointer handle = nullptr;
    const int result = harness_update(provider, file.object, &completion, &handle);
    if (result == HARNESS_IN_PROGRESS) {
        EXPECT_TRUE(runUntil([&] { return completion.calls > 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(completion.calls, 1U);
        EXPECT_EQ(completion.result, HARNESS_COMPLETE);
    } else {
        EXPECT_EQ(result, HARNESS_COMPLETE);
    }
    return file.emblems();
}

/// Updates `file` until its emblems are one of `emblems`: again after each
/// invalidation the extension's pushes cause. Whether they became so.
inline bool emblemBecomes(GObject* provider, FileHandle& file, const std::vector<std::string>& emblems)
{
    const auto wanted = [&](const std::string& shown) {
        return std::find(emblems.begin(), emblems.end(), shown) != emblems.end();
    };
    guint seen = file.invalidations();
    std::string last = updateEmblems(provider, file);
    const bool reached = wanted(last) || runUntil(
                                             [&] {
                                                 if (file.invalidations() == seen) {
                                                     return false;
                                                 }
                                                 seen = file.invalidations();
                                                 last = updateEmblems(provider, file);
                                                 return wanted(last);
                                             },
                                             std::chrono::seconds(120));
    EXPECT_TRUE(reached) << "the emblem stayed \"" << last << "\"";
    return reached;
}

/// Makes the plugin's provider and waits until it is connected and knows the
/// watched folder `syncFolder`; null (and a failure) when it does not.
inline GObject* connectedPlugin(const std::filesystem::path& syncFolder)
{
    if (pluginProviderType() == 0) {
        ADD_FAILURE() << "the plugin did not load";
        return nullptr;
    }
    auto* provider = static_cast<GObject*>(g_object_new(pluginProviderType(), nullptr));
    FileHandle probe(glibURL(syncFolder / "probe"));
    HarnessCompletion completion{};
    gpointer handle = nullptr;
    EXPECT_EQ(harness_update(provider, probe.object, &completion, &handle), HARNESS_COMPLETE);
    if (!runUntil([&] { return probe.invalidations() > 0; }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the plugin did not connect";
        g_object_unref(provider);
        return nullptr;
    }
    return provider;
}

} // namespace korvana::nautilus::testing
