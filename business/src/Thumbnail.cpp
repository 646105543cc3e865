/*
 * Translates thumbnail sizes and modes to and from their raw values, and sizes to pixel widths and
 * names. The size functions share one table, so a new size needs its row there.
 */
#include <KorvanaBusiness/Thumbnail.h>

namespace korvana::business {

namespace {

struct SizeEntry {
    ThumbnailSize size;
    std::int64_t rawValue;
    int width;
    std::string_view name;
};

// Raw values do not follow the widths: 2 is the 600 wide size and 1 the 1280 wide one.
constexpr std::array<SizeEntry, 3> sizeTable = {{
    {ThumbnailSize::defaultSize, 0, 100, "default"},
    {ThumbnailSize::medium, 2, 600, "medium"},
    {ThumbnailSize::preview, 1, 1280, "preview"},
}};

const SizeEntry& entry(ThumbnailSize size) noexcept
{
    for (const auto& candidate : sizeTable) {
        if (candidate.size == size) {
            return candidate;
        }
    }
    // A size without a row is treated as the default, width 100.
    return sizeTable.front();
}

} // namespace

std::int64_t thumbnailSizeRawValue(ThumbnailSize size) noexcept
{
    return entry(size).rawValue;
}

// An unknown raw value, such as 3, gives nothing rather than the default size.
std::optional<ThumbnailSize> thumbnailSizeFromRawValue(std::int64_t rawValue) noexcept
{
    for (const auto& candidate : sizeTable) {
        if (candidate.rawValue == rawValue) {
            return candidate.size;
        }
    }
    return std::nullopt;
}

int thumbnailWidth(ThumbnailSize size) noexcept
{
    return entry(size).width;
}

std::string_view thumbnailSizeName(ThumbnailSize size) noexcept
{
    return entry(size).name;
}

std::string_view thumbnailModeRawValue(ThumbnailMode mode) noexcept
{
    return mode == ThumbnailMode::contain ? "contain" : "cover";
}

std::optional<ThumbnailMode> thumbnailModeFromRawValue(std::string_view rawValue) noexcept
{
    for (const auto mode : allThumbnailModes) {
        if (thumbnailModeRawValue(mode) == rawValue) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace korvana::business
