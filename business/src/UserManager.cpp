/*
 * Keeps the signed-in user and carries out what a change of user means for settings, crypto keys
 * and transfer queues. A fetched server record is checked and built into a KorvanaUser, its root
 * directory is loaded, and the finished user goes to the completion; making it current is a
 * separate step through setCurrentUser. That step swaps the pointer and, when the account differs,
 * saves the old account's queues before those of the new one are loaded. One manager mutex guards
 * the pointers, another keeps whole changes in sequence.
 */
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoKey.h>

#include "ItemRecordReading.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <nlohmann/json.hpp>

#include <cassert>
#include <filesystem>

namespace korvana::business {

namespace {

platform::LogChannel& setupLog()
{
    return BusinessLog::channel(BusinessLogChannel::setup);
}

/// Strict standard Base64 (with padding, no white space); none otherwise.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& encoded)
{
    // Yields the six-bit value of a character, or -1. The padding sign counts as invalid too, so
    // it is accepted only in the positions that the padding count below leaves out.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // An empty string passes this test and decodes to an empty vector, not to a failure.
    if (encoded.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(encoded.size() / 4 * 3);
    for (std::size_t i = 0; i < encoded.size(); i += 4) {
        const bool last = i + 4 == encoded.size();
        // Padding is looked for in the last group alone: "TQ==" gives 2 and yields one byte,
        // "TWE=" gives 1 and yields two, "TWFu" gives 0 and yields three. In "TQ=A" the last
        // character is no padding sign, so the count is 0 and the "=" before it is rejected as a
        // digit.
        const int padding = last ? (encoded[i + 3] == '=' ? (encoded[i + 2] == '=' ? 2 : 1) : 0) : 0;
        int quad[4];
        for (int k = 0; k < 4 - padding; ++k) {
            quad[k] = value(encoded[i + static_cast<std::size_t>(k)]);
            if (quad[k] < 0) {
                return std::nullopt;
            }
        }
        for (int k = 4 - padding; k < 4; ++k) {
            quad[k] = 0;
        }
        // Four six-bit values make 24 bits: "TWFu" has the values 19, 22, 5 and 46, which pack to
        // 0x4D616E, the bytes of "Man". The casts below keep the low eight bits of each shifted
        // value.
        const std::uint32_t triple = (static_cast<std::uint32_t>(quad[0]) << 18) |
                                     (static_cast<std::uint32_t>(quad[1]) << 12) |
                                     (static_cast<std::uint32_t>(quad[2]) << 6) | static_cast<std::uint32_t>(quad[3]);
        bytes.push_back(static_cast<std::uint8_t>(triple >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(triple >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(triple));
    }
    return bytes;
}

/// The path components of a server path as the platform splits them: "/"
/// first for an absolute path, then the names; empty parts dropped.
std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    for (const auto& part : std::filesystem::path(path)) {
        // A trailing slash makes the iteration end with an empty part; dropping it gives "/a/b/"
        // the same components as "/a/b".
        if (!part.empty()) {
            components.push_back(part.string());
        }
    }
    return components;
}

/// A home path deeper than this is refused as the server's mistake (or worse).
constexpr std::size_t maximumHomeDepth = 256;

} // namespace

// Returns only after `work` has run, so callers may capture their locals by reference. Without a
// queue the work runs directly on the calling thread.
void waitOnQueue(const std::shared_ptr<platform::DispatchQueue>& queue, const std::function<void()>& work)
{
    if (!queue) {
        work();
        return;
    }
    // A sync onto the queue the caller already occupies would block forever. With asserts enabled
    // the program stops here; with NDEBUG the work runs directly, which still puts it on the right
    // queue.
    if (queue->isCurrent()) {
        setupLog().error("Waiting on the queue \"" + queue->label() + "\" from that queue itself");
        assert(!"waiting on a queue from that queue itself would never end");
        work();
        return;
    }
    queue->sync(work);
}

// For calls that take no work to run: it checks and logs but never waits. A null queue passes, and
// with asserts disabled a caller on the wrong queue carries on after the log line.
void assertNotOnQueue(const std::shared_ptr<platform::DispatchQueue>& queue)
{
    if (queue && queue->isCurrent()) {
        setupLog().error("Waiting on the queue \"" + queue->label() + "\" from that queue itself");
        assert(!"waiting on a queue from that queue itself would never end");
    }
}

// --- KorvanaUser ------------------------------------------------------------

KorvanaUser::KorvanaUser(Parts parts) : parts_(std::move(parts))
{
    // Made in the body because it reads members of `parts_`, which has to be filled first. No lock
    // is needed, as no other thread can know the object yet.
    cryptoKey_ = KorvanaCryptoKey::make(parts_.accountId, parts_.cryptoKeyPairType, parts_.settingsManager);
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread sets
// new features.
std::optional<Features> KorvanaUser::features() const
{
    std::lock_guard lock(mutex_);
    return features_;
}

void KorvanaUser::setFeatures(std::optional<Features> features)
{
    std::lock_guard lock(mutex_);
    features_ = std::move(features);
}

std::shared_ptr<CryptoKey> KorvanaUser::cryptoKey() const
{
    return internalCryptoKey();
}

// The shared pointer is copied under the lock, so a key that is replaced or cleared meanwhile
// stays alive for whoever still holds it.
std::shared_ptr<InternalCryptoKey> KorvanaUser::internalCryptoKey() const
{
    std::lock_guard lock(mutex_);
    return cryptoKey_;
}

void KorvanaUser::setCryptoKey(std::shared_ptr<InternalCryptoKey> key)
{
    std::lock_guard lock(mutex_);
    cryptoKey_ = std::move(key);
}

std::shared_ptr<KorvanaDirectory> KorvanaUser::rootDirectory() const
{
    std::lock_guard lock(mutex_);
    return rootDirectory_;
}

void KorvanaUser::setRootDirectory(std::shared_ptr<KorvanaDirectory> directory)
{
    std::lock_guard lock(mutex_);
    rootDirectory_ = std::move(directory);
}

std::string KorvanaUser::description() const
{
    return "KorvanaUser(account: " + parts_.accountId + ")";
}

// Both outcomes reach the completion through the main queue. Without a quota manager the returned
// handle is null, as there is nothing to cancel, yet the completion still receives an error.
CancelHandle KorvanaUser::quota(BusinessCompletion<Quota> completion)
{
    const auto main = platform::DispatchQueue::main();
    if (!parts_.quotaManager) {
        main->async([completion = std::move(completion)] {
            if (completion) completion(std::unexpected(missingService("quota manager")));
        });
        return nullptr;
    }
    return parts_.quotaManager->currentQuota([main, completion = std::move(completion)](BusinessResult<Quota> result) {
        main->async([completion, result = std::move(result)] {
            if (completion) completion(result);
        });
    });
}

bool KorvanaUser::importCryptoUserKey(const std::string& base64String, const std::string& password)
{
    auto& log = BusinessLog::channel(BusinessLogChannel::crypto);
    const auto data = decodeBase64(base64String);
    if (!data) {
        log.error("Unable to transform the key string into data with user: " + description());
        return false;
    }
    auto key = KorvanaCryptoKey::make(parts_.accountId, *data, password, parts_.cryptoKeyPairType,
                                      parts_.settingsManager);
    if (!key) {
        log.error("Error while importing the user key pair: " + cryptoFailure(key.error()).description());
        // After a refused key the user holds none, whereas text that fails to decode returns
        // earlier with the previous key still in place.
        setCryptoKey(nullptr);
        return false;
    }
    setCryptoKey(std::move(*key));
    return true;
}

common::Result<void, BusinessError> KorvanaUser::generateCryptoUserKey(const std::string& password)
{
    // The provider is held weakly, and this lock keeps it alive until the key has been generated.
    // Whether the provider is gone or generation fails, the previous key stays; only success
    // replaces it.
    const auto provider = parts_.componentProvider.lock();
    if (!provider) {
        // The directory is described by identifier and path only.
        const auto& home = parts_.homeDirectory;
        const std::string described = home ? "KorvanaDirectory(identifier: " + home->identifier().value +
                                                 ", path: " + home->path().value_or("") + ")"
                                           : std::string("(none)");
        return std::unexpected(BusinessError::dependency("unable to extract componentProvider from " + described));
    }
    auto key = KorvanaCryptoKey::generate(parts_.accountId, password, *provider);
    if (!key) {
        return std::unexpected(cryptoFailure(key.error()));
    }
    setCryptoKey(std::move(*key));
    return {};
}

void KorvanaUser::deleteCryptoUserKey()
{
    // `remove` works on a pointer copied out of the lock, so the mutex is free while it runs and a
    // call back into this user would not block on it.
    const auto key = internalCryptoKey();
    if (key) {
        key->remove();
    }
    setCryptoKey(nullptr);
}

void KorvanaUser::logout(LogoutReason reason, DoneCompletion completion)
{
    // The user has to be owned by a shared_ptr; otherwise this pointer is empty and the clean-up
    // below is skipped. The request does not keep the user alive: if the user goes away first, the
    // key and the settings stay as they are, but the completion is still called.
    std::weak_ptr<KorvanaUser> weakSelf = weak_from_this();
    const auto settings = parts_.settingsManager;
    parts_.apiFacade->logout(KorvanaDispatchQueue::businessProcessingQueue(),
                             [weakSelf, settings, reason, completion = std::move(completion)](BusinessResult<void> result) {
                                 const auto self = weakSelf.lock();
                                 // Other logout reasons keep both the key and the persisted
                                 // account id. When the same account signs in again, `remember`
                                 // then finds a matching id and leaves the key alone.
                                 if (self && reason == LogoutReason::userInitiated) {
                                     self->deleteCryptoUserKey();
                                 }
                                 if (self) {
                                     // Has to run before the persisted id is cleared below; in the
                                     // other order a user-initiated logout would record no
                                     // previous account.
                                     settings->setAccountIdFromPreviouslyAuthenticatedUser(settings->persistedAccountId());
                                 }
                                 if (self && reason == LogoutReason::userInitiated) {
                                     settings->setPersistedAccountId(std::nullopt);
                                 }
                                 // Queued after the clean-up, so the completion sees the key and
                                 // the settings in their final state.
                                 KorvanaDispatchQueue::businessProcessingQueue()->async(
                                     [completion, result = std::move(result)] {
                                         if (completion) completion(result);
                                     });
                             });
}

// --- KvUserManager ----------------------------------------------------------

KvUserManager::KvUserManager(Parts parts) : parts_(std::move(parts)) {}

// All three conditions must hold: a persisted account id is not enough without a facade that can
// authenticate and refresh, nor are those enough without the id.
bool KvUserManager::areUserCredentialsSet() const
{
    const auto persisted = parts_.settingsManager->persistedAccountId();
    return parts_.apiFacade->canAuthenticate() && parts_.apiFacade->canRefreshAuthentication() && persisted.has_value();
}

std::shared_ptr<User> KvUserManager::current() const
{
    return currentUser();
}

std::shared_ptr<InternalUser> KvUserManager::currentUser() const
{
    std::lock_guard lock(userMutex_);
    return currentUser_;
}

void KvUserManager::setUploadManager(std::shared_ptr<BusinessUploadManager> uploadManager)
{
    std::lock_guard lock(userMutex_);
    uploadManager_ = std::move(uploadManager);
}

// `assignmentMutex_` is held across the swap and handleChange, so two changes cannot mix their
// queue work. `userMutex_` is released in between because handleChange and currentUser take it
// again. Code reached synchronously from handleChange may therefore read the current user, which
// is already the new one, but must not call setCurrentUser or reset, as both take
// `assignmentMutex_`.
void KvUserManager::setCurrentUser(std::shared_ptr<InternalUser> user)
{
    std::lock_guard assignment(assignmentMutex_);
    std::shared_ptr<InternalUser> previous;
    {
        std::lock_guard lock(userMutex_);
        previous = std::exchange(currentUser_, user);
    }
    handleChange(previous, user);
}

void KvUserManager::reset(bool forLogout)
{
    // Comes first so that the old account's queues are saved while the settings still hold its id.
    // Without `forLogout` that id stays in the settings.
    setCurrentUser(nullptr);
    if (forLogout) {
        parts_.settingsManager->setAccountId(std::nullopt);
    }
}

ItemContext KvUserManager::itemContext() const
{
    ItemContext context;
    // Without a user the context is returned as constructed, and a user without a home directory
    // yields a context holding just the user. The home is read first because `user` is moved away
    // at the end.
    if (auto user = currentUser()) {
        if (const auto home = user->homeDirectory()) {
            context.homeDirectoryIdentifier = home->identifier();
            context.homeDirectoryPath = home->path();
        }
        context.currentUser = std::move(user);
    }
    return context;
}

void KvUserManager::handleChange(const std::shared_ptr<InternalUser>& previous,
                                 const std::shared_ptr<InternalUser>& next)
{
    const std::optional<std::string> previousAccount =
        previous ? std::optional<std::string>(previous->accountId()) : std::nullopt;
    const std::optional<std::string> nextAccount = next ? std::optional<std::string>(next->accountId()) : std::nullopt;
    // Compares accounts, not pointers: replacing a user object by another of the same account, or
    // null by null, leaves the queues alone and skips `remember`. The new pointer has already been
    // installed by setCurrentUser at that point.
    if (previousAccount == nextAccount) {
        return;
    }
    std::shared_ptr<BusinessUploadManager> uploadManager;
    {
        std::lock_guard lock(userMutex_);
        // Copied out so that the lock is not held during the file work below. An upload manager
        // set from now on takes no part in this change.
        uploadManager = uploadManager_;
    }
    const auto& downloadManager = parts_.downloadManager;
    const auto& offlineManager = parts_.offlineManager;
    // Every persistence and load failure below is ignored: a queue that
    // cannot be kept is started afresh.
    if (previous) {
        if (uploadManager && uploadManager->configuration().isPersistable) {
            if (auto folder = parts_.fileManager->fileUploadDirectoryURL(*previous)) {
                (void)uploadManager->persistQueue(*folder / "upload.queue");
            }
        }
        if (downloadManager) {
            // The save runs on the download manager's own dispatch queue, and waiting for it
            // ensures that it has ended before another account's queue is loaded.
            waitOnQueue(downloadManager->queueDispatchQueue(), [&] { (void)downloadManager->persistQueue(); });
        }
        if (offlineManager) {
            waitOnQueue(offlineManager->batchesDispatchQueue(), [&] { (void)offlineManager->persistBatches(); });
        }
        parts_.apiFacade->cancelBackgroundSessionTasks();
    }
    // Stands outside the branch for a previous user, so uploads queued while nobody was signed in
    // are dropped as well and do not pass to the next account.
    if (uploadManager) {
        uploadManager->removeAllFromQueue();
    }
    if (offlineManager) {
        assertNotOnQueue(offlineManager->batchesDispatchQueue());
        offlineManager->emptyBatches();
    }
    if (next) {
        // The account id is set and `remember` has dealt with the key before any queue of the new
        // account is loaded, so restored work starts from matching settings.
        parts_.settingsManager->setAccountId(next->accountId());
        remember(next);
        // The file name has to match the one used for saving above; accounts are told apart by the
        // folder, not by the name.
        if (auto folder = parts_.fileManager->fileUploadDirectoryURL(*next); folder && uploadManager) {
            (void)uploadManager->loadQueue(*folder / "upload.queue");
        }
        if (auto file = parts_.fileManager->fileDownloadQueueURL(*next); file && downloadManager) {
            (void)downloadManager->loadQueue(*file);
        }
        if (auto file = parts_.fileManager->offlineManagerBatchesURL(*next); file && offlineManager) {
            (void)offlineManager->loadBatches(*file);
        }
    } else {
        // With nobody signed in the managers are still called, with an empty optional in place of
        // an account's file.
        if (downloadManager) {
            (void)downloadManager->loadQueue(std::nullopt);
        }
        if (offlineManager) {
            (void)offlineManager->loadBatches(std::nullopt);
        }
    }
}

void KvUserManager::remember(const std::shared_ptr<InternalUser>& user)
{
    // The comparison has to happen before the id is overwritten, or it would match every time.
    // With "A" persisted, a user of "A" keeps its key and a user of "B" has its key deleted; after
    // a user-initiated logout nothing is persisted, so even "A" starts without one.
    const auto persisted = parts_.settingsManager->persistedAccountId();
    if (!persisted || *persisted != user->accountId()) {
        // Another account's (or a forgotten account's) key never carries over.
        user->deleteCryptoUserKey();
    }
    parts_.settingsManager->setPersistedAccountId(user->accountId());
}

std::shared_ptr<KorvanaDirectory> KvUserManager::makeHomeDirectory(const std::string& homeDirectoryId,
                                                                   const std::string& homeDirectoryPath,
                                                                   const ItemContext& context)
{
    std::shared_ptr<KorvanaDirectory> parent;
    // An empty home path or the root itself gets no parent.
    if (!homeDirectoryPath.empty() && homeDirectoryPath != "/") {
        std::string current;
        for (const auto& component : pathComponents(homeDirectoryPath)) {
            // Joining through std::filesystem adds a separator only where one is needed: "" and
            // "/" give "/", then "/" and "a" give "/a" rather than "//a".
            const std::string path = (std::filesystem::path(current) / component).string();
            parent = KorvanaDirectory::make(ItemIdentifier{""}, parent, "", path, 0, KorvanaMetaData::directoryDefault(),
                                            context);
            current = parent->path().value_or(path);
        }
    }
    return KorvanaDirectory::make(ItemIdentifier{homeDirectoryId}, parent, "", homeDirectoryPath, 0,
                                  KorvanaMetaData::directoryDefault(), context);
}

common::Result<std::shared_ptr<KorvanaUser>, BusinessError> KvUserManager::makeUser(const api::JSONObject& myUserInfos,
                                                                                    ComponentProvider& componentProvider)
{
    const bool isObject = myUserInfos.is_object();
    const bool idmPreferred = isObject && record::flag(myUserInfos, "idm_preferred").value_or(false);
    // The flag matters for the name only with the quessa app type; other app types read "alias"
    // whatever it says. The chosen key is also the one reported when the name is missing.
    const char* nameKey = parts_.appType != AppType::quessa ? "alias" : (idmPreferred ? "idm_descr" : "descr");
    std::optional<std::string> homeId;
    std::optional<std::string> home;
    std::optional<std::string> name;
    std::optional<std::string> account;
    if (isObject) {
        homeId = record::text(myUserInfos, "home_id");
        home = record::text(myUserInfos, "home");
        name = record::text(myUserInfos, nameKey);
        account = record::text(myUserInfos, "account");
    }
    // The leading "/" counts as a component, so an absolute path with 255 names is the deepest one
    // accepted. The check comes before makeHomeDirectory, which makes a directory object for each
    // component.
    const bool tooDeep = home && pathComponents(*home).size() > maximumHomeDepth;
    if (!isObject || myUserInfos.empty() || !homeId || !home || !name || !account || tooDeep) {
        // The record names and addresses a person: only the account and the
        // keys that are missing are described.
        std::string missing;
        // A home that is too deep is listed under "home" just like a missing one, so the message
        // does not tell the two apart.
        const std::pair<const char*, bool> required[] = {
            {"home_id", homeId.has_value()}, {"home", home.has_value() && !tooDeep}, {nameKey, name.has_value()},
            {"account", account.has_value()}};
        for (const auto& [key, present] : required) {
            if (!present) {
                missing += (missing.empty() ? "" : ", ") + std::string(key);
            }
        }
        const std::string message = "can not unwrap user data: account " + account.value_or("(none)") +
                                    ", missing or invalid: " + (missing.empty() ? "(empty record)" : missing);
        setupLog().error(message);
        return std::unexpected(BusinessError::unsupported(message));
    }
    // Written only after the record has passed the checks, so a refused record leaves the account
    // id in the settings unchanged.
    parts_.settingsManager->setAccountId(*account);

    KorvanaUser::Parts user;
    user.name = *name;
    user.accountId = *account;
    user.mailAddress = record::text(myUserInfos, idmPreferred ? "idm_email" : "email");
    ItemContext context;
    context.homeDirectoryIdentifier = ItemIdentifier{*homeId};
    context.homeDirectoryPath = *home;
    context.services = componentProvider.itemServices();
    user.homeDirectory = makeHomeDirectory(*homeId, *home, context);
    const auto isAdmin = record::flag(myUserInfos, "is_admin");
    const auto isOwner = record::flag(myUserInfos, "is_owner");
    // Both flags have to be present, otherwise the roles keep their default. With is_admin true
    // and is_owner false, just the admin bit is set.
    if (isAdmin && isOwner) {
        user.roles.rawValue = (*isAdmin ? UserRoles::adminBit : 0) | (*isOwner ? UserRoles::ownerBit : 0);
    }
    user.cryptoKeyPairType = componentProvider.cryptoHelper()->keyPairType();
    user.settingsManager = parts_.settingsManager;
    // A weak reference, so a user does not keep the provider alive; generateCryptoUserKey locks it
    // when it needs it.
    user.componentProvider = componentProvider.weak_from_this();
    user.apiFacade = parts_.apiFacade;
    user.quotaManager = parts_.quotaManager;
    user.fileProviderManager = parts_.fileProviderManager;
    auto made = std::make_shared<KorvanaUser>(std::move(user));

    // Runs on the key that the user's constructor has just made, if there is one. A failed
    // migration is logged and does not stop the sign-in.
    if (parts_.shouldPerformCryptoKeyMigration) {
        if (const auto key = made->internalCryptoKey()) {
            if (auto migrated = key->migrateToPlainKeyIfNeeded(); !migrated) {
                setupLog().error("Failed to migrate to plain crypto key with " + migrated.error().description());
            }
        }
    }
    return made;
}

// `completion` has to be callable, as it is invoked without a check. A failure at any stage ends
// the chain with its error, and the user is handed over only once its root directory has been
// fetched. The provider is captured strongly because the answer handler still needs it to build
// the user, while the manager itself is held weakly.
void KvUserManager::fetchUser(std::shared_ptr<ComponentProvider> componentProvider,
                              BusinessCompletion<std::shared_ptr<InternalUser>> completion)
{
    std::weak_ptr<KvUserManager> weakSelf = weak_from_this();
    parts_.apiFacade->fetchMyUserInformation(
        api::JSONObject{{"fields", APIQuerys::userInfo()}}, KorvanaDispatchQueue::businessProcessingQueue(),
        [weakSelf, componentProvider, completion](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                // Already a business error: under the user's own token it passes unchanged.
                completion(std::unexpected(answer.error()));
                return;
            }
            const auto self = weakSelf.lock();
            if (!self) {
                completion(std::unexpected(BusinessError::unfulfilledRequirement("can not unwrap weak self")));
                return;
            }
            auto user = self->makeUser(*answer, *componentProvider);
            if (!user) {
                completion(std::unexpected(user.error()));
                return;
            }
            const auto& directoryManager = componentProvider->directoryManager();
            if (!directoryManager) {
                completion(std::unexpected(missingService("directory manager")));
                return;
            }
            // Built from the finished user's home directory, so the root is requested with the
            // same home identifier and path that the user carries.
            ItemContext context;
            context.homeDirectoryIdentifier = (*user)->homeDirectory()->identifier();
            context.homeDirectoryPath = (*user)->homeDirectory()->path();
            context.services = componentProvider->itemServices();
            const std::shared_ptr<KorvanaUser> made = *user;
            directoryManager->fetchRemoteDirectory(
                KorvanaDirectory::root(context), std::make_shared<CancelableWrapper>(),
                [made, completion](BusinessResult<std::shared_ptr<KorvanaDirectory>> root) {
                    if (!root) {
                        completion(std::unexpected(root.error()));
                        return;
                    }
                    // Stored before the completion runs, so whoever receives the user finds its
                    // root directory already set.
                    made->setRootDirectory(*root);
                    completion(std::shared_ptr<InternalUser>(made));
                });
        });
}

} // namespace korvana::business
