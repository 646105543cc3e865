/*
 * Keeps one directory per context as a small JSON record in the settings and later turns that
 * record back into a directory. remember builds the record and stores it under the context's key;
 * provide reads it, rebuilds a placeholder directory and has the directory manager look it up. A
 * record that is absent and one that cannot be read are treated alike, as nothing remembered. The
 * record's encryption flag lets asDirectory choose between the plain and the encrypted lookup.
 */
#include <KorvanaBusiness/RememberContext.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/DirectoryHierarchy.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/ItemNameComponents.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include "MainDelivery.h"

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

/// The depth of a stored record: an object holding objects.
constexpr std::size_t rememberedRecordDepth = 2;

// Reads the string x out of {"key": {"value": "x"}}; a missing key, another type or a missing
// "value" gives nullopt.
std::optional<std::string> identifierValue(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) {
        return std::nullopt;
    }
    const auto value = found->find("value");
    if (value == found->end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

} // namespace

std::string_view rememberContextName(RememberContext context) noexcept
{
    switch (context) {
    case RememberContext::documentCapture:
        return "documentCapture";
    case RememberContext::automaticCameraUpload:
        return "automaticCameraUpload";
    case RememberContext::recentImportDirectory:
        return "recentImportDirectory";
    }
    return "unknown";
}

// These strings are where the records live in the settings: changing one leaves what was stored
// under the old key unread. The final return covers values outside the enumerators.
std::string_view rememberKey(RememberContext context) noexcept
{
    switch (context) {
    case RememberContext::documentCapture:
        return "rememberable.documentCapture";
    case RememberContext::automaticCameraUpload:
        return "rememberable.automaticCameraUpload";
    case RememberContext::recentImportDirectory:
        return "rememberable.recentImportDirectory";
    }
    return "rememberable.unknown";
}

std::string RememberableDirectoryData::json() const
{
    nlohmann::json object = {{"identifier", {{"value", identifier.value}}}, {"name", name}, {"isEncrypted", isEncrypted}};
    if (parentIdentifier) {
        object["parentIdentifier"] = {{"value", parentIdentifier->value}};
    }
    // With the replace handler, bytes in a name that are not valid UTF-8 become U+FFFD; the
    // default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<RememberableDirectoryData> RememberableDirectoryData::fromJSON(std::string_view text)
{
    // Checked before parsing, so an oversized record costs no parse.
    if (text.size() > maximumStoredSize) {
        return std::nullopt;
    }
    const auto parsed = platform::parseBoundedJSON(text, rememberedRecordDepth);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto identifier = identifierValue(*parsed, "identifier");
    const auto name = parsed->find("name");
    const auto encrypted = parsed->find("isEncrypted");
    if (!identifier || name == parsed->end() || !name->is_string() || encrypted == parsed->end() ||
        !encrypted->is_boolean()) {
        return std::nullopt;
    }
    RememberableDirectoryData data{ItemIdentifier{*identifier}, name->get<std::string>(), std::nullopt,
                                   encrypted->get<bool>()};
    // The parent is optional, but once the key is there it has to be well formed:
    // "parentIdentifier": null rejects the whole record rather than dropping the parent.
    if (parsed->contains("parentIdentifier")) {
        const auto parent = identifierValue(*parsed, "parentIdentifier");
        if (!parent) {
            return std::nullopt;
        }
        data.parentIdentifier = ItemIdentifier{*parent};
    }
    return data;
}

RememberableDirectoryData RememberableDirectoryData::of(const KorvanaDirectory& directory)
{
    const auto services = directory.services();
    // A directory that the crypto helper takes for a root is stored as not encrypted, so
    // asDirectory later fetches it by the plain route. Without services or a crypto helper, the
    // directory's own flag stands.
    const bool isTopLevel = services && services->cryptoHelper &&
                            services->cryptoHelper->isRootDirectory(directory.plainName().fullName);
    RememberableDirectoryData data;
    data.identifier = directory.identifier();
    data.isEncrypted = directory.isEncrypted() && !isTopLevel;
    // The decrypted name is preferred; without crypto information the plain name is stored.
    if (const auto info = directory.cryptoItemInfo()) {
        data.name = ItemNameComponents(info->decryptedName(), BasicItemType::directory).fullName;
    } else {
        data.name = directory.plainName().fullName;
    }
    if (const auto& parent = directory.parentDirectory()) {
        data.parentIdentifier = parent->identifier();
    }
    return data;
}

void remember(RememberContext context, const RememberableDirectoryData& data,
              settings::SettingsManagerProtocol& settingsManager)
{
    settingsManager.setRememberableItem(data.json(), rememberKey(context));
}

void remember(RememberContext context, const KorvanaDirectory& directory,
              settings::SettingsManagerProtocol& settingsManager)
{
    remember(context, RememberableDirectoryData::of(directory), settingsManager);
}

void forget(RememberContext context, settings::SettingsManagerProtocol& settingsManager)
{
    settingsManager.setRememberableItem(std::nullopt, rememberKey(context));
}

std::optional<RememberableDirectoryData> rememberedData(RememberContext context,
                                                        const settings::SettingsManagerProtocol& settingsManager)
{
    const auto stored = settingsManager.fetchRememberableItem(rememberKey(context));
    return stored ? RememberableDirectoryData::fromJSON(*stored) : std::nullopt;
}

// Tells only that a readable record is stored; whether the directory can still be fetched shows
// when provide is called.
bool isDirectorySet(RememberContext context, const settings::SettingsManagerProtocol& settingsManager)
{
    return rememberedData(context, settingsManager).has_value();
}

std::shared_ptr<common::Cancelable> provide(RememberContext context, const ComponentProvider& componentProvider,
                                            RememberedDirectoryCompletion completion)
{
    // Wrapped before the first branch, so the error below and asDirectory's outcome both go
    // through the same delivery.
    auto onMain = deliveredOnMain(std::move(completion));
    const auto data = rememberedData(context, *componentProvider.settingsManager());
    if (!data) {
        onMain(std::unexpected(
            BusinessError::dependency("nothing remembered for context " + std::string(rememberContextName(context)))));
        // Nothing was started, so there is nothing to cancel: callers have to expect null here.
        return nullptr;
    }
    return asDirectory(*data, componentProvider, std::move(onMain));
}

// Uses the completion as it was given, without moving it to the main thread; provide wraps it
// beforehand.
std::shared_ptr<common::Cancelable> asDirectory(const RememberableDirectoryData& data,
                                                const ComponentProvider& componentProvider,
                                                RememberedDirectoryCompletion completion)
{
    const auto context = componentProvider.itemContext();
    std::shared_ptr<KorvanaDirectory> parent;
    // Only the parent's identifier was stored, so a stub stands in for it; a record without one
    // gives a directory without a parent.
    if (data.parentIdentifier) {
        parent = KorvanaDirectory::stub(*data.parentIdentifier, context);
    }
    auto directory = KorvanaDirectory::make(data.identifier, parent, data.name, std::nullopt, 0,
                                            KorvanaMetaData::directoryDefault(), context);
    auto wrapper = std::make_shared<CancelableWrapper>();
    const auto& manager = componentProvider.directoryManager();
    if (data.isEncrypted) {
        KorvanaDirectoryManager::provideEncryptedDirectory({directory}, manager, wrapper, std::move(completion));
        return wrapper;
    }
    if (!manager) {
        // Runs on the calling thread, before the wrapper has been returned.
        completion(std::unexpected(missingService("directoryManager")));
        return wrapper;
    }
    manager->fetchRemoteDirectory(directory, wrapper, std::move(completion));
    return wrapper;
}

} // namespace korvana::business
