/*
 * Builds the directory and file items of a listing from the server's JSON records and decides
 * whether a cached listing is still current. PagedItems takes the records page by page, makes an
 * item from each usable one, and applies the crypto information at the end, when the siblings from
 * all pages are known. Items hold on to their parent, from which they take encryption and, for
 * files, the path. State that can change after construction is guarded by stateMutex_, apart from
 * a late identifier, which is published through an atomic pointer. DirectoryInfo weighs the
 * finished items against the server's member count.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>

#include "HashCombine.h"
#include "ItemRecordReading.h"
#include "PagedItems.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace korvana::business {

namespace {

using nlohmann::json;

std::size_t hashText(const std::string& text) noexcept
{
    return std::hash<std::string>{}(text);
}

/// The parent of an item read from `record`: the given parent, else a stub
/// for the record's "parent_id". A given parent known only by its path takes
/// that identifier when `adoptParentId` is set.
std::shared_ptr<KorvanaDirectory> parentFromRecord(const nlohmann::json& record,
                                                   std::shared_ptr<KorvanaDirectory> parent, const ItemContext& context,
                                                   bool adoptParentId)
{
    auto parentId = record::text(record, "parent_id");
    if (parent) {
        // adoptIdentifier refuses an empty identifier and a parent that already has one, so a
        // known parent is left unchanged.
        if (parentId && adoptParentId) {
            parent->adoptIdentifier(ItemIdentifier{std::move(*parentId)});
        }
        return parent;
    }
    if (parentId) {
        return KorvanaDirectory::stub(ItemIdentifier{std::move(*parentId)}, context);
    }
    return nullptr;
}

/// A rarely present value as the item keeps it: apart, or null when absent.
template <class T>
std::unique_ptr<const T> keptApart(std::optional<T> value)
{
    // An absent value costs the item one null pointer instead of room for a whole T.
    return value ? std::make_unique<const T>(std::move(*value)) : nullptr;
}

/// A copy of a value kept apart, none when absent.
template <class T>
std::optional<T> copyOf(const std::unique_ptr<const T>& value)
{
    // Hands out a copy, so a caller that reads under a lock can go on using the value after the
    // lock is released.
    return value ? std::optional<T>(*value) : std::nullopt;
}

} // namespace

BasicItem::BasicItem(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, ItemNameComponents plainName,
                     KorvanaMetaData metaData)
    : parent_(std::move(parent)),
      plainName_(std::move(plainName)),
      metaData_(std::move(metaData)),
      identifier_(std::move(identifier))
{
}

BasicItem::~BasicItem()
{
    // The item owns the identifier that adoptIdentifier released into the pointer. If none was
    // adopted the pointer is null, and deleting null does nothing.
    delete adoptedIdentifier_.load(std::memory_order_acquire);
}

// Returns true only for the call that sets the identifier. On an item without one, adopting "7"
// gives true; adopting "9" afterwards gives false and "7" stays.
bool BasicItem::adoptIdentifier(ItemIdentifier identifier)
{
    // Refuses the clear cases before anything is allocated. Two threads may both get past this
    // test; the exchange below decides between them.
    if (identifier.isEmpty() || !identifier_.isEmpty() || adoptedIdentifier_.load(std::memory_order_acquire)) {
        return false;
    }
    // Published whole in one step, and never replaced: a reader sees the
    // empty identifier or this one, and a reference it took stays valid.
    auto adopted = std::make_unique<const ItemIdentifier>(std::move(identifier));
    const ItemIdentifier* expected = nullptr;
    // Succeeds only while the pointer is still null. The thread that loses returns false, and its
    // unique_ptr frees the unused copy.
    if (!adoptedIdentifier_.compare_exchange_strong(expected, adopted.get(), std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
        return false;
    }
    // Ownership passes to the atomic pointer only after the exchange has stored it; the destructor
    // deletes it from there.
    adopted.release();
    return true;
}

bool itemsEqual(const BasicItem* a, const BasicItem* b)
{
    // A listing answered back from the cache holds the very same items.
    if (a == b) {
        return true;
    }
    // Two null pointers have already compared equal above, so here just one of them is null.
    if (a == nullptr || b == nullptr) {
        return false;
    }
    // The exact types are compared first, so a file and a directory with the same identifier and
    // name are not equal.
    return typeid(*a) == typeid(*b) && a->isEqual(*b);
}

// The encryption state is read through parent_, because the parameter has already been moved into
// the base by then. It is taken from the parent once, at construction. The services are held
// weakly, so users must lock them and cope with their being gone.
InternalBasicItem::InternalBasicItem(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent,
                                     ItemNameComponents plainName, KorvanaMetaData metaData,
                                     std::shared_ptr<const ItemServices> services)
    : BasicItem(std::move(identifier), std::move(parent), std::move(plainName), std::move(metaData)),
      services_(std::move(services))
{
    // Everything below an encrypted directory is encrypted.
    isEncrypted_ = parent_ && parent_->isEncrypted();
}

std::optional<BusinessError> InternalBasicItem::error() const
{
    const std::lock_guard lock(stateMutex_);
    return copyOf(error_);
}

// Passing no value clears an earlier error, and with it that reason for needsToBeRefetched to
// return true.
void InternalBasicItem::setError(std::optional<BusinessError> error)
{
    const std::lock_guard lock(stateMutex_);
    error_ = keptApart(std::move(error));
}

bool InternalBasicItem::needsToBeRefetched() const
{
    {
        // The inner block releases the lock before attachedCryptoItemInfo takes stateMutex_
        // itself; a thread must not lock an ordinary mutex it already holds.
        const std::lock_guard lock(stateMutex_);
        if (error_) {
            return true;
        }
    }
    if (!isEncrypted_) {
        return false;
    }
    // An encrypted item needs fetching until its crypto information is in.
    return attachedCryptoItemInfo() == nullptr;
}

std::optional<ShareInfo> InternalBasicItem::shareInfo() const
{
    const std::lock_guard lock(stateMutex_);
    return copyOf(shareInfo_);
}

void InternalBasicItem::setShareInfo(std::optional<ShareInfo> info)
{
    const std::lock_guard lock(stateMutex_);
    shareInfo_ = keptApart(std::move(info));
}

// Returns a shared pointer, so the information stays alive for the caller even if another thread
// attaches a different one meanwhile.
std::shared_ptr<crypto::CryptoItemInfo> InternalBasicItem::attachedCryptoItemInfo() const
{
    const std::lock_guard lock(stateMutex_);
    return cryptoItemInfo_;
}

void InternalBasicItem::attachCryptoItemInfo(std::shared_ptr<crypto::CryptoItemInfo> info)
{
    const std::lock_guard lock(stateMutex_);
    cryptoItemInfo_ = std::move(info);
}

// Attached crypto information takes precedence, so the name can change during the item's life,
// while plainName_ keeps the name the item was made with. Equality and hashes use this name, but a
// file's path uses plainName_.
ItemNameComponents InternalBasicItem::name() const
{
    if (const auto info = attachedCryptoItemInfo()) {
        return ItemNameComponents(info->decryptedName(), itemType());
    }
    return plainName_;
}

APIFacadeCommonParameter InternalBasicItem::toAPIFacadeCommonParameter() const
{
    return APIFacadeCommonParameter{queryParameters(), KorvanaDispatchQueue::businessProcessingQueue(), scope_};
}

namespace {

/// `item` once the crypto applicator of the context's crypto helper has
/// settled its crypto information by `option`.
template <class Item>
std::shared_ptr<Item> withCryptoApplied(std::shared_ptr<Item> item, const std::vector<DirectoryItemSibling>& siblings,
                                        const CryptoItemInfoOption& option, const ItemContext& context)
{
    // A null item, as fromAPI returns for a refused record, passes straight through. Without a
    // crypto helper the item comes back as it was.
    if (item && context.cryptoHelper) {
        context.cryptoHelper->applicator().synchronouslyApplyCrypto(item, option, siblings, context);
    }
    return item;
}

} // namespace

// ---------------------------------------------------------------- directory

KorvanaDirectory::KorvanaDirectory(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent,
                                   std::string plainName, std::vector<std::string> components, std::int64_t itemCount,
                                   KorvanaMetaData metaData, const ItemContext& context)
    : InternalBasicItem(std::move(identifier), std::move(parent),
                        ItemNameComponents(plainName, BasicItemType::directory), std::move(metaData),
                        context.services),
      itemCount_(itemCount)
{
    // Makes the path end in the directory's own name. Components [docs] with the name "a" become
    // [docs, a], [docs, a] stays as it is, and no path at all gives [a]. The name was copied into
    // the base, not moved, because it is read again here and below.
    if (!plainName.empty() && (components.empty() || components.back() != plainName)) {
        components.push_back(plainName);
    }
    // A directory whose name is "/" has just gained that as its only component. Dropping it leaves
    // the list empty, which path() renders as "/".
    if (!components.empty() && (components.front().empty() || components.front() == "/")) {
        components.erase(components.begin());
    }
    pathComponents_ = std::move(components);
    // Below an encrypted directory everything is encrypted; at the top the
    // account's encrypted directory is known by its stored name.
    isEncrypted_ = isEncrypted_ ||
                   (context.cryptoDirectoryInfoType && context.cryptoDirectoryInfoType->isRootDirectory(plainName)) ||
                   (context.cryptoHelper && context.cryptoHelper->isRootDirectory(plainName));
    if (pathComponents_.empty() && !parent_) {
        flags_.rawValue |= DirectoryFlags::rootDirectoryBit;
    }
    // Calls the member function through this, because the parameter of the same name has been
    // moved from.
    if (context.homeDirectoryIdentifier && *context.homeDirectoryIdentifier == this->identifier()) {
        flags_.rawValue |= DirectoryFlags::homeDirectoryBit;
    }
    if (context.homeDirectoryIdentifier && context.homeDirectoryPath) {
        // The home's path as plain components (no "root" dropping: it is a
        // directory path already), then the upload folder below it.
        std::vector<std::string> autoUpload;
        std::string_view rest = *context.homeDirectoryPath;
        while (!rest.empty()) {
            // Without a further slash find returns npos, and min turns that into the end of the
            // text. An empty piece, as before a leading slash, is skipped.
            const auto end = std::min(rest.find('/'), rest.size());
            if (end > 0) {
                autoUpload.emplace_back(rest.substr(0, end));
            }
            // Steps over the slash as well, but not past the end, since remove_prefix must not be
            // given more than the view holds.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        autoUpload.emplace_back(autoUploadFolderName);
        // The length is tested first because std::equal reads as many path components as
        // autoUpload has. With the home "/home/u" the prefix has three parts: the upload folder
        // and anything below it match, while [home, u] is too short.
        if (pathComponents_.size() >= autoUpload.size() &&
            std::equal(autoUpload.begin(), autoUpload.end(), pathComponents_.begin())) {
            flags_.rawValue |= DirectoryFlags::autoUploadDirectoryBit;
        }
    }
}

// Drops empty pieces and a single leading "root". "/root/docs//a/" gives [docs, a], and
// "root/root/a" gives [root, a].
std::vector<std::string> KorvanaDirectory::splitPath(std::string_view path)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    // Each round moves start one past the slash or the end of the text. After the last piece start
    // is size + 1, which ends the loop.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (!components.empty() && components.front() == "root") {
        components.erase(components.begin());
    }
    return components;
}

std::shared_ptr<KorvanaDirectory> KorvanaDirectory::make(ItemIdentifier identifier,
                                                         std::shared_ptr<KorvanaDirectory> parent,
                                                         std::string plainName, const std::optional<std::string>& path,
                                                         std::int64_t itemCount, KorvanaMetaData metaData,
                                                         const ItemContext& context)
{
    auto components = path ? splitPath(*path) : std::vector<std::string>{};
    return std::shared_ptr<KorvanaDirectory>(new KorvanaDirectory(std::move(identifier), std::move(parent),
                                                                  std::move(plainName), std::move(components),
                                                                  itemCount, std::move(metaData), context));
}

// Stands in for a directory of which only the identifier is known. The empty name keeps the
// constructor from adding a path component.
std::shared_ptr<KorvanaDirectory> KorvanaDirectory::stub(ItemIdentifier identifier, const ItemContext& context)
{
    return make(std::move(identifier), nullptr, "", std::nullopt, 0, KorvanaMetaData::directoryDefault(), context);
}

std::shared_ptr<KorvanaDirectory> KorvanaDirectory::root(const ItemContext& context)
{
    return make(ItemIdentifier{std::string(rootIdentifier)}, nullptr, "root", std::string("/"), 0,
                KorvanaMetaData::directoryDefault(), context);
}

std::shared_ptr<KorvanaDirectory> KorvanaDirectory::fromAPI(const nlohmann::json& record,
                                                            std::shared_ptr<KorvanaDirectory> parent,
                                                            const ItemContext& context)
{
    // Logs the refused record and returns null, so each failing check below ends the same way.
    const auto fail = [&record]() -> std::shared_ptr<KorvanaDirectory> {
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .error("unable to create Directory from " + business::record::described(record));
        return nullptr;
    };
    if (!record.is_object() || record.empty()) {
        return fail();
    }
    auto identifier = record::text(record, "id");
    auto name = record::decodedText(record, "name");
    auto path = record::decodedText(record, "path");
    auto metaData = KorvanaMetaData::fromAPI(record, KorvanaMetaData::RecordKind::directory);
    // One missing value refuses the whole record. An item is not made with gaps filled in.
    if (!identifier || !name || !path || !metaData) {
        return fail();
    }
    // A missing member count becomes -1, which keeps it apart from 0, the count of an empty
    // directory.
    const auto itemCount = record::integer(record, "nmembers").value_or(-1);
    auto directory = make(ItemIdentifier{std::move(*identifier)},
                          parentFromRecord(record, std::move(parent), context, /*adoptParentId=*/true),
                          std::move(*name), *path, itemCount, std::move(*metaData), context);
    directory->setShareInfo(ShareInfo::fromItemRecord(record, BasicItemType::directory, context.sharingDefaults));
    return directory;
}

