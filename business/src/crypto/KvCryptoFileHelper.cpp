/*
 * Lists the server paths of an encrypted file's companion files, and decrypts a downloaded file in
 * place. The decryption writes its chunks to a new file beside the download and renames it over
 * the download once the content is synced. One object shared by the chunk and completion closures
 * owns the descriptor, the first write error and the caller's completion. Its mutex orders chunks,
 * the late arrival of the cancel handle and the end. The caller's completion is delivered to the
 * main queue.
 */
#include <KorvanaBusiness/crypto/KvCryptoFileHelper.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/crypto/CryptoHelper.h>

#include <KorvanaCrypto/AdditionalCryptoFileNameInfo.h>
#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/DecryptionCancel.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FileWrites.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace korvana::business {
namespace {

platform::LogChannel& cryptoFileLog()
{
    return BusinessLog::channel(BusinessLogChannel::crypto);
}

/// `name` appended to the server path `base` as one path component.
std::string appendingPathComponent(const std::string& base, const std::string& name)
{
    // Avoids a double slash: "/a" and "/a/" with "k" both give "/a/k". An empty base gives "/k".
    if (!base.empty() && base.back() == '/') {
        return base + name;
    }
    return base + "/" + name;
}

BusinessError fileSystemFailure(int code, const std::string& what)
{
    return BusinessError::from(FileSystemFailure{std::error_code(code, std::generic_category()), what},
                               api::AccessTokenScope::userSpace());
}

/// One decryption into the ".decrypted" file: its descriptor, the first
/// failure to write a chunk, and the completion, called once.
class DecryptionInPlace {
public:
    // Takes over the descriptor, which finish() closes, or the destructor if finish() never ran.
    DecryptionInPlace(std::filesystem::path url, std::filesystem::path temporary, int descriptor,
                      std::function<void(common::Result<void, BusinessError>)> completion)
        : url_(std::move(url))
        , temporary_(std::move(temporary))
        , descriptor_(descriptor)
        , completion_(std::move(completion))
    {
    }
    DecryptionInPlace(const DecryptionInPlace&) = delete;
    DecryptionInPlace& operator=(const DecryptionInPlace&) = delete;
    ~DecryptionInPlace() { closeDescriptor(); }

    /// Chunks arrive one at a time, in the crypto helper's order. After a
    /// failed write the rest are dropped and the decryption is asked to stop.
    void write(const crypto::DecryptionResult& chunk)
    {
        std::lock_guard lock(mutex_);
        // A negative descriptor means that finish() has closed it, so a chunk arriving after the
        // end is dropped as well.
        if (writeError_ != 0 || descriptor_ < 0) {
            return;
        }
        // Each chunk goes to its own offset, independent of the file position. Zero means success;
        // another value is the error code finish() reports.
        writeError_ = platform::writeAllAt(descriptor_, chunk.data, chunk.offset);
        // The handle may be missing, because chunks can arrive before decryptedData has returned
        // it. setCancel makes up for that.
        if (writeError_ != 0 && cancel_) {
            cancel_->cancel();
        }
    }

    void setCancel(std::shared_ptr<crypto::DecryptionCancel> cancel)
    {
        std::lock_guard lock(mutex_);
        cancel_ = std::move(cancel);
        // A write failed before the handle was here, so the stop that write() could not request is
        // requested now.
        if (writeError_ != 0 && cancel_) {
            cancel_->cancel();
        }
    }

    /// The decryption ended: with `failure`, or a failed write, the
    /// ".decrypted" file goes and the download stays; otherwise the plain
    /// content replaces the download in one rename.
    void finish(std::optional<BusinessError> failure)
    {
        int writeError = 0;
        {
            std::lock_guard lock(mutex_);
            writeError = writeError_;
            // Synced before the rename, so that after a crash the download's name does not point
            // to content that never reached the disk. errno is saved at once because closing the
            // file may change it.
            if (!failure && writeError == 0 && descriptor_ >= 0 && ::fsync(descriptor_) != 0) {
                writeError = errno;
            }
            closeDescriptor();
        }
        if (!failure && writeError != 0) {
            failure = fileSystemFailure(writeError, "writing " + temporary_.string());
        }
        // Both names are in the same directory, so the rename replaces the download in one step: a
        // reader opens either the encrypted or the complete plain file.
        if (!failure && ::rename(temporary_.c_str(), url_.c_str()) != 0) {
            failure = fileSystemFailure(errno, "replacing " + url_.string());
        }
        if (failure) {
            // A file that is already gone counts as removed. Another error replaces the first
            // failure, as decrypted content may then still lie on the disk.
            if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
                failure = fileSystemFailure(errno, "removing " + temporary_.string());
            }
            complete(std::unexpected(std::move(*failure)));
            return;
        }
        complete({});
    }

private:
    void closeDescriptor()
    {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            // Marks the descriptor as closed for write(), finish() and the destructor, so it is
            // not closed twice. finish() calls this with the mutex held.
            descriptor_ = -1;
        }
    }

    void complete(common::Result<void, BusinessError> result)
    {
        std::function<void(common::Result<void, BusinessError>)> completion;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but delivered after it is released. The swap also leaves
            // this object without the caller's captures.
            completion.swap(completion_);
        }
        deliver(platform::DispatchQueue::main(), std::move(completion), std::move(result));
    }

    const std::filesystem::path url_;
    const std::filesystem::path temporary_;
    // Guards the descriptor, the write error, the cancel handle and the completion. The two paths
    // are const and need no lock.
    std::mutex mutex_;
    int descriptor_;
    // Zero while no write has failed. The first error stays, since write() returns early once it
    // is set.
    int writeError_ = 0;
    std::shared_ptr<crypto::DecryptionCancel> cancel_;
    std::function<void(common::Result<void, BusinessError>)> completion_;
};

} // namespace

