#pragma once

#include <memory>
#include <utility>

namespace korvana::crypto {
class CryptoItemInfo;
}

namespace korvana::business {

/// How an item built from a server record obtains its crypto information:
/// - `useExisting(info)`: the given information is attached;
/// - `doNotFetch`: the item is built without crypto information;
/// - `fetch`: the crypto applicator fetches the information from the server
///   (or takes it from the cache) and the item's maker waits for it.
class CryptoItemInfoOption {
public:
    enum class Kind { useExisting, doNotFetch, fetch };

    static CryptoItemInfoOption useExisting(std::shared_ptr<crypto::CryptoItemInfo> info)
    {
        return CryptoItemInfoOption(Kind::useExisting, std::move(info));
    }
    static CryptoItemInfoOption doNotFetch() { return CryptoItemInfoOption(Kind::doNotFetch, nullptr); }
    static CryptoItemInfoOption fetch() { return CryptoItemInfoOption(Kind::fetch, nullptr); }

    Kind kind() const noexcept { return kind_; }
    /// The information of `useExisting`; null for the other cases.
    const std::shared_ptr<crypto::CryptoItemInfo>& existingInfo() const noexcept { return info_; }

private:
    CryptoItemInfoOption(Kind kind, std::shared_ptr<crypto::CryptoItemInfo> info)
        : kind_(kind), info_(std::move(info))
    {
    }

    Kind kind_;
    std::shared_ptr<crypto::CryptoItemInfo> info_;
};

} // namespace korvana::business