std::shared_ptr<KorvanaDirectory> KorvanaDirectory::fromAPI(const nlohmann::json& record,
                                                            const std::vector<DirectoryItemSibling>& siblings,
                                                            std::shared_ptr<KorvanaDirectory> parent,
                                                            const CryptoItemInfoOption& cryptoItemInfoOption,
                                                            const ItemContext& context)
{
    return withCryptoApplied(fromAPI(record, std::move(parent), context), siblings, cryptoItemInfoOption, context);
}

// Puts back the "root" that splitPath removed. For [docs, a] and the name "f" the result is [root,
// docs, a, f].
std::vector<std::string> KorvanaDirectory::cryptoFilePathComponents(const std::string& name) const
{
    std::vector<std::string> components{"root"};
    components.insert(components.end(), pathComponents_.begin(), pathComponents_.end());
    components.push_back(name);
    return components;
}

// Holds a value in every case, "/" when there are no components, so queryParameters and
// debugDescription dereference it without a test. [docs, a] gives "/docs/a".
std::optional<std::string> KorvanaDirectory::path() const
{
    std::string out;
    for (const auto& component : pathComponents_) {
        out += '/';
        out += component;
    }
    return out.empty() ? std::string("/") : out;
}

nlohmann::json KorvanaDirectory::queryParameters() const
{
    if (*this == *root()) {
        return {{"path", "/"}};
    }
    // One read: the identifier may be taken on another thread meanwhile.
    const ItemIdentifier& id = identifier();
    // The identifier is sent only in the user's own space. In other scopes, or while the
    // identifier is still empty, the directory is addressed by its path.
    if (!id.isEmpty() && scope_.kind() == api::AccessTokenScope::Kind::userSpace) {
        return {{"pid", id.value}};
    }
    std::string joined = *path();
    // The size test keeps a lone "/" from becoming an empty path, while "/a/" is shortened to
    // "/a".
    if (joined.size() > 1 && joined.back() == '/') {
        joined.pop_back();
    }
    return {{"path", joined}};
}

