/*
 * Translates between the kvcrypt library's C records and result codes and the wrapper's own types
 * and errors. Names travel both ways: encryption turns a plain name into the stored names of an
 * item, and decryption restores it from the stored name and optional overflow bytes. Key copies
 * are wiped right after each library call, before its result is checked. The remaining helpers
 * convert key-file records, plan chunked reads and report file system failures.
 */
#include "LibraryBridge.h"

#include "KvKey.h"

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoFileSizeHelper.h>
#include <KorvanaCrypto/CryptoLog.h>
#include <KorvanaCrypto/KvCryptLibError.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace korvana::crypto {

CryptoResult<void> checkLibraryResult(std::int32_t result, std::optional<std::string_view> context,
                                      std::source_location where)
{
    if (result == 0) {
        return {};
    }
    // A code that maps to a known library error keeps its identity. Any other non-zero code is
    // wrapped with its number, so it is never taken for success.
    if (const auto error = makeKvCryptLibError(result, context, where)) {
        return std::unexpected(CryptoError::kvcrypt(*error));
    }
    return std::unexpected(CryptoError::undefinedError(
        std::make_exception_ptr(std::runtime_error(fmt::format("unexpected result code: {}", result)))));
}

kvcrypt_key_file keyFileRecord(std::span<const std::uint8_t> data)
{
    kvcrypt_key_file record{};
    // The length is the input's true size, while at most the array's capacity is copied. For
    // longer input the two differ, so `length` must not be used unchecked as a bound on `data`.
    record.length = data.size();
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) {
        std::memcpy(record.data, data.data(), std::min(data.size(), sizeof(record.data)));
    }
    return record;
}

std::optional<std::vector<std::uint8_t>> keyFileBytes(const kvcrypt_key_file& record)
{
    // The length was written by the library and is checked before it serves as the end of the
    // copied range.
    if (record.length > sizeof(record.data)) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(record.data, record.data + record.length);
}

// Plans the read of one chunk: `offset` and `chunkSize` count plain bytes, `fileSize` counts
// encrypted ones. A chunk reaching past the end is shortened, whereas an offset past the end is an
// error.
CryptoResult<kvcrypt_offsets_read> makeReadPlan(std::uint64_t offset, std::uint64_t chunkSize, std::uint64_t fileSize)
{
    const std::uint64_t plainSize = CryptoFileSizeHelper::decryptedSize(fileSize);
    // An offset equal to the plain size is let through, with nothing left to read. This check must
    // come first, as it keeps the subtractions below from wrapping.
    if (offset > plainSize) {
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidParam));
    }
    // Compared with the remainder because `offset + chunkSize` could overflow. With 100 plain
    // bytes, offset 60 and chunk size 50, the remainder is 40 and the chunk is cut.
    if (chunkSize > plainSize - offset) {
        // Cut at the end of the plain file, as the library counts it.
        kvcrypt_offsets_read whole{};
        if (auto checked = checkLibraryResult(kvcrypt_offsets_crypt_read(offset, plainSize - offset, fileSize, &whole));
            !checked) {
            return std::unexpected(checked.error());
        }
        // `plain_size` is counted from the start of the file, so the offset is taken off: 100 - 60
        // leaves 40.
        chunkSize = whole.plain_size - offset;
    }
    kvcrypt_offsets_read plan{};
    if (auto checked = checkLibraryResult(kvcrypt_offsets_crypt_read(offset, chunkSize, fileSize, &plan)); !checked) {
        return std::unexpected(checked.error());
    }
    return plan;
}

// File systems reserve these two names for a directory itself and its parent, so an item bearing
// one would lead a path elsewhere. Only exact matches count: "..." is an ordinary name.
bool isDotName(std::string_view plainName) noexcept { return plainName == "." || plainName == ".."; }

namespace Wrapper {

namespace {

/// The name record `encrypt` fills for `name` under `parentDirectoryKey`.
template <class Record, class Encrypt>
CryptoResult<Record> encryptName(const KvString& name, const KvKey& parentDirectoryKey, Encrypt encrypt,
                                 std::source_location where)
{
    // Refused before the parent key is copied, so no wiping is needed on this path.
    if (isDotName(name.originalString())) {
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidPlainName));
    }
    kvcrypt_key parent = parentDirectoryKey.key();
    Record record{};
    const auto result = encrypt(&parent, name.pointer(), &record);
    cleanse(&parent, sizeof(parent));
    // `where` comes from the calling function, so a failure is reported there and not in this
    // shared template.
    if (auto checked = checkLibraryResult(result, std::nullopt, where); !checked) {
        return std::unexpected(checked.error());
    }
    return record;
}

} // namespace

CryptoResult<kvcrypt_file_name> encryptFileName(const KvString& name, const KvKey& parentDirectoryKey)
{
    return encryptName<kvcrypt_file_name>(name, parentDirectoryKey, kvcrypt_enc_file_name,
                                          std::source_location::current());
}

CryptoResult<kvcrypt_dir_name> encryptDirectoryName(const KvString& name, const KvKey& parentDirectoryKey)
{
    return encryptName<kvcrypt_dir_name>(name, parentDirectoryKey, kvcrypt_enc_dir_name,
                                         std::source_location::current());
}

