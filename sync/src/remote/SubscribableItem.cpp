/*
 * Decides whether a file or directory falls under a subscription, and describes and hashes
 * subscriptions. Paths are compared as text: both sides are first brought to a standard form, then
 * matched by prefix for a recursive subscription or by equality for a plain one, with Unicode
 * normalization where non-ASCII bytes occur. includesItemAtURL reads the item's type from disk,
 * builds the subscription's full path and hands both to compare, which itself touches no file.
 */
#include <KorvanaSync/remote/SubscribableItem.h>
#include <KorvanaSync/remote/SubscribeFailure.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncResolverError.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace korvana::sync {

namespace {

using URL = SubscribableItem::URL;

/// Whether every byte is ASCII: such a text is its own Unicode normal form.
bool isASCII(std::string_view text) noexcept
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

/// The standard form of a file path: empty and dot segments reduced; a
/// trailing "/" (the directory form) is kept. A text already in that form is
/// returned as it is; another is built into `storage`.
std::string_view standardized(std::string_view text, std::string& storage)
{
    // The check runs on the text without its last "/", because that slash marks a directory and is
    // no reason to rebuild the path. The returned view points into text or storage, so both must
    // outlive it.
    std::string_view body = text;
    if (body.size() > 1 && body.back() == '/') {
        body.remove_suffix(1);
    }
    if (isLexicallyNormal(body)) {
        return text;
    }
    storage = URL(text).lexically_normal().string();
    return storage;
}

/// The path without a trailing "/" (the root stays "/").
std::string_view withoutTrailingSlash(std::string_view text)
{
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// Counts runs of characters between slashes, so repeated, leading and trailing slashes add
// nothing: "/a//b/" gives 2 and "/" gives 0.
std::size_t componentCount(std::string_view path)
{
    std::size_t count = 0;
    bool inComponent = false;
    for (char c : path) {
        if (c == '/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++count;
        }
    }
    return count;
}

bool sameText(std::string_view a, std::string_view b)
{
    if (a == b) {
        return true;
    }
    // Two ASCII texts with different bytes cannot become equal by normalization, so the costly
    // step is skipped. It matters for names such as "é", which may be stored as one code point or
    // as "e" plus a combining accent and must still match.
    if (isASCII(a) && isASCII(b)) {
        return false;
    }
    return nfcNormalized(a) == nfcNormalized(b);
}

/// The parent's path of a path without trailing "/".
std::string_view parentPath(std::string_view path)
{
    // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives an empty view.
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

/// `url` begins with `base` and the rest starts at a path-separator boundary.
bool isTextuallyBelowOrAt(std::string_view url, std::string_view base)
{
    std::string normalURL;
    std::string normalBase;
    if (!isASCII(url) || !isASCII(base)) {
        normalURL = nfcNormalized(url);
        normalBase = nfcNormalized(base);
        url = normalURL;
        base = normalBase;
    }
    if (!url.starts_with(base)) {
        return false;
    }
    // Without the boundary test a sibling with a longer name would match: "/r/ab" begins with
    // "/r/a", but the next byte is "b" and not "/", so it is refused, while "/r/a/b" passes.
    return base.empty() || base.back() == '/' || url.size() == base.size() || url[base.size()] == '/';
}

} // namespace

// relative_path() drops a leading root before "/" is put in front, so "a/b" and "/a/b" end up as
// the same stored path.
SubscribableItem::SubscribableItem(const URL& relativeLocalURL, bool recursive,
                                   std::optional<std::string> remoteIdentifier)
    : relativeLocalURL_(normalizedPath(URL("/") / relativeLocalURL.relative_path()))
    , recursive_(recursive)
    , remoteIdentifier_(std::move(remoteIdentifier))
{
}

bool SubscribableItem::compare(const URL& url, const URL& subscriptionURL, ItemType itemType) const
{
    return compare(std::string_view(url.native()), std::string_view(subscriptionURL.native()), itemType);
}

bool SubscribableItem::compare(std::string_view url, std::string_view subscriptionURL, ItemType itemType) const
{
    // The storages are declared before the views that may point into them and live until the
    // function returns.
    std::string urlStorage;
    std::string subscriptionStorage;
    const std::string_view u = standardized(url, urlStorage);
    const std::string_view s = standardized(subscriptionURL, subscriptionStorage);
    const std::string_view uPath = withoutTrailingSlash(u);
    const std::string_view sPath = withoutTrailingSlash(s);

    // The prefix test uses the forms that keep a trailing "/", while the component counts and the
    // equality below use the forms without it.
    if (recursive_) {
        if (!isTextuallyBelowOrAt(u, s)) {
            return false;
        }
        if (itemType == ItemType::directory) {
            // The prefix already matched, so a different number of components means the directory
            // lies deeper: "/r/a/b" has 3 against 2 for "/r/a". With equal counts it has to be the
            // subscribed directory itself.
            if (componentCount(uPath) != componentCount(sPath)) {
                return true;
            }
            return sameText(uPath, sPath);
        }
        return true;
    }

    switch (itemType) {
    // A plain subscription covers a file only directly inside its directory: for "/r/a", the
    // parent of "/r/a/f" matches and the parent of "/r/a/b/f" does not.
    case ItemType::file: return sameText(parentPath(uPath), sPath);
    case ItemType::directory: return sameText(uPath, sPath);
    case ItemType::unknown: return false;
    }
    return false;
}

bool SubscribableItem::includesItemAtURL(const URL& rootSyncDirectoryURL, const URL& url) const
{
    struct stat status {};
    // lstat looks at a symbolic link itself instead of its target.
    if (::lstat(url.c_str(), &status) != 0) {
        // errno is saved first, since building the exception may make calls that overwrite it.
        int error = errno;
        throw std::filesystem::filesystem_error("Cannot read the type of the item", url,
                                                std::error_code(error, std::generic_category()));
    }
    std::optional<ItemType> type;
    // A link leaves the type empty and so ends in the exception below; whatever else is not a
    // directory counts as a file.
    if (!S_ISLNK(status.st_mode)) {
        type = S_ISDIR(status.st_mode) ? ItemType::directory : ItemType::file;
    }
    if (!type) {
        throw SyncResolverError::unexpectedSituation("Item present locally but impossible to get its type " +
                                                     url.string());
    }

    // The subscription's relative path appended to the root as one component,
    // in the directory form exactly when the item is a directory.
    std::string relative(withoutTrailingSlash(relativeLocalURL_.lexically_normal().string()));
    // The stored path starts with "/", which has to go before it is appended: root "/r" and "/a/b"
    // give "/r/a/b". For a subscription to the root itself nothing remains, and the sync root is
    // used alone.
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(relative.begin());
    }
    std::string root(withoutTrailingSlash(rootSyncDirectoryURL.string()));
    std::string subscription = root;
    if (!relative.empty()) {
        subscription += (subscription.back() == '/' ? "" : "/") + relative;
    }
    if (*type == ItemType::directory && subscription.back() != '/') {
        subscription += '/';
    }
    return compare(std::string_view(url.native()), subscription, *type);
}

std::string SubscribeFailure::debugDescription() const
{
    std::string errorText = "nil";
    // An exception_ptr reveals its content only by being rethrown, so the error is thrown and
    // caught here to get its text. A null pointer leaves "nil".
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& caught) {
            errorText = caught.what();
        } catch (...) {
            errorText = "unknown error";
        }
    }
    return "SubscribeFailure(item: SubscribableItem(relativeLocalURL: " + item.relativeLocalURL().string() +
           ", recursive: " + (item.recursive() ? "true" : "false") +
           ", remoteIdentifier: " + item.remoteIdentifier().value_or("nil") + "), error: " + errorText + ")";
}

} // namespace korvana::sync

std::size_t std::hash<korvana::sync::SubscribableItem>::operator()(
    const korvana::sync::SubscribableItem& item) const noexcept
{
    // Consistent with path equality, which compares component by component.
    std::size_t seed = std::filesystem::hash_value(item.relativeLocalURL());
    // The running seed goes into each step, so the same values mixed in another order generally
    // give another hash.
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<bool>{}(item.recursive()));
    // The 1 or 0 mixed in first marks whether an identifier is present, which sets a missing one
    // apart from an empty string.
    if (item.remoteIdentifier()) {
        mix(1);
        mix(std::hash<std::string>{}(*item.remoteIdentifier()));
    } else {
        mix(0);
    }
    return seed;
}