std::shared_ptr<crypto::CryptoDirectoryInfo> KorvanaDirectory::cryptoItemInfo() const
{
    // Only directory information is ever attached to a directory.
    return std::static_pointer_cast<crypto::CryptoDirectoryInfo>(attachedCryptoItemInfo());
}

void KorvanaDirectory::setCryptoItemInfo(std::shared_ptr<crypto::CryptoDirectoryInfo> info)
{
    attachCryptoItemInfo(std::move(info));
}

// Gives the entries the directory adds to cacheItemCount: 0 when plain, 1 when encrypted, 2 when
// its crypto information has overflow data as well.
std::int64_t KorvanaDirectory::cacheWeightAsParent() const
{
    if (!isEncrypted_) {
        return 0;
    }
    const auto info = attachedCryptoItemInfo();
    return info && info->overflowData() ? 2 : 1;
}

// Mixes in the same fields that operator== compares, so a change to one needs the same change in
// the other. The value can change when an identifier is adopted or crypto information is attached,
// so an item should not sit in a hashed container while that happens.
std::size_t KorvanaDirectory::hashValue() const noexcept
{
    std::size_t seed = 0;
    combineHash(seed, hashText(identifier().value));
    combineHash(seed, hashText(name().fullName));
    combineHash(seed, pathComponents_.size());
    for (const auto& component : pathComponents_) {
        combineHash(seed, hashText(component));
    }
    combineHash(seed, 1);
    combineHash(seed, metaData_.hashValue());
    combineHash(seed, std::hash<std::int64_t>{}(itemCount_));
    return seed;
}

