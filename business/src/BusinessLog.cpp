/*
 * Maps each business log channel to a fixed display name and to a logger channel shared by the
 * whole process. The numeric value of the enumerator indexes both arrays, so a name and its
 * channel stay in step.
 */
#include <KorvanaBusiness/BusinessLog.h>

#include <KorvanaPlatform/Logger.h>

#include <string>

namespace korvana::business {

namespace {

// The order must follow the enumerators of BusinessLogChannel, whose values are used as indexes
// without a range check. Extra names fail to compile, while missing ones leave empty names at the
// end.
constexpr std::array<std::string_view, businessLogChannelCount> names = {
    "Connectivity",      "Search",        "Directory Listing",    "Business Cache",
    "Business Setup",    "Business Image", "Business Upload",     "Business Auto Upload",
    "Business Download", "Business Backup", "Business Crypto",    "Business Sharing",
    "Business Sync",     "Business Operations", "Business Error", "Business FPE",
};

constexpr std::uint8_t channelVerbosity = 1;

} // namespace

std::string_view BusinessLog::name(BusinessLogChannel channel) noexcept
{
    return names[static_cast<std::size_t>(channel)];
}

platform::LogChannel& BusinessLog::channel(BusinessLogChannel channel)
{
    // The logger creates each named channel once (also under concurrent first
    // uses) and keeps it for the life of the process.
    static const auto channels = allCases();
    return *channels[static_cast<std::size_t>(channel)];
}

std::array<std::shared_ptr<platform::LogChannel>, businessLogChannelCount> BusinessLog::allCases()
{
    std::array<std::shared_ptr<platform::LogChannel>, businessLogChannelCount> result;
    for (std::size_t i = 0; i < businessLogChannelCount; ++i) {
        result[i] = platform::Logger::channel(std::string(names[i]), channelVerbosity);
    }
    return result;
}

} // namespace korvana::business
