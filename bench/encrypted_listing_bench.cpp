// Listing a folder of encrypted files with their crypto information fetched
// (the listing's `fetch`): each file's key file is downloaded and opened by
// the crypto manager. Cold, and again with a cache that stores what the
// first listing made (unchanged server hashes: no request).
//
// The emulator runs in this process over loopback TLS; the REST client, the
// crypto helper and the applicator are the program's own.
//
// KORVANA_ENCRYPTED_FILES: how many files (default 1000).

#include "support/RestBenchSupport.h"

#include <support/MemoryFileUpload.h>

#include <support/MemoryCachingManager.h>

#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/UserManager.h>
#include <KorvanaBusiness/crypto/KorvanaCryptoHelper.h>

#include <KorvanaCryptoKvCrypt/KvCryptoManager.h>

#include <KorvanaCrypto/CryptoCreationInfo.h>
#include <KorvanaCrypto/CryptoCreationInfoFile.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/KeyPair.h>

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <fmt/format.h>

#include <future>
#include <stdexcept>

namespace {

namespace api = korvana::api;
namespace business = korvana::business;
namespace crypto = korvana::crypto;
using namespace korvana::bench;


// Takes the result by value so that the content can be moved out, which also works for types that
// cannot be copied. The text in what tells which step of the setup failed.
template <class T>
T orThrow(korvana::common::Result<T, crypto::CryptoError> result, const char* what)
{
    if (!result) {
        throw std::runtime_error(std::string(what) + ": " + result.error().description());
    }
    return std::move(*result);
}

// Blocks until the server has answered, so a caller can count on the file being there. It goes
// through the shared KorvanaManager, so the client must be set up before the first upload.
void upload(const std::string& directory, const std::string& name, const std::vector<std::uint8_t>& content)
{
    Waiter<api::JSONObject> waiter;
    api::KorvanaManager::shared().uploadFileOnPath(directory, api::testing::MemoryFileUpload(name, content), nullptr,
                                                   waiter.completion());
    if (auto result = waiter.wait(); !result) {
        throw std::runtime_error("upload of " + name + " failed: " + result.error().description());
    }
}

// A key that is already open: keyPair() hands out the pair given at construction, and the rest are
// the smallest answers the interface allows. verifyPassword() refuses each password and
// changePassword() yields nothing, so it serves only code that needs the pair itself.
class OpenKey final : public business::InternalCryptoKey {
public:
    explicit OpenKey(std::shared_ptr<const crypto::KeyPair> pair) : pair_(std::move(pair)) {}
    std::optional<std::string> stringRepresentation() const override { return std::nullopt; }
    std::optional<std::vector<std::uint8_t>> qrCodeImageData() const override { return std::nullopt; }
    void remove() override {}
    std::optional<std::vector<std::uint8_t>> changePassword(const std::string&) override { return std::nullopt; }
    bool verifyPassword(const std::string&) const override { return false; }
    korvana::common::Result<void, crypto::CryptoError> migrateToPlainKeyIfNeeded() override { return {}; }
    std::shared_ptr<const crypto::KeyPair> keyPair() const override { return pair_; }

private:
    std::shared_ptr<const crypto::KeyPair> pair_;
};

struct Phase {
    double seconds = 0;
    std::size_t requests = 0;
    // VmHWM is the highest resident size of the whole process so far, with the emulator and the
    // setup included. It does not drop between phases, so the cached figure tells only whether the
    // second listing went beyond the first.
    long peakKiB = 0;
    std::size_t decrypted = 0;
};

int run()
{
    const std::size_t count = environmentNumber("KORVANA_ENCRYPTED_FILES", 1000);
    korvana::emulator::EmulatorServer server;
    server.start(korvana::emulator::EmulatorOptions{});
    const auto userId = server.addUser("alice");
    // Not mentioned again, but it has to be created before the first call on the shared
    // KorvanaManager and stay alive until run() ends.
    ClientAgainstEmulator client(server.certificateFile().string(), server.baseURL(), server.issueToken(userId));

    // The tree: the account's top-level directory with its key file inside,
    // and the files, each with its key file.
    auto manager = std::make_shared<crypto::KvCryptoManager>();
    // A new pair on each run. The same object creates the directory, backs the user's key and
    // later serves the cache converter; a different pair in one of these places could not open
    // what the others made.
    std::shared_ptr<const crypto::KeyPair> pair = orThrow(manager->keyPairType()->generate(), "key pair");
    const auto top = orThrow(pair->newRootDirectory("Vault", "alice"), "top-level directory");
    const auto topPath = "/" + top->encryptedName();
    {
        // The directory must exist before anything is uploaded into it, so its creation is awaited
        // here.
        Waiter<api::JSONObject> made;
        api::KorvanaManager::shared().createDirectory({{"path", topPath}}, api::AccessTokenScope::userSpace(),
                                                      made.completion());
        if (!made.wait()) {
            throw std::runtime_error("the top-level directory was not made");
        }
    }
    // "alice" is given to newRootDirectory, to this key name and to the account id below. Change
    // the three together, as the name of the key file is derived from it.
    upload(topPath, orThrow(manager->infoType().directory->topLevelDirectoryKeyName("alice"), "key name"),
           top->keyData());
    // Holds the directory's key, under which each file's information is made. The same object is
    // set on the listed directory later, so the listing has the key that fits the files.
    const auto topInfo = std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(top->cryptoItemInfo());
    for (std::size_t index = 0; index < count; ++index) {
        const auto file = orThrow(manager->newFileInfo(fmt::format("document {:04}.pdf", index), *topInfo->key()),
                                  "file");
        // The content is 64 bytes of 1, uploaded without encryption: the listing opens the key
        // file stored beside it. With two uploads for each document and the top-level key file,
        // the default of 1000 leaves 2,001 files in the directory.
        upload(topPath, file->encryptedName(), std::vector<std::uint8_t>(64, 1));
        upload(topPath, file->keyFileName(), file->keyData());
    }

    // The program's pieces: the REST client behind the API facade, the crypto
    // helper, a signed-in user whose key pair opens the directory.
    const auto apiFacade = std::make_shared<business::OnlineAPIFacade>(
        std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared()));
    // apiFacade refers to the shared KorvanaManager through a pointer that aliases an empty
    // shared_ptr. It therefore owns nothing and will not delete the shared instance.
    const auto helper = std::make_shared<business::KorvanaCryptoHelper>(manager, apiFacade,
                                                                        business::KvCryptoConfig::standard);
    business::KorvanaUser::Parts parts;
    parts.accountId = "alice";
    auto user = std::make_shared<business::KorvanaUser>(std::move(parts));
    user->setCryptoKey(std::make_shared<OpenKey>(pair));
    business::ItemContext context;
    context.cryptoHelper = helper;
    context.currentUser = user;
    context.cryptoDirectoryInfoType = manager->infoType().directory;
    context.cryptoFileInfoType = manager->infoType().file;
    Waiter<api::JSONObject> listed;
    // The raw listing is requested once, outside the timing, and both phases build their items
    // from the same JSON. The server hashes are thus identical, which is what lets the cached
    // phase reuse the stored records. Mind the limit when raising the number of files, since each
    // takes two entries.
    api::KorvanaManager::shared().directoriesInformation(
        {{"path", topPath}, {"fields", business::APIQuerys::directoryFullListing()}, {"limit", "0,5000"}},
        api::AccessTokenScope::userSpace(), listed.completion());
    const auto listing = listed.wait();
    if (!listing) {
        throw std::runtime_error("listing failed: " + listing.error().description());
    }
    const auto members = (*listing)["members"];
    const auto directory = business::KorvanaDirectory::make(
        business::ItemIdentifier{(*listing)["id"].get<std::string>()}, nullptr, top->encryptedName(), topPath, 0,
        business::KorvanaMetaData::directoryDefault(), context);
    // Hands over the open information directly, so opening the top-level directory is no part of
    // the measured work.
    directory->setCryptoItemInfo(topInfo);

