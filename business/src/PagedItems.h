#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

namespace korvana::business::InternalBasicItemFactory {

/// `makeItemsAndCheckForEncryptedChild` over records that arrive in pages:
/// each page's items are made as it comes (its records can go once `add`
/// returns), and `finish` settles the crypto information of all of them by
/// the option, with the records of every page as siblings. With
/// `directoriesOnly`, files are siblings only: an encrypted directory keeps the
/// key and overflow files of its sub-directories beside them.
class PagedItems {
public:
    PagedItems(std::shared_ptr<KorvanaDirectory> parentDirectory, ItemContext context,
               CryptoItemInfoOption cryptoItemInfoOption, bool directoriesOnly = false);
    void add(const nlohmann::json& records);
    Result finish() &&;

private:
    std::shared_ptr<KorvanaDirectory> parentDirectory_;
    ItemContext context_;
    CryptoItemInfoOption cryptoItemInfoOption_;
    bool directoriesOnly_;
    std::vector<std::shared_ptr<InternalBasicItem>> items_;
    std::vector<DirectoryItemSibling> siblings_;
};

} // namespace korvana::business::InternalBasicItemFactory
