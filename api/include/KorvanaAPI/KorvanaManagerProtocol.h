#pragma once

#include <KorvanaAPI/KorvanaManagerApplicationProtocol.h>
#include <KorvanaAPI/KorvanaManagerBackgroundSessionProtocol.h>
#include <KorvanaAPI/KorvanaManagerBaseProtocol.h>
#include <KorvanaAPI/KorvanaManagerDirectoryProtocol.h>
#include <KorvanaAPI/KorvanaManagerFeaturesProtocol.h>
#include <KorvanaAPI/KorvanaManagerFileProtocol.h>
#include <KorvanaAPI/KorvanaManagerFilesystemProtocol.h>
#include <KorvanaAPI/KorvanaManagerMetadataProtocol.h>
#include <KorvanaAPI/KorvanaManagerShareProtocol.h>
#include <KorvanaAPI/KorvanaManagerUserProtocol.h>
#include <KorvanaAPI/KorvanaManagerZoneProtocol.h>

namespace korvana::api {

/// All eleven operation areas of the REST client in one: what the business
/// layer is handed (`KorvanaManager::shared()` in the application, a double
/// in its tests).
class KorvanaManagerProtocol : public KorvanaManagerApplicationProtocol,
                               public KorvanaManagerBackgroundSessionProtocol,
                               public KorvanaManagerBaseProtocol,
                               public KorvanaManagerDirectoryProtocol,
                               public KorvanaManagerFeaturesProtocol,
                               public KorvanaManagerFileProtocol,
                               public KorvanaManagerFilesystemProtocol,
                               public KorvanaManagerMetadataProtocol,
                               public KorvanaManagerShareProtocol,
                               public KorvanaManagerUserProtocol,
                               public KorvanaManagerZoneProtocol {
};

} // namespace korvana::api
