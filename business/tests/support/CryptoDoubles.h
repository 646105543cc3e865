/*
 * These types replace cryptography with readable text: a key exports itself as its own name, the
 * name of what sealed it and the plain name, joined by '|'. The opener types split that text,
 * compare the second field with the parent key or the account's key pair, and build item
 * information that carries a key of the recovered name. A test can thus follow a chain of keys
 * from the account down to a file and see at once which key sealed what. The openers and exports
 * cast to the named types by reference, so a key or pair of another type throws std::bad_cast.
 * Operations off this path answer with unsupportedOS, null or an empty value.
 */
#pragma once

// Small implementations of the crypto contract: item information, keys whose
// exports name what sealed them, a key pair known by its name, and a crypto
// manager over them. The crypto implementation lives outside the business
// library, and the layer meets it only through the contract.

#include <KorvanaBusiness/crypto/CryptoKey.h>

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/CryptoManager.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace korvana::business::testing {

// Holds a fixed plain name and optional overflow data on top of whichever information interface is
// given as Base, so files and directories share one implementation.
template <class Base>
class NamedInfo : public Base {
public:
    NamedInfo(std::string decrypted, std::optional<std::vector<std::uint8_t>> overflow = std::nullopt)
        : decrypted_(std::move(decrypted)),
          overflow_(std::move(overflow))
    {
    }
    std::string decryptedName() const override { return decrypted_; }
    // The stored name follows from the plain one, "a.txt" giving "enc-a.txt", so a test can
    // predict it without encrypting anything.
    std::string encryptedName() const override { return "enc-" + decrypted_; }
    std::optional<std::vector<std::uint8_t>> overflowData() const override { return overflow_; }
    // There is no key at this level. Information that has to act as a parent for the openers below
    // needs a Keyed, as they dereference the parent's key.
    std::shared_ptr<crypto::Key> key() const override { return nullptr; }
    // Refuses and leaves the object unchanged.
    common::Result<void, crypto::CryptoError> resetKey(std::span<const std::uint8_t>, const crypto::Key&) override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<crypto::AdditionalCryptoFileNameInfo>, crypto::CryptoError>
    additionalCryptoFileNameInfo(const crypto::CryptoDirectoryInfo&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }

private:
    std::string decrypted_;
    std::optional<std::vector<std::uint8_t>> overflow_;
};

using FileInfo = NamedInfo<crypto::CryptoItemInfo>;

// Adds the subdirectory call that directories have beyond plain item information; it is refused,
// so a test cannot create directories through this type.
class DirectoryInfoValue final : public NamedInfo<crypto::CryptoDirectoryInfo> {
public:
    using NamedInfo::NamedInfo;
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newSubDirectory(
        const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
};

/// Knows the account's top-level encrypted directory by its stored name.
class TopLevelByName : public crypto::CryptoDirectoryInfoType {
public:
    // The comparison is exact, so a different case or an added path does not count as the root.
    bool isRootDirectory(const std::string& name) const override { return name == "Vault.kvcrypt"; }
    common::Result<std::string, crypto::CryptoError> topLevelDirectoryKeyName(const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    // Refused here and overridden in OpensNamedKeys. This base is enough for tests that only need
    // the root directory recognised.
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, crypto::CryptoError> topLevelDirectoryInfo(
        const std::string&, const crypto::KeyPair&, std::span<const std::uint8_t>) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    // Yields no information object, so a caller gets null from this route; building from key data
    // is the route that OpensNamedKeys fills in.
    std::shared_ptr<crypto::CryptoItemInfo> make(std::string, std::string, std::shared_ptr<crypto::Key>,
                                                 std::optional<std::vector<std::uint8_t>>) const override
    {
        return nullptr;
    }
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> makeFromKeyData(
        std::span<const std::uint8_t>, std::string, std::string, std::optional<std::vector<std::uint8_t>>,
        const crypto::CryptoDirectoryInfo&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
};

/// A key whose export names itself, the key it was exported under and the
/// plain name, so a test can read what was exported.
class NamedKey final : public crypto::Key {
public:
    explicit NamedKey(std::string keyName) : name(std::move(keyName)) {}
    // The sealing key goes in the middle: key "k1" exported under "dir" for "a.txt" gives
    // "k1|dir|a.txt". The openers rely on this order.
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportData(const crypto::Key& directoryKey,
                                                                             const std::string& plainName) const override
    {
        const std::string text = name + "|" + dynamic_cast<const NamedKey&>(directoryKey).name + "|" + plainName;
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // Only declared here, because the body reads the name of NamedKeyPair, which is defined
    // further down.
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportAsTopLevelData(
        const crypto::KeyPair& userKeyPair, const std::string& plainName, const std::string& randName) const override;
    // Serves as the key's whole identity: two objects with the same name count as the same key for
    // the openers.
    std::string name;
};

/// An account key pair known by its name.
class NamedKeyPair final : public crypto::KeyPair {
public:
    explicit NamedKeyPair(std::string pairName) : name(std::move(pairName)) {}
    // The protected form cannot be exported. A test that needs one passes the pair's name as bytes
    // to importPrivate with the expected password.
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportPrivate(const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    // The bytes are just the name, so importing them again through NamedKeyPairType gives an equal
    // name back.
    common::Result<std::vector<std::uint8_t>, crypto::CryptoError> exportPlainPrivate() const override
    {
        return std::vector<std::uint8_t>(name.begin(), name.end());
    }
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newRootDirectory(
        const std::string&, const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    std::string name;
};

// Marked inline because it is defined outside its class in a header that several test sources may
// include.
inline common::Result<std::vector<std::uint8_t>, crypto::CryptoError> NamedKey::exportAsTopLevelData(
    const crypto::KeyPair& userKeyPair, const std::string& plainName, const std::string& randName) const
{
    // The fourth field sets this form apart from an ordinary export: key "k1", pair "user",
    // "Vault" and "r1" give "k1|user|Vault|r1".
    const std::string text = name + "|" + dynamic_cast<const NamedKeyPair&>(userKeyPair).name + "|" + plainName + "|" +
                             randName;
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

/// The fields of an exported `NamedKey`: the key, what sealed it, the rest.
inline std::vector<std::string> exportedFields(std::span<const std::uint8_t> data)
{
    // Starting with one empty field keeps back() valid from the first byte on. Empty data
    // therefore gives one empty field and not none, and "a||b" gives three with an empty one in
    // the middle.
    std::vector<std::string> fields{""};
    for (const auto byte : data) {
        // The separator is not escaped, so a name that contains '|' yields extra fields and fails
        // the openers that check the count.
        if (byte == '|') {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(byte));
        }
    }
    return fields;
}

// Adds a key to NamedInfo. No overflow data is passed on, so overflowData() is always empty here.
template <class Base>
class Keyed final : public NamedInfo<Base> {
public:
    // Makes a new NamedKey from the name alone, so the key recovered from an export is a different
    // object with the same name as the original.
    Keyed(std::string decrypted, std::string keyName)
        : NamedInfo<Base>(std::move(decrypted)), key_(std::make_shared<NamedKey>(std::move(keyName)))
    {
    }
    std::shared_ptr<crypto::Key> key() const override { return key_; }
    // The requires clause makes this callable only when Base derives from
    // CryptoDirectoryInfoHelper, which lets one template serve both directories and files.
    common::Result<std::shared_ptr<crypto::CryptoCreationInfo>, crypto::CryptoError> newSubDirectory(
        const std::string&) const
        requires std::is_base_of_v<crypto::CryptoDirectoryInfoHelper, Base>
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }

private:
    std::shared_ptr<crypto::Key> key_;
};
using KeyedDirectory = Keyed<crypto::CryptoDirectoryInfo>;
using KeyedFile = Keyed<crypto::CryptoItemInfo>;

/// Opens the exported keys of `NamedKey`: the key data must name the parent
/// information's key, or, for the top-level directory, the account's key
/// pair and the directory's stored name.
class OpensNamedKeys final : public TopLevelByName {
public:
    // Expects the four-field form. From "k1|user|Vault|r1" and a pair named "user" it builds a
    // directory "Vault" whose key is "k1".
    common::Result<std::shared_ptr<crypto::CryptoDirectoryInfo>, crypto::CryptoError> topLevelDirectoryInfo(
        const std::string& name, const crypto::KeyPair& userKeyPair, std::span<const std::uint8_t> keyData) const override
    {
        const auto fields = exportedFields(keyData);
        // The count is checked first, so that fields[1] exists when it is read. Of the stored name
        // it only asks that it is not empty; fields[3] is not compared with it.
        if (fields.size() != 4 || fields[1] != dynamic_cast<const NamedKeyPair&>(userKeyPair).name || name.empty()) {
            return std::unexpected(crypto::CryptoError::unsupportedOS());
        }
        return std::make_shared<Keyed<crypto::CryptoDirectoryInfo>>(fields[2], fields[0]);
    }
    // Finds the separators by position: in "k1|dir|Photos" they are at 2 and 6, so the sealing key
    // is the 3 characters from 3 on. Whatever follows the second separator is not looked at, and
    // the directory takes the plain name passed in.
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string,
        std::optional<std::vector<std::uint8_t>>, const crypto::CryptoDirectoryInfo& parent) const override
    {
        const std::string text(keyData.begin(), keyData.end());
        const auto first = text.find('|');
        // If there is no first separator, first + 1 wraps to 0 and this search finds nothing
        // either; the check below then refuses the data.
        const auto second = text.find('|', first + 1);
        // The parent has to carry a NamedKey. This is read before the data is checked, so it holds
        // even for data that is going to be refused.
        const auto& parentKey = dynamic_cast<const NamedKey&>(*parent.key());
        if (first == std::string::npos || second == std::string::npos ||
            text.substr(first + 1, second - first - 1) != parentKey.name) {
            return std::unexpected(crypto::CryptoError::unsupportedOS());
        }
        // The key name is the text before the first separator, and the new directory can in turn
        // be the parent for opening what lies below it.
        return std::make_shared<KeyedDirectory>(std::move(decryptedName), text.substr(0, first));
    }
};


/// Builds file information from an exported `NamedKey` that the parent's key
/// sealed.
class OpensNamedFileKeys final : public crypto::CryptoItemInfoType {
public:
    // Gives null; file information comes only from makeFromKeyData here.
    std::shared_ptr<crypto::CryptoItemInfo> make(std::string, std::string, std::shared_ptr<crypto::Key>,
                                                 std::optional<std::vector<std::uint8_t>>) const override
    {
        return nullptr;
    }
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> makeFromKeyData(
        std::span<const std::uint8_t> keyData, std::string decryptedName, std::string encryptedName,
        std::optional<std::vector<std::uint8_t>>, const crypto::CryptoDirectoryInfo& parent) const override
    {
        const auto fields = exportedFields(keyData);
        // Exactly three fields are accepted, so a top-level export with its fourth field is
        // refused even if the second one matches. The count comes first and protects the access to
        // fields[1].
        if (fields.size() != 3 || fields[1] != dynamic_cast<const NamedKey&>(*parent.key()).name ||
            encryptedName.empty()) {
            return std::unexpected(crypto::CryptoError::unsupportedOS());
        }
        // The encrypted name passed in only had to be non-empty. The result derives its own from
        // the plain name, and any overflow data given is dropped.
        return std::make_shared<KeyedFile>(std::move(decryptedName), fields[0]);
    }
};

/// Opens a stored key whose bytes are the pair's name: the plain form as it
/// is, the protected form with the password "secret".
class NamedKeyPairType final : public crypto::KeyPairType {
public:
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> importPrivate(
        std::span<const std::uint8_t> data, const std::string& password) const override
    {
        // The password is the only difference between the two forms: once it matches, the bytes
        // are read exactly as in the plain form.
        if (password != "secret") {
            return std::unexpected(crypto::CryptoError::unsupportedOS());
        }
        return importPlainPrivate(data);
    }
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> importPlainPrivate(
        std::span<const std::uint8_t> data) const override
    {
        // An empty stored key is refused, so an imported pair always has a name to compare.
        if (data.empty()) {
            return std::unexpected(crypto::CryptoError::unsupportedOS());
        }
        return std::make_shared<NamedKeyPair>(std::string(data.begin(), data.end()));
    }
    common::Result<std::shared_ptr<crypto::KeyPair>, crypto::CryptoError> generate() const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
};

/// A crypto implementation of the named doubles above: its types open what
/// the named keys export; it encrypts and decrypts nothing.
class NamedKeysCryptoManager final : public crypto::CryptoManager {
public:
    // The file type comes first and the directory type second; both are the shared members below,
    // so repeated calls return the same objects.
    InfoTypes infoType() const override { return {fileType, directoryType}; }
    std::shared_ptr<crypto::KeyPairType> keyPairType() const override { return pairType; }
    // Neither files nor directories can be created through this manager, so code under test has to
    // get by with opening existing ones.
    CreationTypes creationType() const override { return {nullptr, nullptr}; }
    std::shared_ptr<crypto::Decryptor> decryptorType() const override { return nullptr; }
    common::Result<std::shared_ptr<crypto::CryptoItemInfo>, crypto::CryptoError> decrypt(
        const std::string&, const crypto::CryptoItemInfoType&, std::optional<std::vector<std::uint8_t>>,
        const crypto::CryptoDirectoryInfo&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    common::Result<std::string, crypto::CryptoError> overflowFileName(const std::string&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    // Fails straight away through the return value; neither callback is called, so a caller must
    // not wait for the completion.
    common::Result<void, crypto::CryptoError> encryptFile(const std::filesystem::path&, std::shared_ptr<crypto::Key>,
                                                          std::uint64_t, Processed, Completion) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }
    common::Result<std::shared_ptr<crypto::CryptoCreationInfoFile>, crypto::CryptoError> newFileInfo(
        const std::string&, const crypto::Key&) const override
    {
        return std::unexpected(crypto::CryptoError::unsupportedOS());
    }

    // The accessors read these members at each call, so a test that replaces one changes what the
    // manager hands out from then on.
    std::shared_ptr<OpensNamedFileKeys> fileType = std::make_shared<OpensNamedFileKeys>();
    std::shared_ptr<OpensNamedKeys> directoryType = std::make_shared<OpensNamedKeys>();
    std::shared_ptr<NamedKeyPairType> pairType = std::make_shared<NamedKeyPairType>();
};

/// The signed-in user's crypto key, already opened: it answers its key pair
/// (which a test may take away) and nothing else.
class OpenedKey final : public InternalCryptoKey {
public:
    explicit OpenedKey(std::shared_ptr<const crypto::KeyPair> keyPair) : pair(std::move(keyPair)) {}
    std::optional<std::string> stringRepresentation() const override { return std::nullopt; }
    std::optional<std::vector<std::uint8_t>> qrCodeImageData() const override { return std::nullopt; }
    // Does nothing: the pair stays available after a removal.
    void remove() override {}
    // Changes nothing and returns no new key data, whatever password is given.
    std::optional<std::vector<std::uint8_t>> changePassword(const std::string&) override { return std::nullopt; }
    bool verifyPassword(const std::string&) const override { return false; }
    // Reports success without doing anything, so a caller that migrates first can carry on to the
    // key pair.
    common::Result<void, crypto::CryptoError> migrateToPlainKeyIfNeeded() override { return {}; }
    std::shared_ptr<const crypto::KeyPair> keyPair() const override { return pair; }

    // Read afresh by keyPair() on each call, so once a test resets it, later calls return null,
    // while a pointer fetched earlier still keeps its pair alive.
    std::shared_ptr<const crypto::KeyPair> pair;
};

} // namespace korvana::business::testing
