#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/Identifier.h>

#include <KorvanaCommon/Cancelable.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class ComponentProvider;
class KorvanaDirectory;

/// The features that keep one target directory across launches.
enum class RememberContext { documentCapture, automaticCameraUpload, recentImportDirectory };

inline constexpr std::array<RememberContext, 3> allRememberContexts = {
    RememberContext::documentCapture, RememberContext::automaticCameraUpload, RememberContext::recentImportDirectory};

/// The case name ("documentCapture", ...).
std::string_view rememberContextName(RememberContext context) noexcept;
/// "rememberable." followed by the case name.
std::string_view rememberKey(RememberContext context) noexcept;

/// What is stored of a remembered directory.
struct RememberableDirectoryData {
    ItemIdentifier identifier;
    /// The plain full name (decrypted for an encrypted directory).
    std::string name;
    std::optional<ItemIdentifier> parentIdentifier;
    /// The directory lies inside an encrypted area and is resolved through
    /// its parents.
    bool isEncrypted = false;

    /// {"identifier": {"value": ...}, "name": ..., "parentIdentifier":
    /// {"value": ...} (only with a parent), "isEncrypted": ...}.
    std::string json() const;
    /// None for text that is not such an object (a missing "parentIdentifier"
    /// is fine), longer than `maximumStoredSize` or nested too deep.
    static std::optional<RememberableDirectoryData> fromJSON(std::string_view text);
    /// The record of `directory`: its decrypted name when it has crypto
    /// information; the account's encrypted top-level directory counts as
    /// not encrypted (it is fetched like a plain one).
    static RememberableDirectoryData of(const KorvanaDirectory& directory);

    static constexpr std::size_t maximumStoredSize = 64 * 1024;

    friend bool operator==(const RememberableDirectoryData&, const RememberableDirectoryData&) = default;
};

/// Stores `data` for the context, replacing what it remembered.
void remember(RememberContext context, const RememberableDirectoryData& data,
              settings::SettingsManagerProtocol& settingsManager);
/// Stores `directory` for the context.
void remember(RememberContext context, const KorvanaDirectory& directory,
              settings::SettingsManagerProtocol& settingsManager);
/// Forgets the directory the context remembered.
void forget(RememberContext context, settings::SettingsManagerProtocol& settingsManager);
/// The stored record, none when nothing (readable) is stored.
std::optional<RememberableDirectoryData> rememberedData(RememberContext context,
                                                        const settings::SettingsManagerProtocol& settingsManager);
bool isDirectorySet(RememberContext context, const settings::SettingsManagerProtocol& settingsManager);

using RememberedDirectoryCompletion = std::function<void(BusinessResult<std::shared_ptr<KorvanaDirectory>>)>;

/// The remembered directory as the server describes it now, on the main
/// queue: a plain one fetched by identifier, an encrypted one resolved
/// through its parents. Nothing remembered: `dependency` with "nothing
/// remembered for context " and the case name, and no handle.
std::shared_ptr<common::Cancelable> provide(RememberContext context, const ComponentProvider& componentProvider,
                                            RememberedDirectoryCompletion completion);
/// The same for a record; completes on "BusinessProcessing" after a request.
std::shared_ptr<common::Cancelable> asDirectory(const RememberableDirectoryData& data,
                                                const ComponentProvider& componentProvider,
                                                RememberedDirectoryCompletion completion);

} // namespace korvana::business