// Flags, share information and a stored error do not count: two directories that differ only in
// these are equal.
bool operator==(const KorvanaDirectory& a, const KorvanaDirectory& b)
{
    return a.identifier() == b.identifier() && a.name().fullName == b.name().fullName &&
           a.pathComponents_ == b.pathComponents_ && a.metaData_ == b.metaData_ && a.itemCount_ == b.itemCount_;
}

bool KorvanaDirectory::isEqual(const BasicItem& other) const
{
    const auto* directory = dynamic_cast<const KorvanaDirectory*>(&other);
    return directory != nullptr && *this == *directory;
}

std::string KorvanaDirectory::debugDescription() const
{
    return "<KorvanaDirectory: Identifier=" + identifier().value + ", Name=" + name().fullName + ", Path=" + *path() +
           ">";
}

// --------------------------------------------------------------------- file

KorvanaFile::KorvanaFile(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, std::string plainName,
                         std::string mimeType, KorvanaMetaData metaData, std::shared_ptr<const ItemServices> services)
    : InternalBasicItem(std::move(identifier), std::move(parent),
                        ItemNameComponents(std::move(plainName), BasicItemType::file), std::move(metaData),
                        std::move(services)),
      mimeType_(std::move(mimeType))
{
}

std::shared_ptr<KorvanaFile> KorvanaFile::make(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent,
                                               std::string plainName, std::string mimeType, KorvanaMetaData metaData,
                                               const ItemContext& context)
{
    return std::shared_ptr<KorvanaFile>(new KorvanaFile(std::move(identifier), std::move(parent), std::move(plainName),
                                                        std::move(mimeType), std::move(metaData), context.services));
}

