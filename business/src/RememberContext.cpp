#include <KorvanaBusiness/RememberContext.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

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

void forget(RememberContext context, settings::SettingsManagerProtocol& settingsManager)
{
    settingsManager.setRememberableItem(std::nullopt, rememberKey(context));
}

} // namespace korvana::business
