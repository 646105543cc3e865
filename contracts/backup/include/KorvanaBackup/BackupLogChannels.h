#pragma once

#include <KorvanaPlatform/LogChannel.h>

#include <memory>

namespace korvana::backup::Log::Channel {

/// The log channels of the backup contract. Each is created on first use
/// through `platform::Logger::channel` and can be replaced; all members may be
/// called from any thread.
///
/// | member | channel name | verbosity |
/// |---|---|---|
/// | `flow` | "Backup Flow" | 0 |
/// | `backupEngineSDK` | "BackupEngine" | 0 |
///
/// The backup bridge logs the engine's own messages through `backupEngineSDK`.
/// The application raises the verbosity at launch.
struct Backup {
    static std::shared_ptr<platform::LogChannel> flow();
    /// Replaces the channel `flow()` gives; null goes back to "Backup Flow".
    static void setFlow(std::shared_ptr<platform::LogChannel> channel);

    static std::shared_ptr<platform::LogChannel> backupEngineSDK();
    /// Replaces the channel `backupEngineSDK()` gives; null goes back to
    /// "BackupEngine".
    static void setBackupEngineSDK(std::shared_ptr<platform::LogChannel> channel);
};

} // namespace korvana::backup::Log::Channel
