/*
 * Keeps share passwords in the settings store under the share's identifier, so roots whose share
 * information carries the same identifier use one entry. The check for asking goes through the
 * same lookup as reading.
 */
#include "SharePasswords.h"

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

std::optional<std::string> storedSharePassword(const InternalBasicItem& root)
{
    const auto share = root.shareInfo();
    const auto services = root.services();
    if (!share || !services || !services->settingsManager) {
        return std::nullopt;
    }
    return services->settingsManager->fetchExternalSharePassword(share->identifier);
}

void storeSharePassword(const InternalBasicItem& root, std::optional<std::string> password)
{
    const auto share = root.shareInfo();
    const auto services = root.services();
    if (!share || !services || !services->settingsManager) {
        return;
    }
    services->settingsManager->setExternalSharePassword(std::move(password), share->identifier);
}

bool needsToAskSharePassword(const InternalBasicItem& root)
{
    const auto share = root.shareInfo();
    // Without a settings store the lookup finds nothing, so a protected share still needs asking
    // even after a store call.
    return share && share->hasPassword && !storedSharePassword(root);
}

bool isValidShare(const std::optional<ShareInfo>& share)
{
    // The password plays no part here: a protected share with none stored can still be valid.
    return share && share->status == ShareStatus::valid;
}

BusinessError passwordNeededError()
{
    return BusinessError::plain(BusinessError::Kind::passwordNeeded);
}

} // namespace korvana::business
