#pragma once

// Reading the server's items in tests that run the engine against the
// service emulator.

#include "support/RemoteOpsWorld.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

namespace korvana::sync::testing {

/// The server's item with its hashes, or null when the server has none;
/// pumps the main loop until the answer is in.
inline SyncAPICommunicator::ItemWithHashPointer serverItem(SyncAPICommunicator& host,
                                                           const SyncAPIItemIdentifier& identifier)
{
    auto box = std::make_shared<std::pair<std::mutex, std::optional<SyncAPICommunicator::ItemWithHashPointer>>>();
    host.itemMetadata(identifier, [box](auto result) {
        std::lock_guard lock(box->first);
        box->second = result.value_or(nullptr);
    });
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(box->first);
        return box->second.has_value();
    }));
    std::lock_guard lock(box->first);
    return box->second.value_or(nullptr);
}

/// Stores the world's sync root linked to the server's home folder.
inline void linkRootToServerHome(RemoteOpsWorld& world, SyncAPICommunicator& host)
{
    auto home = serverItem(host, SyncAPIItemIdentifier::path(""));
    ASSERT_NE(home, nullptr);
    world.storeLinked(world.root, *home);
}

} // namespace korvana::sync::testing