std::shared_ptr<KorvanaFile> KorvanaFile::fromAPI(const nlohmann::json& record,
                                                  std::shared_ptr<KorvanaDirectory> parent, const ItemContext& context)
{
    // Works as in KorvanaDirectory::fromAPI, but reports to the caching channel.
    const auto fail = [&record]() -> std::shared_ptr<KorvanaFile> {
        BusinessLog::channel(BusinessLogChannel::caching)
            .error("unable to create File from " + business::record::described(record));
        return nullptr;
    };
    if (!record.is_object() || record.empty()) {
        return fail();
    }
    auto identifier = record::text(record, "id");
    auto name = record::decodedText(record, "name");
    auto mimeType = record::text(record, "mime_type");
    auto metaData = KorvanaMetaData::fromAPI(record, KorvanaMetaData::RecordKind::file);
    if (!identifier || !name || !mimeType || !metaData) {
        return fail();
    }
    // A file record does not give its parent_id to a parent known only by its path. In a listing,
    // PagedItems::addRecord has already done that before it calls this.
    auto file = make(ItemIdentifier{std::move(*identifier)},
                     parentFromRecord(record, std::move(parent), context, /*adoptParentId=*/false),
                     std::move(*name), std::move(*mimeType), std::move(*metaData), context);
    // These fields are written without the lock because no other thread can have the new file yet.
    file->imageDetails_ = keptApart(ImageDetails::fromAPI(record));
    file->shareInfo_ = keptApart(ShareInfo::fromItemRecord(record, BasicItemType::file, context.sharingDefaults));
    return file;
}

std::shared_ptr<KorvanaFile> KorvanaFile::fromAPI(const nlohmann::json& record,
                                                  const std::vector<DirectoryItemSibling>& siblings,
                                                  std::shared_ptr<KorvanaDirectory> parent,
                                                  const CryptoItemInfoOption& cryptoItemInfoOption,
                                                  const ItemContext& context)
{
    return withCryptoApplied(fromAPI(record, std::move(parent), context), siblings, cryptoItemInfoOption, context);
}

// Needs a parent; without one there is no path, and debugDescription prints "nil". The name
// appended is plainName_, not the decrypted one.
std::optional<std::string> KorvanaFile::path() const
{
    if (!parent_) {
        return std::nullopt;
    }
    auto base = parent_->path();
    if (!base) {
        return std::nullopt;
    }
    // The top directory's path already ends in a slash: "/" gives "/f", while "/docs" becomes
    // "/docs/" and then "/docs/f".
    if (!base->empty() && base->back() != '/') {
        *base += '/';
    }
    return *base + plainName_.fullName;
}

// A plain file counts as 1. An encrypted one also counts its additional encryption files, so with
// two of them it weighs 3. If the services are gone, or have no cryptoFiles, it falls back to 1.
std::int64_t KorvanaFile::cacheWeightAsChildItem() const
{
    const auto services = services_.lock();
    if (!isEncrypted_ || !services || !services->cryptoFiles) {
        return 1;
    }
    return 1 + static_cast<std::int64_t>(services->cryptoFiles->additionalEncryptionFilePaths(*this).size());
}

// Unlike a directory, a file does not fall back to its path: without an identifier the parameters
// are an empty object.
nlohmann::json KorvanaFile::queryParameters() const
{
    if (identifier().isEmpty()) {
        return nlohmann::json::object();
    }
    return {{"pid", identifier().value}};
}

FileFlags KorvanaFile::flags() const
{
    const std::lock_guard lock(stateMutex_);
    return flags_;
}

