/*
 * Helpers for local paths: how one lies relative to another, and reading or setting modification
 * times. Path comparisons work on normalised forms, so "." parts or doubled separators do not
 * matter. The file queries look at the entry itself and do not follow a link in the last
 * component; failures come back as false or an empty optional.
 */
#include <KorvanaSync/core/UrlHelpers.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <KorvanaSync/core/PathSafety.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <vector>

namespace korvana::sync::url_helpers {

namespace {

common::Date toDate(const struct timespec& time)
{
    using namespace std::chrono;
    return common::Date(duration_cast<common::Date::duration>(seconds(time.tv_sec) + nanoseconds(time.tv_nsec)));
}

struct timespec toTimespec(common::Date date)
{
    using namespace std::chrono;
    // The cast to seconds rounds towards zero, so times before 1970 need a correction: -1.5 s
    // splits into -1 s and -0.5 s, which becomes -2 s and +0.5 s.
    const auto sinceEpoch = duration_cast<nanoseconds>(date.time_since_epoch());
    auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
    auto rest = sinceEpoch - wholeSeconds;
    if (rest.count() < 0) {
        // timespec wants a non-negative nanosecond part.
        wholeSeconds -= seconds(1);
        rest += seconds(1);
    }
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(wholeSeconds.count());
    time.tv_nsec = static_cast<long>(rest.count());
    return time;
}

// Names are brought to NFC, so an "é" stored as one code point equals one stored as a letter plus
// accent. Empty parts, as left by a trailing slash, are dropped, or "/r/a/" would seem one level
// deeper than "/r/a".
std::vector<std::string> components(const URL& path)
{
    std::vector<std::string> parts;
    for (const auto& part : normalizedPath(path)) {
        if (!part.empty()) {
            parts.push_back(nfcNormalized(part.string()));
        }
    }
    return parts;
}

} // namespace

bool isDirectory(const URL& url)
{
    struct stat status {};
    // A link to a directory gives false, as lstat reports the link.
    return ::lstat(url.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<URL> relative(const URL& url, const URL& base)
{
    const std::string_view urlText = url.native();
    const std::string_view baseText = base.native();
    if (isLexicallyNormal(urlText) && isLexicallyNormal(baseText)) {
        // Nothing to normalise: equal texts are equal paths, and what lies
        // below is the rest after the base and its separator.
        if (urlText == baseText) {
            return URL();
        }
        if (!isStrictlyBelow(url, base)) {
            return std::nullopt;
        }
        // For "/r/a/b" below "/r" this skips 2 + 1 characters and leaves "a/b". The base "/"
        // already ends in its separator, so just 1 is skipped.
        return URL(urlText.substr(baseText == "/" ? 1 : baseText.size() + 1));
    }
    const URL normalUrl = normalizedPath(url);
    const URL normalBase = normalizedPath(base);
    if (normalUrl == normalBase) {
        return URL();
    }
    if (!isStrictlyBelow(normalUrl, normalBase)) {
        return std::nullopt;
    }
    return normalUrl.lexically_relative(normalBase);
}

// Below the root "/r", "/r/a/x.txt" gives "a" and "/r/x.txt" gives an empty string. For "/r"
// itself the parent lies outside, so the result is none.
std::optional<std::string> parentRelativePath(const URL& url, const URL& rootDirectoryURL)
{
    URL storage;
    const auto parent = url_helpers::relative(normalizedPath(url, storage).parent_path(), rootDirectoryURL);
    if (!parent) {
        return std::nullopt;
    }
    return parent->string();
}

bool isBeingCopied(const URL& url)
{
    // A null buffer of size 0 asks for the attribute's length alone. A missing attribute or file
    // gives -1 and an empty one 0, both read as not being copied.
    const ssize_t size = ::lgetxattr(url.c_str(), "com.apple.finder.copy.source.inode#N", nullptr, 0);
    return size > 0;
}

std::optional<common::Date> contentModificationDate(const URL& url)
{
    struct stat status {};
    if (::lstat(url.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return toDate(status.st_mtim);
}

bool setContentModificationDate(const URL& url, common::Date date)
{
    // Lives until the function returns, so the registration spans the write below.
    const platform::OwnWriteRegistry::Scope own(url);
    return setContentModificationDate(AT_FDCWD, url.string(), date);
}

bool setContentModificationDate(int directoryDescriptor, const std::string& name, common::Date date)
{
    // UTIME_OMIT leaves the access time as it is; its seconds field is ignored.
    const struct timespec times[2] = {{0, UTIME_OMIT}, toTimespec(date)};
    return ::utimensat(directoryDescriptor, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<common::Date> parentContentModificiationDate(const URL& url)
{
    URL storage;
    return contentModificationDate(normalizedPath(url, storage).parent_path());
}

void setParentContentModificiationDate(const URL& url, common::Date date)
{
    URL storage;
    (void)setContentModificationDate(normalizedPath(url, storage).parent_path(), date);
}

// Strict: a path is not its own child. Comparing components keeps "/r/Team 2/x" out of "/r/Team",
// which a plain text prefix would let in.
bool hasChild(const URL& url, const URL& other)
{
    const std::vector<std::string> parent = components(url);
    const std::vector<std::string> child = components(other);
    // Also keeps the indexing below within `child`.
    if (parent.size() >= child.size()) {
        return false;
    }
    for (std::size_t index = 0; index < parent.size(); ++index) {
        if (parent[index] != child[index]) {
            return false;
        }
    }
    return true;
}

} // namespace korvana::sync::url_helpers
