#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/Features.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/SmallTypes.h>
#include <KorvanaBusiness/crypto/CryptoKey.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::crypto {
class KeyPairType;
}

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class ComponentProvider;
class KorvanaFileManager;

/// The signed-in user.
class User {
public:
    virtual ~User() = default;

    virtual std::optional<Features> features() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& accountId() const = 0;
    virtual const std::optional<std::string>& mailAddress() const = 0;
    virtual UserRoles roles() const = 0;
    virtual std::shared_ptr<CryptoKey> cryptoKey() const = 0;
    virtual std::shared_ptr<KorvanaDirectory> homeDirectory() const = 0;
    /// The storage root as listed from the server; none until listed.
    virtual std::shared_ptr<KorvanaDirectory> rootDirectory() const = 0;
    /// The account's quota, delivered on the main queue.
    virtual CancelHandle quota(BusinessCompletion<Quota> completion) = 0;
    /// Imports a password-protected key given as Base64 and stores it; false
    /// when the text is not Base64 or the key cannot be imported (the user
    /// then has no key).
    virtual bool importCryptoUserKey(const std::string& base64String, const std::string& password) = 0;
    /// Makes, stores and keeps a new key protected by `password`.
    virtual common::Result<void, BusinessError> generateCryptoUserKey(const std::string& password) = 0;
    /// Removes the stored key; the user has no key afterwards.
    virtual void deleteCryptoUserKey() = 0;
};

/// A user whose features the layer sets.
class InternalUser : public User {
public:
    virtual void setFeatures(std::optional<Features> features) = 0;
};

/// Who is signed in.
class UserManager {
public:
    virtual ~UserManager() = default;
    /// Both tokens usable and an account persisted.
    virtual bool areUserCredentialsSet() const = 0;
    virtual std::shared_ptr<User> current() const = 0;
};

/// The signed-in user of the account the server described. The fields that
/// change during its life (root directory, features, key) are guarded, so
/// any queue may read them while another writes.
class KorvanaUser final : public InternalUser, public std::enable_shared_from_this<KorvanaUser> {
public:
    struct Parts {
        std::string name;
        std::string accountId;
        UserRoles roles;
        std::optional<std::string> mailAddress;
        std::shared_ptr<KorvanaDirectory> homeDirectory;
        /// The crypto implementation's key-pair type (none without one).
        std::shared_ptr<const crypto::KeyPairType> cryptoKeyPairType;
        std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
        /// What made the user: a new key is made with its crypto helper.
        std::weak_ptr<const ComponentProvider> componentProvider;
        std::shared_ptr<APIFacade> apiFacade;
        std::shared_ptr<QuotaManager> quotaManager;
        FileProviderManager fileProviderManager;
    };

    /// The key is the account's stored key, when one is stored.
    explicit KorvanaUser(Parts parts);

    std::optional<Features> features() const override;
    void setFeatures(std::optional<Features> features) override;
    const std::string& name() const override { return parts_.name; }
    const std::string& accountId() const override { return parts_.accountId; }
    const std::optional<std::string>& mailAddress() const override { return parts_.mailAddress; }
    UserRoles roles() const override { return parts_.roles; }
    std::shared_ptr<CryptoKey> cryptoKey() const override;
    /// The key as the encryption glue reaches it.
    std::shared_ptr<InternalCryptoKey> internalCryptoKey() const;
    void setCryptoKey(std::shared_ptr<InternalCryptoKey> key);
    std::shared_ptr<KorvanaDirectory> homeDirectory() const override { return parts_.homeDirectory; }
    std::shared_ptr<KorvanaDirectory> rootDirectory() const override;
    void setRootDirectory(std::shared_ptr<KorvanaDirectory> directory);
    const FileProviderManager& fileProviderManager() const noexcept { return parts_.fileProviderManager; }

    CancelHandle quota(BusinessCompletion<Quota> completion) override;
    bool importCryptoUserKey(const std::string& base64String, const std::string& password) override;
    common::Result<void, BusinessError> generateCryptoUserKey(const std::string& password) override;
    void deleteCryptoUserKey() override;