void KorvanaFile::setFlags(FileFlags flags)
{
    const std::lock_guard lock(stateMutex_);
    flags_ = flags;
}

std::optional<ImageDetails> KorvanaFile::imageDetails() const
{
    const std::lock_guard lock(stateMutex_);
    return copyOf(imageDetails_);
}

void KorvanaFile::setImageDetails(std::optional<ImageDetails> details)
{
    const std::lock_guard lock(stateMutex_);
    imageDetails_ = keptApart(std::move(details));
}

// Covers the fields that operator== compares for files. name() and flags() each take stateMutex_,
// so this must not be called with that lock held.
std::size_t KorvanaFile::hashValue() const noexcept
{
    std::size_t seed = 0;
    combineHash(seed, hashText(identifier().value));
    combineHash(seed, hashText(name().fullName));
    combineHash(seed, hashText(mimeType_));
    combineHash(seed, 1);
    combineHash(seed, metaData_.hashValue());
    combineHash(seed, std::hash<std::int64_t>{}(flags().rawValue));
    return seed;
}

// Each getter locks and releases one item before the next is asked, so comparing a with b and b
// with a on two threads cannot leave them waiting for each other.
bool operator==(const KorvanaFile& a, const KorvanaFile& b)
{
    return a.identifier() == b.identifier() && a.name().fullName == b.name().fullName && a.mimeType_ == b.mimeType_ &&
           a.metaData_ == b.metaData_ && a.flags() == b.flags();
}

bool KorvanaFile::isEqual(const BasicItem& other) const
{
    const auto* file = dynamic_cast<const KorvanaFile*>(&other);
    return file != nullptr && *this == *file;
}

std::string KorvanaFile::debugDescription() const
{
    return "<KorvanaFile: Identifier=" + identifier().value + ", Name=" + name().fullName +
           ", Path=" + path().value_or("nil") + ">";
}

// ------------------------------------------------------------------ factory

