#pragma once

#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::business::InternalBasicItemFactory {

/// The records of a listing's page, taken from the answer's "members" as it
/// is decoded: each is kept packed (CBOR), a fraction of the room its decoded
/// tree takes, until its item is made. Filled on the thread that decodes the
/// answer and read once the answer was handed on.
class PageRecords final : public platform::JSONArrayStream {
public:
    const std::string& key() const override;
    void restart() override;
    void element(nlohmann::json&& value) override;

    /// How many records came; an element that is no record is not kept.
    std::size_t size() const noexcept { return ends_.size(); }
    /// False once an element was no record (no object).
    bool allRecords() const noexcept { return allRecords_; }
    /// Hands each record, decoded, to `receive` in order, and lets all of
    /// them go.
    void take(const std::function<void(nlohmann::json&&)>& receive);

private:
    std::vector<std::uint8_t> packed_;
    std::vector<std::size_t> ends_;
    bool allRecords_ = true;
};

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
    /// The same for a page's packed records, letting each go once its item
    /// is made.
    void add(PageRecords&& records);
    Result finish() &&;

private:
    /// Takes the siblings of `records` and makes room for their items; false
    /// when no items can be made of them.
    bool prepare(const nlohmann::json& records);
    /// Whether the crypto step will look at the siblings.
    bool keepsSiblings() const;
    void addRecord(const nlohmann::json& record);

    std::shared_ptr<KorvanaDirectory> parentDirectory_;
    ItemContext context_;
    CryptoItemInfoOption cryptoItemInfoOption_;
    bool directoriesOnly_;
    std::vector<std::shared_ptr<InternalBasicItem>> items_;
    std::vector<DirectoryItemSibling> siblings_;
};

} // namespace korvana::business::InternalBasicItemFactory
