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
    /// The same, letting go of each record (it becomes null) once its item
    /// is made.
    void add(nlohmann::json&& records);
    Result finish() &&;

private:
    /// Takes the siblings of `records` and makes room for their items; false
    /// when no items can be made of them.
    bool prepare(const nlohmann::json& records);
    void addRecord(const nlohmann::json& record);

    std::shared_ptr<KorvanaDirectory> parentDirectory_;
    ItemContext context_;
    CryptoItemInfoOption cryptoItemInfoOption_;
    bool directoriesOnly_;
    std::vector<std::shared_ptr<InternalBasicItem>> items_;
    std::vector<DirectoryItemSibling> siblings_;
};

} // namespace korvana::business::InternalBasicItemFactory
