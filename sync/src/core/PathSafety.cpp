#include <KorvanaSync/core/PathSafety.h>

#include <KorvanaCommon/UTF8.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace korvana::sync {

bool isAcceptableItemName(std::string_view name) noexcept
{
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path normalizedPath(const std::filesystem::path& path)
{
    if (isLexicallyNormal(path.native())) {
        return path;
    }
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

const std::filesystem::path& normalizedPath(const std::filesystem::path& path, std::filesystem::path& storage)
{
    if (isLexicallyNormal(path.native())) {
        return path;
    }
    storage = normalizedPath(path);
    return storage;
}

std::filesystem::path normalizedParentPath(const std::filesystem::path& path)
{
    if (isLexicallyNormal(path.native())) {
        return path.parent_path();
    }
    return normalizedPath(path).parent_path();
}

std::string normalizedFileName(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    if (isLexicallyNormal(text)) {
        // No trailing separator: the name is what follows the last one ("" for "/").
        const std::size_t slash = text.rfind('/');
        return text.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return normalizedPath(path).filename().string();
}

bool isSameLexicalPath(const std::filesystem::path& lhs, const std::filesystem::path& rhs)
{
    // Normal texts are equal paths exactly when they are equal texts.
    if (isLexicallyNormal(lhs.native()) && isLexicallyNormal(rhs.native())) {
        return lhs.native() == rhs.native();
    }
    return normalizedPath(lhs) == normalizedPath(rhs);
}

bool isStrictlyBelow(const std::filesystem::path& path, const std::filesystem::path& root)
{
    const std::string_view pathText = path.native();
    const std::string_view rootText = root.native();
    // Here a path is absolute when its text starts at the root directory.
    if (!pathText.starts_with('/') || !rootText.starts_with('/')) {
        return false;
    }
    if (isLexicallyNormal(pathText)) {
        // Whole components match exactly when a normal root's text is a
        // prefix ending at a separator of the normal path's. A root that is
        // such a prefix is made of the path's first names and is normal
        // itself: it needs no look of its own.
        if (rootText == "/") {
            return pathText.size() > 1;
        }
        if (pathText.size() > rootText.size() + 1 && pathText.starts_with(rootText) &&
            pathText[rootText.size()] == '/') {
            return true;
        }
        if (isLexicallyNormal(rootText)) {
            return false;
        }
    }
    const std::filesystem::path normalPath = normalizedPath(path);
    const std::filesystem::path normalRoot = normalizedPath(root);
    auto pathComponent = normalPath.begin();
    for (const auto& rootComponent : normalRoot) {
        if (rootComponent.empty()) {
            continue;
        }
        if (pathComponent == normalPath.end() || *pathComponent != rootComponent) {
            return false;
        }
        ++pathComponent;
    }
    // Something must be left below the root; ".." cannot be, after normalisation
    // of an absolute path.
    return pathComponent != normalPath.end() && !pathComponent->empty();
}

bool isValidUTF8(std::string_view text)
{
    return common::isWellFormedUTF8(text);
}

std::string nfcNormalized(std::string_view text)
{
    // Reject invalid UTF-8 first: ICU would replace bad bytes and two
    // different byte names could then compare equal.
    if (!isValidUTF8(text)) {
        return std::string(text);
    }
    // ASCII is its own normal form.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        return std::string(text);
    }
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString normal = normalizer->normalize(source, status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    std::string result;
    normal.toUTF8String(result);
    return result;
}

} // namespace korvana::sync
