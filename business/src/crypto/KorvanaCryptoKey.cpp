/*
 * Keeps a user's key pair in the settings store as up to three entries: the password-protected
 * key, its password and a plain export. An object is made from what is already stored, from
 * imported bytes, or from a new pair that is exported and then imported the same way. Loading
 * prefers the plain entry over the protected one, and its outcome is cached under a mutex. Each
 * access to the pair then checks that the store still holds a key, clearing the store's cached
 * values first so that outside changes are seen.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/ComponentProvider.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoKey.h>

#include <KorvanaCrypto/KeyPair.h>
#include <KorvanaCrypto/QRCode.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <openssl/evp.h>

namespace korvana::business {

namespace {

platform::LogChannel& cryptoLog()
{
    return BusinessLog::channel(BusinessLogChannel::crypto);
}

/// Standard Base64 with padding and without line breaks.
std::string base64(std::span<const std::uint8_t> data)
{
    // Base64 turns every started group of three bytes into four characters: 5 bytes give 4 * ((5 +
    // 2) / 3) = 8. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own
    // terminator.
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    if (!data.empty()) {
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                            static_cast<int>(data.size()));
        text.resize(static_cast<std::size_t>(written));
    }
    return text;
}

/// The side of the QR-code image of the key, in pixels.
constexpr double qrCodeSide = 1024;

/// Without a crypto implementation there is no key-pair type: nothing opens
/// or makes a key pair.
crypto::CryptoError missingKeyPairType()
{
    return crypto::CryptoError::unwrapping();
}

} // namespace

// Null for a null key, for a key of another class and for one whose pair is not available. Asking
// can read the settings store.
std::shared_ptr<const crypto::KeyPair> keyPairOf(const std::shared_ptr<CryptoKey>& key)
{
    const auto internal = std::dynamic_pointer_cast<InternalCryptoKey>(key);
    return internal ? internal->keyPair() : nullptr;
}

KorvanaCryptoKey::KorvanaCryptoKey(PrivateTag, std::string accountId,
                                   std::shared_ptr<const crypto::KeyPairType> keyPairType,
                                   std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    : accountId_(std::move(accountId))
    , keyPairType_(std::move(keyPairType))
    , settingsManager_(std::move(settingsManager))
{
}

std::shared_ptr<KorvanaCryptoKey> KorvanaCryptoKey::make(std::string accountId,
                                                         std::shared_ptr<const crypto::KeyPairType> keyPairType,
                                                         std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
{
    if (!settingsManager) {
        return nullptr;
    }
    auto key = std::make_shared<KorvanaCryptoKey>(PrivateTag{}, std::move(accountId), std::move(keyPairType),
                                                  std::move(settingsManager));
    // Tests only that an entry exists, not that it can be opened. The object returned may
    // therefore still give a null keyPair(), for instance when no key-pair type was passed.
    return key->isAnyFormStored() ? key : nullptr;
}

KorvanaCryptoKey::KeyResult KorvanaCryptoKey::make(std::string accountId, std::span<const std::uint8_t> data,
                                                   const std::string& password,
                                                   std::shared_ptr<const crypto::KeyPairType> keyPairType,
                                                   std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
{
    if (!keyPairType || !settingsManager) {
        return std::unexpected(missingKeyPairType());
    }
    // Importing first proves that the data and the password belong together; nothing is written to
    // the store if they do not.
    auto imported = keyPairType->importPrivate(data, password);
    if (!imported) {
        return std::unexpected(imported.error());
    }
    auto key = std::make_shared<KorvanaCryptoKey>(PrivateTag{}, std::move(accountId), std::move(keyPairType),
                                                  std::move(settingsManager));
    const std::shared_ptr<const crypto::KeyPair> keyPair = std::move(*imported);
    // No lock is needed, as no other thread can have this object yet. With the pair set, the first
    // keyPair() does not load it again.
    key->keyPair_ = keyPair;
    auto& settings = *key->settingsManager_;
    // The bytes are stored as they came in, along with the password that just opened them. load()
    // needs these two to match.
    settings.setUserKey(std::vector<std::uint8_t>(data.begin(), data.end()));
    settings.setUserKeyPassword(password);
    auto plain = keyPair->exportPlainPrivate();
    if (!plain) {
        return std::unexpected(plain.error());
    }
    settings.setUserPlainKey(std::move(*plain));
    cryptoLog().info("User Key pair successfully imported");
    return key;
}

KorvanaCryptoKey::KeyResult KorvanaCryptoKey::generate(std::string accountId, const std::string& password,
                                                       const ComponentProvider& componentProvider)
{
    const auto& helper = componentProvider.cryptoHelper();
    // A provider without a crypto helper gives a null type, which the overload below turns into an
    // error.
    return generate(std::move(accountId), password, helper ? helper->keyPairType() : nullptr,
                    componentProvider.settingsManager());
}

KorvanaCryptoKey::KeyResult KorvanaCryptoKey::generate(std::string accountId, const std::string& password,
                                                       std::shared_ptr<const crypto::KeyPairType> keyPairType,
                                                       std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
{
    if (!keyPairType) {
        return std::unexpected(missingKeyPairType());
    }
    auto generated = keyPairType->generate();
    if (!generated) {
        return std::unexpected(generated.error());
    }
    // The new pair is exported under the password and handed to make, which imports it again. That
    // puts both kinds of key through the same storing steps and shows that the password opens the
    // export.
    auto exported = (*generated)->exportPrivate(password);
    if (!exported) {
        return std::unexpected(exported.error());
    }
    return make(std::move(accountId), *exported, password, std::move(keyPairType), std::move(settingsManager));
}

std::shared_ptr<const crypto::KeyPair> KorvanaCryptoKey::load() const
{
    auto& settings = *settingsManager_;
    settings.clearCachedUserPlainKeyValue();
    // Once a plain entry exists, it decides alone: if it cannot be imported the result is null,
    // without a try at the protected key.
    if (const auto plain = settings.userPlainKey()) {
        if (!keyPairType_) {
            cryptoLog().error("Error while loading user plain key: " + missingKeyPairType().description());
            return nullptr;
        }
        auto imported = keyPairType_->importPlainPrivate(*plain);
        if (!imported) {
            cryptoLog().error("Error while loading user plain key: " + imported.error().description());
            return nullptr;
        }
        return std::move(*imported);
    }
    settings.clearCachedUserKeyValue();
    const auto protectedKey = settings.userKey();
    // The password is read only when there is a protected key to open. A missing password counts
    // as no stored key, in the log line too.
    const auto password = protectedKey ? settings.userKeyPassword() : std::nullopt;
    if (!protectedKey || !password) {
        cryptoLog().error("No user key stored.");
        return nullptr;
    }
    if (!keyPairType_) {
        cryptoLog().error("Error while loading user key pair: " + missingKeyPairType().description());
        return nullptr;
    }
    auto imported = keyPairType_->importPrivate(*protectedKey, *password);
    if (!imported) {
        cryptoLog().error("Error while loading user key pair: " + imported.error().description());
        return nullptr;
    }
    return std::move(*imported);
}

std::shared_ptr<const crypto::KeyPair> KorvanaCryptoKey::loadedKeyPair() const
{
    // Only reads of the settings store happen under the lock: they announce
    // nothing to its observers.
    std::lock_guard lock(mutex_);
    // An empty optional means that loading has not been tried. A null pointer inside it means that
    // it was tried without success, or that the pair was forgotten, so a failed load is not
    // repeated on every call.
    if (!keyPair_) {
        keyPair_ = load();
    }
    return *keyPair_;
}

bool KorvanaCryptoKey::isAnyFormStored() const
{
    auto& settings = *settingsManager_;
    settings.clearCachedUserPlainKeyValue();
    // Looks for presence alone. A protected key counts even when its password is missing, although
    // load() could not open it.
    if (settings.userPlainKey()) {
        return true;
    }
    settings.clearCachedUserKeyValue();
    return settings.userKey().has_value();
}

void KorvanaCryptoKey::forgetKeyPair() const
{
    std::lock_guard lock(mutex_);
    // Stores a null pair instead of emptying the optional, so the next loadedKeyPair() does not go
    // back to the store. This object then stays without a pair, even if a key is stored again
    // later.
    keyPair_ = std::shared_ptr<const crypto::KeyPair>{};
}

std::shared_ptr<const crypto::KeyPair> KorvanaCryptoKey::keyPair() const
{
    auto keyPair = loadedKeyPair();
    if (!keyPair) {
        return nullptr;
    }
    // Another process (or the user in the keychain) may have removed the
    // key since it was loaded: it is then gone for this object too.
    if (isAnyFormStored()) {
        return keyPair;
    }
    // loadedKeyPair() has released the mutex by now, so it can be taken again here.
    forgetKeyPair();
    return nullptr;
}

std::optional<std::string> KorvanaCryptoKey::stringRepresentation() const
{
    settingsManager_->clearCachedUserKeyValue();
    // Only the protected form is handed out. A user who has just the plain entry gets no text.
    const auto protectedKey = settingsManager_->userKey();
    if (!protectedKey) {
        return std::nullopt;
    }
    return base64(*protectedKey);
}

std::optional<std::vector<std::uint8_t>> KorvanaCryptoKey::qrCodeImageData() const
{
    settingsManager_->clearCachedUserKeyValue();
    const auto protectedKey = settingsManager_->userKey();
    if (!protectedKey) {
        cryptoLog().error("No key stored for user account " + accountId_);
        return std::nullopt;
    }
    // Encodes the protected bytes themselves, not the Base64 text of stringRepresentation().
    auto image = crypto::asQRCode(*protectedKey, crypto::ImageSize{qrCodeSide, qrCodeSide});
    if (!image) {
        cryptoLog().error("Error while exporting key as a QRCode: " + image.error().description());
        return std::nullopt;
    }
    return std::move(*image);
}

void KorvanaCryptoKey::remove()
{
    // Done before the entries are erased, so a keyPair() call in between already gets null.
    forgetKeyPair();
    auto& settings = *settingsManager_;
    settings.setUserKey(std::nullopt);
    settings.setUserPlainKey(std::nullopt);
    settings.setUserKeyPassword(std::nullopt);
}

std::optional<std::vector<std::uint8_t>> KorvanaCryptoKey::changePassword(const std::string& newPassword)
{
    // Works from the opened pair, so the old password is not asked for; verifyPassword is the
    // separate check for that.
    const auto pair = keyPair();
    if (!pair) {
        return std::nullopt;
    }
    // Exported before anything is stored, so a failure leaves the old key and password as they
    // were.
    auto exported = pair->exportPrivate(newPassword);
    if (!exported) {
        cryptoLog().error("Error while loading user key pair: " + exported.error().description());
        return std::nullopt;
    }
    // Key and password change together because load() uses them as a pair. The plain entry needs
    // no update: it holds the same private key, which does not depend on the password.
    settingsManager_->setUserKey(*exported);
    settingsManager_->setUserKeyPassword(newPassword);
    return std::move(*exported);
}

bool KorvanaCryptoKey::verifyPassword(const std::string& password) const
{
    // False when no password is stored. The comparison is with the stored password; the key itself
    // is not opened.
    const auto stored = settingsManager_->userKeyPassword();
    return stored && *stored == password;
}

common::Result<void, crypto::CryptoError> KorvanaCryptoKey::migrateToPlainKeyIfNeeded()
{
    settingsManager_->clearCachedUserPlainKeyValue();
    // An existing plain entry ends the migration, so repeated calls change nothing.
    if (settingsManager_->userPlainKey()) {
        return {};
    }
    const auto pair = keyPair();
    // Having no key to migrate counts as success; an error means that a pair was there but could
    // not be exported.
    if (!pair) {
        settingsManager_->setUserPlainKey(std::nullopt);
        return {};
    }
    auto plain = pair->exportPlainPrivate();
    if (!plain) {
        return std::unexpected(plain.error());
    }
    settingsManager_->setUserPlainKey(std::move(*plain));
    return {};
}

} // namespace korvana::business