namespace InternalBasicItemFactory {

PagedItems::PagedItems(std::shared_ptr<KorvanaDirectory> parentDirectory, ItemContext context,
                       CryptoItemInfoOption cryptoItemInfoOption, bool directoriesOnly)
    : parentDirectory_(std::move(parentDirectory)),
      context_(std::move(context)),
      cryptoItemInfoOption_(std::move(cryptoItemInfoOption)),
      directoriesOnly_(directoriesOnly)
{
}

bool PagedItems::keepsSiblings() const
{
    // Only the crypto applicator looks at the siblings: without a crypto
    // helper nobody does, and their copies of every name are not kept.
    return cryptoItemInfoOption_.kind() != CryptoItemInfoOption::Kind::doNotFetch && context_.cryptoHelper;
}

// Collects the siblings of the page first, then reports whether items can be made from it.
// Siblings are kept even for records that give no item, such as files when only directories are
// wanted.
bool PagedItems::prepare(const nlohmann::json& records)
{
    if (keepsSiblings() && records.is_array()) {
        siblings_.reserve(siblings_.size() + records.size());
        for (const auto& record : records) {
            if (auto sibling = DirectoryItemSibling::fromAPI(record)) {
                siblings_.push_back(std::move(*sibling));
            }
        }
    }
    if (!parentDirectory_ || !records.is_array()) {
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .error("no items made: the listing is not a list of records or has no directory");
        return false;
    }
    items_.reserve(items_.size() + records.size());
    return true;
}

// Leaves the caller's records untouched; the overload below empties them.
void PagedItems::add(const nlohmann::json& records)
{
    if (!prepare(records)) {
        return;
    }
    for (const auto& record : records) {
        addRecord(record);
    }
}

void PagedItems::add(nlohmann::json&& records)
{
    // prepare has read the siblings from the whole page by now, so the records can be dropped one
    // by one afterwards.
    if (!prepare(records)) {
        return;
    }
    // A parsed record takes far more room than the item made of it: each
    // goes as soon as its item is made, so a page's records and all of its
    // items are never held at once.
    for (auto& record : records) {
        addRecord(record);
        record = nullptr;
    }
}

void PagedItems::add(PageRecords&& records)
{
    const bool siblings = keepsSiblings();
    if (siblings) {
        siblings_.reserve(siblings_.size() + records.size());
    }
    // Without a directory no items are made, but the records are still taken, which yields their
    // siblings and empties the store.
    if (parentDirectory_) {
        items_.reserve(items_.size() + records.size());
    } else {
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .error("no items made: the listing is not a list of records or has no directory");
    }
    // Only one record is decoded at a time, so its sibling and its item are both made before the
    // next one arrives.
    records.take([&](nlohmann::json&& record) {
        if (siblings) {
            if (auto sibling = DirectoryItemSibling::fromAPI(record)) {
                siblings_.push_back(std::move(*sibling));
            }
        }
        if (parentDirectory_) {
            addRecord(record);
        }
    });
}

const std::string& PageRecords::key() const
{
    // The string is static, so the returned reference stays valid after the object is gone.
    static const std::string members = "members";
    return members;
}

// Forgets what was packed so far, so that a listing can be read from its beginning again without
// doubled records.
void PageRecords::restart()
{
    packed_.clear();
    ends_.clear();
    allRecords_ = true;
}

void PageRecords::element(nlohmann::json&& value)
{
    // A value that is not an object is left out and only remembered through allRecords_, which
    // stays false until restart.
    if (!value.is_object()) {
        allRecords_ = false;
        return;
    }
    // Appends the record's bytes to those already there and notes where they end. Records of 10
    // and 25 bytes give the ends 10 and 35.
    nlohmann::json::to_cbor(value, packed_);
    ends_.push_back(packed_.size());
}

void PageRecords::take(const std::function<void(nlohmann::json&&)>& receive)
{
    // Each record begins where the one before it ended. With the ends 10 and 35, the first is
    // bytes 0 to 10 and the second 10 to 35, the end not included.
    std::size_t start = 0;
    for (const auto end : ends_) {
        // Packed here from a decoded record: it decodes again.
        receive(nlohmann::json::from_cbor(packed_.begin() + static_cast<std::ptrdiff_t>(start),
                                          packed_.begin() + static_cast<std::ptrdiff_t>(end)));
        start = end;
    }
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<std::uint8_t>().swap(packed_);
    std::vector<std::size_t>().swap(ends_);
}

// Expects parentDirectory_ to be set; both add paths check that before they call it.
void PagedItems::addRecord(const nlohmann::json& record)
{
    const auto type = record.is_object() ? record::text(record, "type") : std::nullopt;
    // A record that is no object, or has no type, holds no value here. It differs from both names
    // and is logged and left out.
    if (type != std::optional<std::string>("dir") && type != std::optional<std::string>("file")) {
        BusinessLog::channel(BusinessLogChannel::directoryListing)
            .error("unknown item type (" +
                   (type ? "Optional(" + business::record::described(json(*type)) + ")" : std::string("nil")) +
                   " for: " + business::record::described(record) + ")");
        return;
    }
    // Files are passed over without a log entry, since leaving them out is what was asked for.
    if (directoriesOnly_ && *type == "file") {
        return;
    }
    // A listed directory known only by its path takes the identifier its
    // children name; a record naming another parent gets a stub of its own.
    auto parent = parentDirectory_;
    if (auto parentId = record::text(record, "parent_id")) {
        parentDirectory_->adoptIdentifier(ItemIdentifier{*parentId});
        // Compared after the adoption, so a directory that has just taken the identifier matches.
        // If the listed directory is "5" and the record names "9", the item gets a stub for "9" as
        // its parent.
        if (*parentId != parentDirectory_->identifier().value) {
            parent = KorvanaDirectory::stub(ItemIdentifier{std::move(*parentId)}, context_);
        }
    }
    // fromAPI returns null for an unusable record and has logged it, so the listing goes on
    // without that item.
    if (*type == "dir") {
        if (auto directory = KorvanaDirectory::fromAPI(record, std::move(parent), context_)) {
            items_.push_back(std::move(directory));
        }
    } else if (auto file = KorvanaFile::fromAPI(record, std::move(parent), context_)) {
        items_.push_back(std::move(file));
    }
}

// To be called once, after the last page, since it moves the items out of the object. The crypto
// step waits until here because a sibling it needs may be on a later page than the item itself.
Result PagedItems::finish() &&
{
    Result result;
    result.items = std::move(items_);
    for (auto& item : result.items) {
        if (item->itemType() == BasicItemType::directory) {
            // Moves the pointer out of the list for the cast and puts it back below. The static
            // cast holds because itemType was tested just before.
            auto directory = withCryptoApplied(std::static_pointer_cast<KorvanaDirectory>(std::move(item)), siblings_,
                                               cryptoItemInfoOption_, context_);
            // Read after the crypto step, so its outcome counts. Only directories are considered;
            // an encrypted file does not set the flag.
            result.hasEncryptedChild = result.hasEncryptedChild || directory->isEncrypted();
            item = std::move(directory);
        } else {
            item = withCryptoApplied(std::static_pointer_cast<KorvanaFile>(std::move(item)), siblings_,
                                     cryptoItemInfoOption_, context_);
        }
    }
    return result;
}

Result makeItemsAndCheckForEncryptedChild(const nlohmann::json& records,
                                          const std::shared_ptr<KorvanaDirectory>& parentDirectory,
                                          const ItemContext& context, const CryptoItemInfoOption& cryptoItemInfoOption)
{
    PagedItems items(parentDirectory, context, cryptoItemInfoOption);
    items.add(records);
    return std::move(items).finish();
}

std::vector<std::shared_ptr<InternalBasicItem>> makeItems(const nlohmann::json& records,
                                                          const std::shared_ptr<KorvanaDirectory>& parentDirectory,
                                                          const ItemContext& context,
                                                          const CryptoItemInfoOption& cryptoItemInfoOption)
{
    return makeItemsAndCheckForEncryptedChild(records, parentDirectory, context, cryptoItemInfoOption).items;
}

} // namespace InternalBasicItemFactory

