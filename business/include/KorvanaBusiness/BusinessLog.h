#pragma once

#include <KorvanaPlatform/LogChannel.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace korvana::business {

/// The business layer's named log channels, in their fixed order.
enum class BusinessLogChannel : std::uint8_t {
    connectivity,
    search,
    directoryListing,
    caching,
    setup,
    imageOperations,
    upload,
    autoUpload,
    download,
    backup,
    crypto,
    sharing,
    sync,
    operations,
    uncategorizedErrors,
    fileProvider,
};

inline constexpr std::size_t businessLogChannelCount = 16;

/// Access to the business layer's channels: each is created once, on first
/// use, with verbosity 1, and every later use gives the same channel object.
class BusinessLog {
public:
    BusinessLog() = delete;

    /// The channel's name ("Connectivity", "Business Sharing", ...).
    static std::string_view name(BusinessLogChannel channel) noexcept;
    static platform::LogChannel& channel(BusinessLogChannel channel);
    /// All sixteen channels in their order.
    static std::array<std::shared_ptr<platform::LogChannel>, businessLogChannelCount> allCases();
};

} // namespace korvana::business
