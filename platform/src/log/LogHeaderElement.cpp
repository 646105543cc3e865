/*
 * Builds the header lines of a log, one "title: value" line for each requested element.
 * `logHeaderLines` takes the elements in the caller's order, pairs each `title()` with a value,
 * and gathers the system, host and process values from the operating system at the time of the
 * call. Lookups that fail fall back to "unknown" or leave a part out, so a header line is still
 * made for the element.
 */
#include "KorvanaPlatform/LogHeaderElement.h"

#include "KorvanaPlatform/DetailedLogFormatter.h"
#include "LogHeaderLines.h"

#include <fmt/format.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <fstream>

namespace korvana::platform {

// The order here is the order of the lines when the whole list is passed to `logHeaderLines`. The
// list is built at the first call, and the reference stays valid until static destruction.
const std::vector<LogHeaderElement>& LogHeaderElement::all()
{
    static const std::vector<LogHeaderElement> elements{
        applicationName, applicationVersion, system, host, processIdentifier, date,
    };
    return elements;
}

std::string_view LogHeaderElement::title() const noexcept
{
    switch (kind_) {
    case Kind::applicationName: return "Application";
    case Kind::applicationVersion: return "Version";
    case Kind::system: return "System";
    case Kind::host: return "Host";
    case Kind::processIdentifier: return "Process";
    case Kind::date: return "Date";
    }
    // Reached only by a value outside the enumeration; a `switch` without a default lets a
    // compiler point out a kind that has no title.
    return "Unknown";
}

namespace detail {
namespace {

/// PRETTY_NAME of os-release, without its quotes; empty when there is none.
std::string operatingSystemName()
{
    // A file that cannot be opened yields no lines, so the loop moves on to the second path. The
    // first matching line decides, even when its value is empty.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            constexpr std::string_view key = "PRETTY_NAME=";
            if (!line.starts_with(key)) {
                continue;
            }
            std::string value = line.substr(key.size());
            // Two characters at least, as a lone quote would count as both its opening and its
            // closing one. `PRETTY_NAME="Debian"` gives Debian; unpaired quotes stay.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

std::string systemDescription()
{
    std::string description;
    struct utsname names {};
    if (uname(&names) == 0) {
        description = fmt::format("{} {} {}", names.sysname, names.release, names.machine);
    }
    // The name goes in brackets after the kernel's details, as in "(Debian)", or stands alone when
    // `uname` failed.
    if (const std::string os = operatingSystemName(); !os.empty()) {
        description += description.empty() ? os : fmt::format(" ({})", os);
    }
    return description.empty() ? std::string("unknown") : description;
}

std::string hostDescription()
{
    std::array<char, 256> name{};
    // One byte less than the array holds is offered, so the last byte stays zero and a name cut
    // short still ends.
    if (gethostname(name.data(), name.size() - 1) != 0) {
        name[0] = '\0';
    }
    const std::string_view host = name[0] != '\0' ? std::string_view(name.data()) : std::string_view("unknown");
    return fmt::format("{} (user {})", host, getuid());
}

} // namespace

std::vector<std::string> logHeaderLines(const std::vector<LogHeaderElement>& elements,
                                        const ApplicationIdentity& identity,
                                        std::chrono::system_clock::time_point now)
{
    std::vector<std::string> lines;
    lines.reserve(elements.size());
    for (const LogHeaderElement element : elements) {
        std::string value;
        switch (element.kind()) {
        case LogHeaderElement::Kind::applicationName: value = identity.name; break;
        case LogHeaderElement::Kind::applicationVersion: value = identity.version; break;
        case LogHeaderElement::Kind::system: value = systemDescription(); break;
        case LogHeaderElement::Kind::host: value = hostDescription(); break;
        case LogHeaderElement::Kind::processIdentifier: value = std::to_string(getpid()); break;
        case LogHeaderElement::Kind::date: value = DetailedLogFormatter::formatTime(now); break;
        }
        lines.push_back(fmt::format("{}: {}", element.title(), value));
    }
    return lines;
}

} // namespace detail
} // namespace korvana::platform
