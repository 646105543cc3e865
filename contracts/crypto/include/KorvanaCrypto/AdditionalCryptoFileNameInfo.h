#pragma once

#include <optional>
#include <string>

namespace korvana::crypto {

/// The stored names of an encrypted item and of its companions in its parent
/// directory.
class AdditionalCryptoFileNameInfo {
public:
    virtual ~AdditionalCryptoFileNameInfo();

    /// The item's stored name.
    virtual std::string item() const = 0;
    /// The name of the item's key file.
    virtual std::string key() const = 0;
    /// The name of the item's overflow file; none when it has none.
    virtual std::optional<std::string> overflow() const = 0;

protected:
    AdditionalCryptoFileNameInfo() = default;
    AdditionalCryptoFileNameInfo(const AdditionalCryptoFileNameInfo&) = default;
    AdditionalCryptoFileNameInfo& operator=(const AdditionalCryptoFileNameInfo&) = default;
};

} // namespace korvana::crypto
