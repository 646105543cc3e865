#pragma once

#include <KorvanaBusiness/ItemHashContainer.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvana::business {

/// What the user may do with an item. The flags are kept as bits,
/// 1 = readable and 2 = writable.
struct AccessPermission {
    bool isReadable = false;
    bool isWritable = false;

    constexpr int octalRepresentation() const noexcept { return (isWritable ? 2 : 0) + (isReadable ? 1 : 0); }
    std::size_t hashValue() const noexcept;

    friend bool operator==(const AccessPermission&, const AccessPermission&) = default;
};

/// An item's modification date, size, permissions and server hashes, built
/// once and never changed.
struct KorvanaMetaData {
    std::chrono::sys_seconds modificationDate{};
    std::int64_t size = 0;
    AccessPermission permissions;
    std::optional<ItemHashContainer> itemHashContainer;

    /// A stub directory's metadata: dated at the start of 1970, size 0,
    /// readable and writable, no hashes.
    static const KorvanaMetaData& directoryDefault();

    /// How the record's keys are read. A directory may lack "mtime" and
    /// "size" (both then read as -1); a file may not.
    enum class RecordKind { directory, file };
    /// From a server item record: "mtime" (whole seconds), "size" (any number,
    /// a fraction cut off), "readable" and "writable" (required), and the
    /// hashes when present. None when a required key is missing or of another
    /// type; never half-filled.
    static std::optional<KorvanaMetaData> fromAPI(const nlohmann::json& record, RecordKind kind);

    /// The plaintext size of an encrypted file of `size` bytes: blocks of
    /// 4,096 bytes, each with 32 bytes of authentication code. 0 for sizes
    /// that are not positive.
    std::int64_t decryptedSize() const noexcept;

    /// Over the date, the size, the permissions and the hash container.
    std::size_t hashValue() const noexcept;

    friend bool operator==(const KorvanaMetaData&, const KorvanaMetaData&) = default;
};

} // namespace korvana::business