// ----------------------------------------------------------------- siblings

std::optional<DirectoryItemSibling> DirectoryItemSibling::fromAPI(const nlohmann::json& record)
{
    if (!record.is_object() || record.empty()) {
        return std::nullopt;
    }
    // Asks only for an identifier and a name, so a record too incomplete to become an item can
    // still be a sibling.
    auto identifier = record::text(record, "id");
    auto name = record::decodedText(record, "name");
    if (!identifier || !name) {
        return std::nullopt;
    }
    return DirectoryItemSibling{ItemIdentifier{std::move(*identifier)}, std::move(*name)};
}

std::vector<DirectoryItemSibling> DirectoryItemSibling::siblings(const nlohmann::json& records)
{
    std::vector<DirectoryItemSibling> out;
    if (!records.is_array()) {
        return out;
    }
    for (const auto& record : records) {
        if (auto sibling = fromAPI(record)) {
            out.push_back(std::move(*sibling));
        }
    }
    return out;
}

nlohmann::json DirectoryItemSibling::queryParameters() const
{
    return {{"pid", identifier.value}};
}

// Returns the first exact match, or null. The pointer leads into the caller's vector and is valid
// only until that vector changes.
const DirectoryItemSibling* itemWithName(const std::vector<DirectoryItemSibling>& siblings, std::string_view name)
{
    for (const auto& sibling : siblings) {
        if (sibling.name == name) {
            return &sibling;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------ listing info

std::int64_t DirectoryInfo::cacheItemCount() const
{
    // Adds up weights, not items. Three encrypted files with one additional file each weigh 6; an
    // encrypted directory with overflow data adds 2, which makes 8.
    std::int64_t count = 0;
    for (const auto& item : internalItems) {
        count += item->cacheWeightAsChildItem();
    }
    if (directory) {
        count += directory->cacheWeightAsParent();
    }
    return count;
}

// Compares this cached listing with a freshly read directory. The first difference found is enough
// to make it outdated.
bool DirectoryInfo::isOutdated(const KorvanaDirectory& reference) const
{
    // A listing without a directory counts as having no hash. The conditional yields a temporary,
    // which the const reference keeps alive to the end of the function.
    const auto& cached = directory ? directory->metaData().itemHashContainer : std::nullopt;
    const auto& fresh = reference.metaData().itemHashContainer;
    // A hash on one side only means a change. If both are missing they prove nothing, and the
    // checks below decide.
    if (cached.has_value() != fresh.has_value()) {
        return true;
    }
    if (cached && !(*cached == *fresh)) {
        return true;
    }
    // Catches added or removed entries even where no hash is available: three plain cached files
    // against a count of four are outdated.
    if (cacheItemCount() != reference.itemCount()) {
        return true;
    }
    // A listing that matches is still fetched again if one of its items holds an error or lacks
    // its crypto information.
    for (const auto& item : internalItems) {
        if (item->needsToBeRefetched()) {
            return true;
        }
    }
    return false;
}

bool operator==(const DirectoryInfo& a, const DirectoryInfo& b)
{
    // Once the presence of both directories agrees, testing a.directory alone is enough before
    // both are dereferenced.
    if (static_cast<bool>(a.directory) != static_cast<bool>(b.directory)) {
        return false;
    }
    if (a.directory && !(*a.directory == *b.directory)) {
        return false;
    }
    if (a.internalItems.size() != b.internalItems.size()) {
        return false;
    }
    // Compares position by position, so the same items in another order make the listings unequal.
    for (std::size_t i = 0; i < a.internalItems.size(); ++i) {
        if (!itemsEqual(a.internalItems[i].get(), b.internalItems[i].get())) {
            return false;
        }
    }
    return true;
}

} // namespace korvana::business
