/*
 * Asks the server which features an account has and turns the answer into a Features value.
 * fetchFeatures makes up to three calls in sequence: the general feature query, then a backup
 * token, then the backup details, each started from the callback of the one before. The last two
 * are skipped when the answer doesn't report backup as true or the options don't ask for backup
 * settings. Fields are read leniently, so missing or mistyped ones take a default.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/Features.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {

// The returned pointer refers into the answer and is valid only as long as the answer is. A null
// result covers a null answer, a non-object and a missing key alike.
const nlohmann::json* entry(const nlohmann::json* answer, const char* key)
{
    if (answer == nullptr || !answer->is_object()) {
        return nullptr;
    }
    const auto found = answer->find(key);
    return found == answer->end() ? nullptr : &*found;
}

bool flag(const nlohmann::json* answer, const char* key)
{
    const auto* value = entry(answer, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Returns -1 for a missing or non-numeric value, which keeps it apart from a real 0.
double seconds(const nlohmann::json* answer, const char* key)
{
    const auto* value = entry(answer, key);
    return value != nullptr && value->is_number() ? value->get<double>() : -1.0;
}

void call(const KvFeatureManager::Completion& completion, BusinessResult<Features> result)
{
    if (completion) {
        completion(std::move(result));
    }
}

void fetchBackupFeatureInfo(const std::shared_ptr<APIFacade>& apiFacade, Features features,
                            KvFeatureManager::Completion completion)
{
    APIFacadeCommonParameter parameter{{{"fields", "private_folder"}},
                                       KorvanaDispatchQueue::businessProcessingQueue(),
                                       BusinessTokenScope::backup()};
    apiFacade->applicationInfo(std::move(parameter), [features, completion](BusinessResult<api::JSONObject> answer) mutable {
        // An error here is delivered in place of the features gathered so far; a failed backup
        // token, by contrast, still delivers them.
        if (!answer) {
            call(completion, std::unexpected(answer.error()));
            return;
        }
        BusinessLog::channel(BusinessLogChannel::backup).debug("Backups featuresInfo: " + answer->dump());
        // Without a text value the backup part stays as it was and the features are still
        // delivered.
        if (const auto* folder = entry(&*answer, "private_folder"); folder != nullptr && folder->is_string()) {
            features.backup = Features::Backup{true, folder->get<std::string>()};
        }
        call(completion, std::move(features));
    });
}

} // namespace

Features::Sharing Features::Sharing::fromAPI(const nlohmann::json* answer, AppType appType)
{
    Sharing sharing;
    // The third flag depends on the app type alone, not on the answer.
    sharing.enabled = {flag(answer, "sharelink_enabled"), flag(answer, "share_enabled"), appType == AppType::quessa};
    if (const auto* downloads = entry(answer, "sharelink_downloads");
        downloads != nullptr && downloads->is_number_integer()) {
        sharing.maxDownloads = downloads->get<std::int64_t>();
    }
    sharing.editable = {flag(answer, "sharelink_edit"), flag(answer, "share_edit")};
    sharing.passwordProtected = {flag(answer, "sharelink_password"), flag(answer, "share_password")};
    sharing.ttl = {seconds(answer, "share_ttl"), seconds(answer, "sharelink_ttl")};
    if (const auto* nag = entry(answer, "nag"); nag != nullptr && nag->is_string()) {
        // One capital P anywhere in the text is enough; the search is case-sensitive.
        sharing.isPremium = nag->get_ref<const std::string&>().find('P') != std::string::npos;
    }
    return sharing;
}

void KvFeatureManager::fetchFeatures(ConnectAPIOptions options, std::shared_ptr<APIFacade> apiFacade, AppType appType,
                                     Completion completion)
{
    // Captured by the callbacks, so the facade stays alive for the follow-up calls.
    auto facade = apiFacade;
    apiFacade->featuresInfo({{"fields", APIQuerys::features()}}, [facade, options, appType, completion](
                                                                      BusinessResult<api::JSONObject> answer) {
        if (!answer) {
            call(completion, std::unexpected(answer.error()));
            return;
        }
        Features features;
        features.sharing = Features::Sharing::fromAPI(&*answer, appType);
        features.encryption = Features::Encryption{flag(&*answer, "encryption")};
        if (!flag(&*answer, "backup") || !options.fetchBackupSettings) {
            call(completion, std::move(features));
            return;
        }
        facade->retrieveBackupToken([facade, features, completion](BusinessResult<bool> token) {
            if (!token) {
                // Without a backup token the account simply has no backup here.
                call(completion, features);
                return;
            }
            fetchBackupFeatureInfo(facade, features, completion);
        });
    });
}

} // namespace korvana::business