// The key file's path comes first, then the overflow file's if there is one. An empty list stands
// for an unencrypted file as well as for a failure; only the log tells them apart.
std::vector<std::string> KvCryptoFileHelper::additionalEncryptionFilePaths(const KorvanaFile& file) const
{
    if (!file.isEncrypted()) {
        cryptoFileLog().debug("File: " + file.name().fullName + " not encrypted, no addtionnal encryption files to return");
        return {};
    }
    const auto& parent = file.parentDirectory();
    if (!parent) {
        cryptoFileLog().error("No parent directory for file: " + file.debugDescription() +
                          ", unable to get keys and overflow");
        return {};
    }
    // Both are required: the companion names are derived from the file's and the parent's
    // information together.
    const auto fileInfo = file.cryptoItemInfo();
    const auto parentInfo = parent->cryptoItemInfo();
    if (!fileInfo || !parentInfo) {
        // Crypto information holds keys: the line says only which one is missing.
        cryptoFileLog().error(std::string("We are missing cryptoItemInfo ") + (fileInfo ? "(present)" : "nil") +
                          " OR the parent cryptoItemInfo " + (parentInfo ? "(present)" : "nil") + " for file " +
                          file.debugDescription() + ". Impossible to generate key name");
        return {};
    }
    const auto keyNameFailure = [&file](const std::string& error) {
        cryptoFileLog().error("Error while trying to get File " + file.name().fullName + " keyname : " + error +
                          ". Impossible to generate key name");
    };
    const auto parentPath = parent->path();
    if (!parentPath) {
        keyNameFailure(BusinessError::cryptoError("ParentDirectory path is nil").description());
        return {};
    }
    const auto names = fileInfo->additionalCryptoFileNameInfo(*parentInfo);
    // The names can be missing in two ways, as an error or as a null pointer in a successful
    // result. Both are ruled out before the pointer is used.
    if (!names || !*names) {
        keyNameFailure(names ? std::string("no names") : names.error().description());
        return {};
    }
    std::vector<std::string> paths{appendingPathComponent(*parentPath, (*names)->key())};
    if (const auto overflow = (*names)->overflow()) {
        paths.push_back(appendingPathComponent(*parentPath, *overflow));
    }
    return paths;
}

void KvCryptoFileHelper::decryptFile(const std::filesystem::path& url, std::shared_ptr<const CryptoHelper> cryptoHelper,
                                     std::shared_ptr<crypto::CryptoItemInfo> cryptoItemInfo,
                                     std::function<void(common::Result<void, BusinessError>)> completion)
{
    const auto scope = api::AccessTokenScope::userSpace();
    // Failures to start are reported like later ones, through the completion on the main queue, as
    // the function returns nothing.
    if (!cryptoHelper) {
        deliver(platform::DispatchQueue::main(), std::move(completion),
                common::Result<void, BusinessError>(std::unexpected(missingService("crypto helper"))));
        return;
    }
    const auto chunkSize = cryptoHelper->decryptionChunkSize();
    auto temporary = url;
    // Appended to the name without a separator: "a.pdf" becomes "a.pdf.decrypted" in the same
    // directory, as the final rename needs.
    temporary += ".decrypted";
    // New and private: a file or link already at that name is never written through.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        deliver(platform::DispatchQueue::main(), std::move(completion),
                common::Result<void, BusinessError>(
                    std::unexpected(fileSystemFailure(errno, "creating " + temporary.string()))));
        return;
    }
    // The completion moves into this object, so from here on the outcome has to go through
    // finish(). The two closures below keep the object alive for as long as the decryption holds
    // them.
    auto decryption = std::make_shared<DecryptionInPlace>(url, std::move(temporary), descriptor, std::move(completion));
    auto started = cryptoHelper->decryptedData(
        url, std::move(cryptoItemInfo), crypto::ChunkOffset(chunkSize, 0),
        [decryption](crypto::DecryptionResult chunk) { decryption->write(chunk); },
        [decryption](common::Result<void, crypto::CryptoError> result) {
            if (result) {
                decryption->finish(std::nullopt);
            } else {
                decryption->finish(cryptoFailure(result.error()));
            }
        });
    if (!started) {
        // The file has already been created, so finish() is needed to close and remove it, not
        // just to report the error.
        decryption->finish(BusinessError::from(started.error(), scope));
        return;
    }
    // Chunks may already have been written by now, or the decryption may have ended; a write that
    // failed meanwhile is dealt with in setCancel.
    decryption->setCancel(std::move(*started));
}

} // namespace korvana::business
