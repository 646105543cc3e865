#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/UserManager.h>

#include <sys/stat.h>

#include <system_error>

namespace korvana::business {

namespace {

namespace fs = std::filesystem;

constexpr const char* permanentCache = "Caches/Permanent";
constexpr const char* lossyCache = "Caches/Lossy";
constexpr const char* temporary = "tmp";
constexpr const char* syncDatabase = "SyncDatabase";
constexpr const char* backup = "Backup";
constexpr const char* search = "Search";
constexpr const char* accounts = "Accounts";

common::Result<void, BusinessError> privateFolder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(fs::symlink_status(folder, error))) {
        return std::unexpected(BusinessError::unableToSave("Cannot create the folder " + folder.string()));
    }
    ::chmod(folder.c_str(), 0700);
    return {};
}

/// One plain path component: never empty, ".", "..", and without "/" or NUL.
bool isPlainComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

KorvanaFileManager::KorvanaFileManager(fs::path container) : container_(std::move(container)) {}

common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> KorvanaFileManager::make(
    const KvFacadeConfiguration& configuration)
{
    if (configuration.containerDirectory.empty() || !configuration.containerDirectory.is_absolute()) {
        return std::unexpected(BusinessError::unableToSave("The container folder must be an absolute path"));
    }
    std::shared_ptr<KorvanaFileManager> manager(new KorvanaFileManager(configuration.containerDirectory));
    if (auto created = manager->createLayout(); !created) {
        return std::unexpected(created.error());
    }
    return manager;
}

common::Result<void, BusinessError> KorvanaFileManager::createLayout() const
{
    for (const char* folder : {permanentCache, lossyCache, temporary, syncDatabase, backup, search, accounts}) {
        if (auto created = privateFolder(container_ / folder); !created) {
            return created;
        }
    }
    ::chmod(container_.c_str(), 0700);
    return {};
}

fs::path KorvanaFileManager::cachePermanentBaseDirectory() const { return container_ / permanentCache; }
fs::path KorvanaFileManager::cacheLossybaseDirectory() const { return container_ / lossyCache; }
fs::path KorvanaFileManager::temporaryDirectory() const { return container_ / temporary; }
fs::path KorvanaFileManager::syncDatabaseDirectory() const { return container_ / syncDatabase; }
fs::path KorvanaFileManager::backupLastPreviewFile() const { return container_ / backup / "preview.json"; }
fs::path KorvanaFileManager::recentSearchPatternFile() const { return container_ / search / "recentPatterns.json"; }

common::Result<fs::path, BusinessError> KorvanaFileManager::accountDirectory(const User& user) const
{
    if (!isPlainComponent(user.accountId())) {
        return std::unexpected(BusinessError::unsupported("The account identifier cannot name a folder"));
    }
    const auto folder = container_ / accounts / user.accountId();
    if (auto created = privateFolder(folder); !created) {
        return std::unexpected(created.error());
    }
    return folder;
}

common::Result<fs::path, BusinessError> KorvanaFileManager::fileUploadDirectoryURL(const User& user) const
{
    auto account = accountDirectory(user);
    if (!account) {
        return account;
    }
    const auto folder = *account / "Uploads";
    if (auto created = privateFolder(folder); !created) {
        return std::unexpected(created.error());
    }
    return folder;
}

common::Result<fs::path, BusinessError> KorvanaFileManager::fileDownloadQueueURL(const User& user) const
{
    auto account = accountDirectory(user);
    return account ? common::Result<fs::path, BusinessError>(*account / "download.queue") : account;
}

common::Result<fs::path, BusinessError> KorvanaFileManager::offlineManagerBatchesURL(const User& user) const
{
    auto account = accountDirectory(user);
    return account ? common::Result<fs::path, BusinessError>(*account / "offline.batches") : account;
}

void KorvanaFileManager::reset()
{
    std::error_code error;
    for (fs::directory_iterator entry(container_, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        // remove_all never follows a symbolic link: a link is removed itself.
        fs::remove_all(entry->path(), ignored);
    }
    (void)createLayout();
}

void KorvanaFileManager::clearTemporaryDirectory()
{
    std::error_code error;
    for (fs::directory_iterator entry(temporaryDirectory(), error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
}

bool KorvanaFileManager::removeItem(const fs::path& url)
{
    std::error_code error;
    fs::remove_all(url, error);
    return !error;
}

} // namespace korvana::business
