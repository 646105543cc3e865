#pragma once

// The wrapper's lowest layer: the one place that turns library results into
// the contract's errors, reads the library's fixed-size records, plans reads
// and runs the name operations.

#include "KvString.h"

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoError.h>

#include <KorvanaCommon/Result.h>

#include <kvcrypt/kvcrypt.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::crypto {

class CryptoDirectoryInfo;
class KvKey;

template <class T>
using CryptoResult = common::Result<T, CryptoError>;

/// Success for 0; for a failure code the logged `CryptoError::kvcrypt` case.
/// A code the library does not define is logged as unexpected and treated as a
/// failure too, so that nothing half-written is ever used.
CryptoResult<void> checkLibraryResult(std::int32_t result, std::optional<std::string_view> context = std::nullopt,
                                      std::source_location where = std::source_location::current());

/// The text a library call `call(size, buffer)` writes into a buffer of `N`
/// characters, up to its terminator; the logged error when the call fails.
template <std::size_t N, class Call>
CryptoResult<std::string> libraryText(Call call, std::source_location where = std::source_location::current())
{
    std::array<char, N> output{};
    std::size_t size = output.size();
    if (auto checked = checkLibraryResult(call(&size, output.data()), std::nullopt, where); !checked) {
        return std::unexpected(checked.error());
    }
    return std::string(output.data(), ::strnlen(output.data(), output.size()));
}

/// The text of a fixed-size character array of the library's records: its bytes
/// up to the first zero byte, never past the array.
template <std::size_t N>
std::string fixedArrayText(const char (&array)[N])
{
    std::size_t length = 0;
    while (length < N && array[length] != '\0') {
        ++length;
    }
    return std::string(array, length);
}

/// The library's key-file record of `data`. Data longer than a key file can be
/// keep their true length, so that the library refuses them as malformed.
kvcrypt_key_file keyFileRecord(std::span<const std::uint8_t> data);

/// The bytes of a filled key-file record, as many as its length says (none when
/// the length exceeds the record).
std::optional<std::vector<std::uint8_t>> keyFileBytes(const kvcrypt_key_file& record);

/// The read plan for the plain range (`offset`, `chunkSize`) of an encrypted
/// file of `fileSize` bytes; a range past the end of the plain file is cut to
/// end there. An offset past the end is refused as `invalidParam`.
CryptoResult<kvcrypt_offsets_read> makeReadPlan(std::uint64_t offset, std::uint64_t chunkSize, std::uint64_t fileSize);

/// True for the plain names that would name a folder or its parent once used
/// as a path component; the wrapper neither makes nor hands out such names.
bool isDotName(std::string_view plainName) noexcept;

namespace Wrapper {

/// The stored names of the file `name` in the directory whose key is
/// `parentDirectoryKey`.
CryptoResult<kvcrypt_file_name> encryptFileName(const KvString& name, const KvKey& parentDirectoryKey);
/// The stored names of the directory `name` in the directory whose key is
/// `parentDirectoryKey`.
CryptoResult<kvcrypt_dir_name> encryptDirectoryName(const KvString& name, const KvKey& parentDirectoryKey);
/// The plain name's bytes of the stored name `filename`.
CryptoResult<std::string> decrypt(const KvString& filename, const std::optional<std::vector<std::uint8_t>>& overflow,
                                  const KvKey& parentDirKey);
/// A new random name for a top-level directory.
CryptoResult<std::string> randomizedTopLevelDirectoryName();

} // namespace Wrapper

namespace CryptDirectoryItemHelper {

/// The plain name of the stored name `name` as text.
CryptoResult<std::string> decrypt(std::string_view name, const std::optional<std::vector<std::uint8_t>>& overflowData,
                                  const KvKey& parentDirectoryKey);

} // namespace CryptDirectoryItemHelper

/// The stored names of an item and of its key and overflow files.
class KvAdditionalCryptoFileNameInfo final : public AdditionalCryptoFileNameInfo {
public:
    KvAdditionalCryptoFileNameInfo(std::string item, std::string key, std::optional<std::string> overflow);
    ~KvAdditionalCryptoFileNameInfo() override;

    /// The names of the item with the plain name `item` in `parent`.
    static CryptoResult<std::shared_ptr<KvAdditionalCryptoFileNameInfo>> make(std::string_view item,
                                                                               const CryptoDirectoryInfo& parent,
                                                                               bool isDirectory);

    std::string item() const override { return item_; }
    std::string key() const override { return key_; }
    std::optional<std::string> overflow() const override { return overflow_; }

private:
    std::string item_;
    std::string key_;
    std::optional<std::string> overflow_;
};

/// The size of the file at `path` as given (symbolic links followed, as the
/// caller's own path). Fails with the file system's error.
CryptoResult<std::uint64_t> fileSize(const std::filesystem::path& path);

/// `CryptoError::undefinedError` carrying the file system's error `code` about
/// `path`.
CryptoError fileSystemError(int code, const std::filesystem::path& path, std::string_view what);

} // namespace korvana::crypto