// `overflow` carries the content of the item's overflow file, or nothing when it has none. The
// result is not checked for UTF-8 here; `CryptDirectoryItemHelper::decrypt` does that.
CryptoResult<std::string> decrypt(const KvString& filename, const std::optional<std::vector<std::uint8_t>>& overflow,
                                  const KvKey& parentDirKey)
{
    std::optional<std::string> overflowText;
    if (overflow) {
        // The bytes go to the library as a C string, so a zero byte would cut them short, and
        // anything above 127 is not ASCII.
        if (std::any_of(overflow->begin(), overflow->end(), [](std::uint8_t byte) { return byte == 0 || byte > 127; })) {
            return std::unexpected(CryptoError::conversion());
        }
        overflowText.emplace(overflow->begin(), overflow->end());
    }
    kvcrypt_key parent = parentDirKey.key();
    std::array<char, 256> output{};
    std::size_t size = output.size();
    // Without overflow data the library gets a null pointer. `size` goes in as the capacity and
    // comes back as the length written.
    const auto result = kvcrypt_dec_name(&parent, filename.pointer(), overflowText ? overflowText->c_str() : nullptr,
                                         &size, output.data());
    cleanse(&parent, sizeof(parent));
    if (auto checked = checkLibraryResult(result); !checked) {
        return std::unexpected(checked.error());
    }
    // The size includes the terminator, so 0 is impossible for a valid result and would make the
    // subtraction below wrap. A size of 5 gives a name of 4 characters.
    if (size < 1 || size > output.size()) {
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::bufferSize));
    }
    std::string plain(output.data(), size - 1);
    // Encryption refuses these names too, but a stored name may have been produced elsewhere.
    if (isDotName(plain)) {
        makeKvCryptLibError(static_cast<std::int32_t>(KvCryptLibError::invalidPlainName), "decrypted to a dot name");
        return std::unexpected(CryptoError::kvcrypt(KvCryptLibError::invalidPlainName));
    }
    return plain;
}

CryptoResult<std::string> randomizedTopLevelDirectoryName()
{
    return libraryText<32>(kvcrypt_get_rand_dir_name);
}

} // namespace Wrapper

namespace CryptDirectoryItemHelper {

CryptoResult<std::string> decrypt(std::string_view name, const std::optional<std::vector<std::uint8_t>>& overflowData,
                                  const KvKey& parentDirectoryKey)
{
    const auto encrypted = KvString::make(name);
    if (!encrypted) {
        return std::unexpected(CryptoError::unwrapping());
    }
    auto plain = Wrapper::decrypt(*encrypted, overflowData, parentDirectoryKey);
    // Decrypted bytes need not be text, so they are checked before callers see them as a name. An
    // error from the decryption passes through unchanged.
    if (plain && !isUtf8(*plain)) {
        return std::unexpected(CryptoError::conversion());
    }
    return plain;
}

} // namespace CryptDirectoryItemHelper

KvAdditionalCryptoFileNameInfo::KvAdditionalCryptoFileNameInfo(std::string item, std::string key,
                                                               std::optional<std::string> overflow)
    : item_(std::move(item))
    , key_(std::move(key))
    , overflow_(std::move(overflow))
{
}

KvAdditionalCryptoFileNameInfo::~KvAdditionalCryptoFileNameInfo() = default;

// Computes the names under which an item called `item` is stored in `parent`. It needs the
// parent's loaded key, so a parent whose key file has not been read yet is refused.
CryptoResult<std::shared_ptr<KvAdditionalCryptoFileNameInfo>> KvAdditionalCryptoFileNameInfo::make(
    std::string_view item, const CryptoDirectoryInfo& parent, bool isDirectory)
{
    const auto name = KvString::make(item);
    const auto parentKey = parent.key();
    // This raw pointer refers to the object behind `parentKey`, which therefore has to stay in
    // scope until the names are encrypted.
    const KvKey* const key = parentKey ? loadedKvKey(*parentKey) : nullptr;
    if (!name || key == nullptr) {
        return std::unexpected(CryptoError::unwrapping());
    }
    const auto named = [](std::string stored, std::string keyFile, std::string overflow) {
        std::optional<std::string> overflowName;
        // An empty overflow field means the item needs no overflow file, which callers see as an
        // absent value and not as an empty name.
        if (!overflow.empty()) {
            overflowName = std::move(overflow);
        }
        return std::make_shared<KvAdditionalCryptoFileNameInfo>(std::move(stored), std::move(keyFile),
                                                                std::move(overflowName));
    };
    // Directories and files use different library calls and record types, and only the field with
    // the stored name differs: `directory_name` or `data_file_name`.
    if (isDirectory) {
        auto record = Wrapper::encryptDirectoryName(*name, *key);
        if (!record) {
            return std::unexpected(record.error());
        }
        return named(fixedArrayText(record->directory_name), fixedArrayText(record->key_file_name),
                     fixedArrayText(record->overflow_file_name));
    }
    auto record = Wrapper::encryptFileName(*name, *key);
    if (!record) {
        return std::unexpected(record.error());
    }
    return named(fixedArrayText(record->data_file_name), fixedArrayText(record->key_file_name),
                 fixedArrayText(record->overflow_file_name));
}

// `code` is an errno value, which the generic category interprets. The path and code stay readable
// in the wrapped exception.
CryptoError fileSystemError(int code, const std::filesystem::path& path, std::string_view what)
{
    return CryptoError::undefinedError(std::make_exception_ptr(
        std::filesystem::filesystem_error(std::string(what), path, std::error_code(code, std::generic_category()))));
}

CryptoResult<std::uint64_t> fileSize(const std::filesystem::path& path)
{
    struct stat status {};
    // errno is read straight after the failed call, before anything else can overwrite it. stat
    // follows symbolic links, so the size is that of the target.
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(fileSystemError(errno, path, "cannot read the file's size"));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

} // namespace korvana::crypto
