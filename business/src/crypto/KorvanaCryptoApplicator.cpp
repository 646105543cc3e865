/*
 * Gives encrypted directories and files their crypto information and blocks the caller until that
 * is settled. `synchronouslyApplyCrypto` first acts on the option, then `runAndWait` moves the
 * work to the applicator's queue, where the item is checked, the cached copy is tried and, failing
 * that, the crypto helper is asked. The outcome is written to the item itself. A file that has to
 * be fetched needs its parent's crypto information, so parents have to be settled before their
 * files.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoApplicator.h>

#include <KorvanaCrypto/CryptoConstants.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <future>

namespace korvana::business {

namespace {

/// The signed-in user's key pair; none without a user, a stored key, or a
/// key that opens here.
std::shared_ptr<const crypto::KeyPair> keyPairOf(const std::shared_ptr<User>& user)
{
    // The inner call picks the overload for a user's crypto key, so this isn't a recursion.
    return user ? keyPairOf(user->cryptoKey()) : nullptr;
}

/// Both without server hashes, or both with the same ones.
bool hashesMatch(const KorvanaMetaData& cached, const KorvanaMetaData& fresh)
{
    // Hashes on one side only count as a difference, so an item that has just gained or lost them
    // is looked up afresh.
    return cached.itemHashContainer == fresh.itemHashContainer;
}

std::string hashDescription(const KorvanaMetaData& metaData)
{
    return metaData.itemHashContainer ? metaData.itemHashContainer->debugDescription() : std::string("nil");
}

/// Items are named in log lines by identifier and listed name only: their
/// crypto information holds keys.
std::string logName(const InternalBasicItem& item)
{
    return "(" + item.identifier().value + ", " + item.plainName().fullName + ")";
}

/// A lookup needs the signed-in user's key pair and a crypto helper.
bool canLookUp(const ItemContext& context)
{
    // The key pair is only tested for here and then dropped; `fetchCryptoInfo` is handed the user,
    // not the pair.
    return context.currentUser && keyPairOf(context.currentUser) && context.cryptoHelper;
}

/// Gives `item` the crypto information of its cached copy while the server's
/// hashes of the item are unchanged; true when it did.
template <class Item>
bool tookCachedInfo(const std::shared_ptr<Item>& item, const ItemContext& context)
{
    // The conditional yields a temporary, not a reference into `services`; binding it to a const
    // reference keeps it alive to the end of the function.
    const auto& cache = context.services ? context.services->cache : nullptr;
    if (!cache) {
        return false;
    }
    constexpr bool isDirectory = std::is_same_v<Item, KorvanaDirectory>;
    std::shared_ptr<Item> cached;
    // Has to be `if constexpr`: the result must convert to `shared_ptr<Item>`, so only the lookup
    // that fits `Item` may be compiled.
    if constexpr (isDirectory) {
        cached = cache->cachedDirectory(item->identifier(), item->parentDirectory());
    } else {
        cached = cache->cachedFile(item->identifier(), item->parentDirectory());
    }
    auto info = cached ? cached->cryptoItemInfo() : nullptr;
    // `info` is null when there is no cached copy, so testing it first also guards the use of
    // `cached` after it.
    if (!info || !hashesMatch(cached->metaData(), item->metaData())) {
        return false;
    }
    BusinessLog::channel(BusinessLogChannel::crypto)
        .debug("Cache up to date for " + logName(*item) + ". Getting crypto info from it. " +
               (isDirectory ? "cached Hash : " : "Hash: ") + hashDescription(cached->metaData()));
    item->setCryptoItemInfo(std::move(info));
    return true;
}

/// Runs `work` on `queue` and waits until it calls the completion it is
/// handed. Never on `queue` itself nor on the main queue: the completion
/// needs `queue`, and the main queue must stay responsive.
void runAndWait(const std::shared_ptr<platform::DispatchQueue>& queue,
                std::function<void(std::function<void()> done)> work)
{
    assertNotOnQueue(queue);
    assertNotOnQueue(platform::DispatchQueue::main());
    // Shared because `std::function` needs copyable callables and a promise can only be moved. The
    // copy in the completion also keeps the promise alive while `set_value` runs, even if the
    // waiting thread has already returned. The work must call its completion no more than once, as
    // a second `set_value` throws.
    auto settled = std::make_shared<std::promise<void>>();
    auto future = settled->get_future();
    queue->async([work = std::move(work), settled] {
        work([settled] { settled->set_value(); });
    });
    // Has to be a named object declared before the wait, so that it lasts until the wait is over.
    // An unnamed temporary would be gone before `wait` begins.
    const platform::ThreadPool::BlockingWait blocking;
    future.wait();
}

// Runs on `queue` and calls `completion` once on each path that ends here; after a fetch, the
// helper's callback does it. Failures are stored on the directory as its error, since the
// completion carries no result.
void applyToDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                      const std::vector<DirectoryItemSibling>& siblings, const ItemContext& context,
                      const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> completion)
{
    if (!directory->isEncrypted()) {
        completion();
        return;
    }
    if (directory->cryptoItemInfo()) {
        directory->setError(BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
        completion();
        return;
    }
    if (!canLookUp(context)) {
        directory->setError(BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
        completion();
        return;
    }
    // Tried before the fetch, so a directory with unchanged hashes costs no call to the helper.
    if (tookCachedInfo(directory, context)) {
        completion();
        return;
    }
    BusinessLog::channel(BusinessLogChannel::crypto).debug("Applying Crypto for Directory: " + logName(*directory));
    context.cryptoHelper->fetchCryptoInfo(
        directory, siblings, context.currentUser, queue,
        [directory, completion = std::move(completion)](CryptoHelper::CryptoInfoResult result) {
            if (!result) {
                directory->setError(result.error());
            } else if (auto info = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(*result)) {
                directory->setCryptoItemInfo(std::move(info));
            } else {
                directory->setError(BusinessError::cryptoError(
                    "the crypto information of " + logName(*directory) +
                    " does not conform to CryptoDirectoryInfoHelper & CryptoItemInfo"));
            }
            // Comes last because it wakes the thread in `runAndWait`, which may read the directory
            // at once. Called earlier, it would let that thread race with the setters above.
            completion();
        });
}

// Reports through the flag and sets no error on the file, unlike `applyToDirectory`. `true` means
// the file needs nothing more, `false` that it is encrypted and still has no crypto information.
void applyToFile(const std::shared_ptr<KorvanaFile>& file, const std::vector<DirectoryItemSibling>& siblings,
                 const ItemContext& context, const std::shared_ptr<platform::DispatchQueue>& queue,
                 std::function<void(bool)> completion)
{
    if (!file->isEncrypted() || file->cryptoItemInfo()) {
        completion(true);
        return;
    }
    // Stands before `canLookUp`, so these files are marked hidden even when no user is signed in,
    // and they are never looked up.
    if (crypto::hasKeyOrOverflowExtension(file->name().fullName)) {
        file->setFlags(FileFlags{FileFlags::hiddenCryptoFileBit});
        completion(true);
        return;
    }
    if (!canLookUp(context)) {
        completion(false);
        return;
    }
    if (tookCachedInfo(file, context)) {
        completion(true);
        return;
    }
    BusinessLog::channel(BusinessLogChannel::crypto).debug("Applying Crypto for File: " + logName(*file));
    const auto& parent = file->parentDirectory();
    // Checked after the cache, so a file with a current cached copy gets its information even if
    // the parent has none yet.
    if (!parent || !parent->cryptoItemInfo()) {
        completion(false);
        return;
    }
    context.cryptoHelper->fetchCryptoInfo(file, siblings, context.currentUser, queue,
                                          [file, completion = std::move(completion)](CryptoHelper::CryptoInfoResult result) {
                                              if (!result) {
                                                  completion(false);
                                                  return;
                                              }
                                              // No cast as for directories: a file takes any
                                              // `CryptoItemInfo`.
                                              file->setCryptoItemInfo(std::move(*result));
                                              completion(true);
                                          });
}

} // namespace

// The queue must be neither the main queue nor one that callers of `synchronouslyApplyCrypto` run
// on, as `runAndWait` asserts both.
KorvanaCryptoApplicator::KorvanaCryptoApplicator(std::shared_ptr<platform::DispatchQueue> applyCryptoQueue)
    : applyCryptoQueue_(std::move(applyCryptoQueue))
{
}

// Serial, so blocks queued by several threads run one after another instead of side by side.
std::shared_ptr<platform::DispatchQueue> KorvanaCryptoApplicator::makeQueue()
{
    return platform::DispatchQueue::create("CryptoApplicator", platform::DispatchQueue::Attribute::serial, nullptr,
                                           platform::QualityOfService::userInitiated);
}

void KorvanaCryptoApplicator::synchronouslyApplyCrypto(const std::shared_ptr<KorvanaDirectory>& directory,
                                                       const CryptoItemInfoOption& option,
                                                       const std::vector<DirectoryItemSibling>& siblings,
                                                       const ItemContext& context) const
{
    switch (option.kind()) {
    case CryptoItemInfoOption::Kind::doNotFetch:
        return;
    case CryptoItemInfoOption::Kind::useExisting:
        // Information that is null or not meant for a directory doesn't end the call: the `break`
        // below leads on to a fetch, as if `fetch` had been chosen.
        if (auto info = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(option.existingInfo())) {
            directory->setCryptoItemInfo(std::move(info));
            return;
        }
        break;
    case CryptoItemInfoOption::Kind::fetch:
        break;
    }
    // A plain directory is settled as it is: no need to wait for the queue.
    if (!directory->isEncrypted()) {
        return;
    }
    // `runAndWait` returns only once the work is done with the siblings: a
    // long listing is not copied for each of its items.
    runAndWait(applyCryptoQueue_, [directory, &siblings, &context, queue = applyCryptoQueue_](std::function<void()> done) {
        applyToDirectory(directory, siblings, context, queue, std::move(done));
    });
}

void KorvanaCryptoApplicator::synchronouslyApplyCrypto(const std::shared_ptr<KorvanaFile>& file,
                                                       const CryptoItemInfoOption& option,
                                                       const std::vector<DirectoryItemSibling>& siblings,
                                                       const ItemContext& context) const
{
    switch (option.kind()) {
    case CryptoItemInfoOption::Kind::doNotFetch:
        return;
    case CryptoItemInfoOption::Kind::useExisting:
        // Taken as given; unlike the directory overload, this one doesn't fall back to a fetch.
        file->setCryptoItemInfo(option.existingInfo());
        return;
    case CryptoItemInfoOption::Kind::fetch:
        break;
    }
    if (!file->isEncrypted()) {
        return;
    }
    // `siblings` and `context` are captured by reference, which holds only because `runAndWait`
    // blocks until the work is done. Making this call asynchronous would need copies of both.
    runAndWait(applyCryptoQueue_, [file, &siblings, &context, queue = applyCryptoQueue_](std::function<void()> done) {
        // Drops the flag, since `runAndWait` expects a completion without arguments. Callers read
        // the outcome from the file itself.
        applyToFile(file, siblings, context, queue, [done = std::move(done)](bool) { done(); });
    });
}

} // namespace korvana::business
