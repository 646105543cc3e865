// The file manager's side of the plugin for the C++ tests: the plugin loaded
// once per process beside the test program, stand-in file objects, and the
// default GLib main context run until a condition holds.
#pragma once

#include "plugin-harness.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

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

} // namespace korvana::nautilus::testing
