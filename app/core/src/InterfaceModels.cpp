/*
 * Builds the models the interface observes from the business layer's records. The values are taken
 * over when the model is made, so a later change of a record needs a new model.
 */
#include <KorvanaAppCore/InterfaceModels.h>

#include <KorvanaBusiness/Features.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaPlatform/Progress.h>

namespace korvana::app {

ObjCFeatures::ObjCFeatures(const business::Features& features)
{
    // A feature absent from the record leaves its property unset, which is different from a
    // feature that is present but disabled.
    if (features.backup) {
        backup.set(std::make_shared<const ObjCBackupFeature>(ObjCBackupFeature{features.backup->enabled}));
    }
    if (features.encryption) {
        encryption.set(std::make_shared<const ObjCEncryptionFeature>(ObjCEncryptionFeature{features.encryption->enabled}));
    }
    if (features.sharing) {
        const auto& enabled = features.sharing->enabled;
        // The values are matched by position, so their order must follow the members of
        // ObjCSharingFeature.
        sharing.set(std::make_shared<const ObjCSharingFeature>(ObjCSharingFeature{enabled.directory, enabled.file, enabled.viaMail}));
    }
}

std::shared_ptr<ObjCUser> ObjCUser::make(const business::User& user)
{
    std::string name = user.name();
    std::string accountId = user.accountId();
    std::optional<std::string> mailAddress = user.mailAddress();
    return std::make_shared<ObjCUser>(std::move(name), std::move(accountId), std::move(mailAddress), nullptr);
}

// Both progress objects are made up front, so neither pointer starts out null.
ObjCSyncQueueCount::ObjCSyncQueueCount()
    : download(std::make_shared<platform::Progress>())
    , upload(std::make_shared<platform::Progress>())
{
}

} // namespace korvana::app