    // The listing's work, on a thread of its own as on the business queue.
    const auto makeItems = [&](const business::ItemContext& itemContext) {
        Phase phase;
        // The emulator counts calls from its start, so the value before the listing is subtracted
        // afterwards to leave the downloads of this phase only.
        const auto requests = server.callCount("GET", "file");
        const auto started = Clock::now();
        // The launch policy forces a new thread. The captured references stay valid because get()
        // below waits for the result, and it also rethrows here what makeItems threw there.
        auto made = std::async(std::launch::async, [&] {
            return business::InternalBasicItemFactory::makeItems(members, directory, itemContext,
                                                                 business::CryptoItemInfoOption::fetch());
        });
        const auto items = made.get();
        phase.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        phase.requests = server.callCount("GET", "file") - requests;
        phase.peakKiB = statusKiB("VmHWM");
        for (const auto& item : items) {
            const auto file = std::dynamic_pointer_cast<business::KorvanaFile>(item);
            // An item that is not a file gives a null cast and adds 0, as does a file whose crypto
            // information could not be obtained.
            phase.decrypted += file && file->cryptoItemInfo() ? 1 : 0;
        }
        return std::pair(phase, items);
    };

    // This context has no item cache, so each key file has to be downloaded. It must run first, as
    // its items fill the cache for the second phase.
    const auto [cold, items] = makeItems(context);

    // A cache that stores records, filled with what the cold listing made.
    auto memory = std::make_shared<business::testing::MemoryCachingManager>();
    auto cachingHelper = std::make_shared<business::KvCachingHelper>(
        korvana::platform::DispatchQueue::create("BenchCaching"), memory);
    business::KorvanaCacheableItemConverter converter{false, [pair] { return pair; }};
    auto services = std::make_shared<business::ItemServices>();
    // The cache reads the context through a reference, so context has to outlive it. It sees the
    // original context, not the copy that carries the cache.
    services->cache = std::make_shared<business::KvItemCache>(cachingHelper, converter, [&context] { return context; });
    std::promise<void> stored;
    services->cache->cacheItems(items, [&](std::optional<business::BusinessError>) { stored.set_value(); });
    // cacheItems reports completion through a callback. Starting the next listing without waiting
    // could find only part of the records and download the rest.
    stored.get_future().wait();
    // A copy, so that context itself stays without a cache; apart from services the two phases run
    // with the same settings.
    auto cachedContext = context;
    cachedContext.services = services;
    const auto [cached, unused] = makeItems(cachedContext);

    fmt::print("Encrypted listing of {} files with fetch (in-process emulator, loopback TLS)\n", count);
    for (const auto& [name, phase] : {std::pair("cold", cold), std::pair("cached", cached)}) {
        fmt::print("  {:6}: {:.3f} s, {} downloads, {} of {} decrypted, peak RSS {} KiB\n", name, phase.seconds,
                   phase.requests, phase.decrypted, count, phase.peakKiB);
    }
    server.stop();
    // Success means both phases opened each file: 999 of 1000 in either one gives exit code 1.
    // Times and download counts are only printed and do not affect the result.
    return cold.decrypted == count && cached.decrypted == count ? 0 : 1;
}

} // namespace

int main()
{
    // The exceptions from orThrow and upload are not caught within run(), so they arrive at this
    // wrapper.
    return korvana::bench::runReportingFailure("encrypted_listing_bench", run);
}