    /// The user's part of the logout: the server logout, then (whatever it
    /// answered) for `userInitiated` the key is deleted, the persisted account
    /// is copied to `accountIdFromPreviouslyAuthenticatedUser` (both reasons),
    /// and for `userInitiated` the persisted account is cleared. The result
    /// is delivered on "BusinessProcessing".
    void logout(LogoutReason reason, DoneCompletion completion);

    /// "KorvanaUser(account: <id>)": users are described by their account
    /// only, never by name, address or key.
    std::string description() const;

private:
    const Parts parts_;
    mutable std::mutex mutex_;
    std::shared_ptr<KorvanaDirectory> rootDirectory_;
    std::optional<Features> features_;
    std::shared_ptr<InternalCryptoKey> cryptoKey_;
};

/// Keeps the signed-in user, fetches the account's record, and moves the
/// per-account queues when the signed-in account changes.
///
/// `currentUser` may be read from any queue; assignments are serialised and
/// each one's change handling (which waits on the download queue and the
/// offline batches' queue) finishes before the next assignment starts. An
/// assignment must therefore never come from those two queues.
class KvUserManager final : public UserManager, public std::enable_shared_from_this<KvUserManager> {
public:
    struct Parts {
        std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
        std::shared_ptr<APIFacade> apiFacade;
        std::shared_ptr<KorvanaFileManager> fileManager;
        std::shared_ptr<DownloadManager> downloadManager;
        std::shared_ptr<QuotaManager> quotaManager;
        FileProviderManager fileProviderManager;
        std::shared_ptr<OfflineManager> offlineManager;
        AppType appType = AppType::korvana;
        bool shouldPerformCryptoKeyMigration = false;
    };

    explicit KvUserManager(Parts parts);

    bool areUserCredentialsSet() const override;
    std::shared_ptr<User> current() const override;

    std::shared_ptr<InternalUser> currentUser() const;
    /// Sets the user and runs the change handling (also for the same value).
    void setCurrentUser(std::shared_ptr<InternalUser> user);
    void setUploadManager(std::shared_ptr<BusinessUploadManager> uploadManager);

    /// Asks the server for the signed-in user's record and builds the user
    /// with its home and (fetched) root directory. Does not set
    /// `currentUser`. Answers once, on "BusinessProcessing" (or the directory
    /// manager's queue).
    void fetchUser(std::shared_ptr<ComponentProvider> componentProvider,
                   BusinessCompletion<std::shared_ptr<InternalUser>> completion);

    /// Drops the current user (with the change handling); for a logout also
    /// the settings' `accountId`.
    void reset(bool forLogout);

    /// What the signed-in account contributes to items made now.
    ItemContext itemContext() const;

    /// Builds the user from the server's record (the part of `fetchUser`
    /// after the answer): the required keys, name and address chosen by app
    /// type and "idm_preferred", roles only when both flags are present.
    common::Result<std::shared_ptr<KorvanaUser>, BusinessError> makeUser(const api::JSONObject& myUserInfos,
                                                                         ComponentProvider& componentProvider);

    /// The home directory at `homeDirectoryPath`, with one parent per path
    /// component ("/" and "" have none).
    static std::shared_ptr<KorvanaDirectory> makeHomeDirectory(const std::string& homeDirectoryId,
                                                               const std::string& homeDirectoryPath,
                                                               const ItemContext& context);

private:
    void handleChange(const std::shared_ptr<InternalUser>& previous, const std::shared_ptr<InternalUser>& next);
    void remember(const std::shared_ptr<InternalUser>& user);

    const Parts parts_;
    mutable std::mutex userMutex_;
    std::shared_ptr<InternalUser> currentUser_;
    std::shared_ptr<BusinessUploadManager> uploadManager_;
    /// Serialises assignments with their change handling.
    std::mutex assignmentMutex_;
};

/// Runs `work` synchronously on `queue` and waits for it. Waiting on a queue
/// from that queue itself would never end: that is a programming error,
/// caught by an assertion (and, in a build without assertions, logged and
/// run in place, which on a serial queue is the same exclusive access).
void waitOnQueue(const std::shared_ptr<platform::DispatchQueue>& queue, const std::function<void()>& work);

/// Checks, before a call that waits on `queue` by itself, that the caller does
/// not run on it (an assertion; logged in a build without assertions).
void assertNotOnQueue(const std::shared_ptr<platform::DispatchQueue>& queue);

} // namespace korvana::business
