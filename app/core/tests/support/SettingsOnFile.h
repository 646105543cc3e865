#pragma once

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSettings/KvSettingsUserDefaultsProtocol.h>

#include <filesystem>
#include <memory>

namespace korvana::app::testing {

/// A settings store over a suite file of its own (and an in-memory keychain).
inline std::shared_ptr<settings::KorvanaSettingsManager> settingsOnFile(const std::filesystem::path& file)
{
    return std::make_shared<settings::KorvanaSettingsManager>(
        settings::KvSettingsUserDefaultsProtocol::forUserDefaults(platform::UserDefaults::atPath(file)), "test",
        true, platform::Keychain::inMemory());
}

} // namespace korvana::app::testing
