#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

/// One kind of line written at the top of every log file, before any message.
/// `all()` lists them in the order they are written:
///
/// | element | line |
/// |---|---|
/// | `applicationName` | "Application: korvana" |
/// | `applicationVersion` | "Version: 1.2.3" |
/// | `system` | "System: Linux 6.1.0-13-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))" |
/// | `host` | "Host: mybox (user 1000)" |
/// | `processIdentifier` | "Process: 4242" |
/// | `date` | "Date: 2026-12-14 05:13:05.123 +0100" |
///
/// The application name and version come from `Logger::setApplicationIdentity`.
class LogHeaderElement {
public:
    enum class Kind : std::uint8_t { applicationName, applicationVersion, system, host, processIdentifier, date };

    constexpr LogHeaderElement(Kind kind) noexcept // NOLINT(google-explicit-constructor)
        : kind_(kind)
    {
    }

    static const LogHeaderElement applicationName;
    static const LogHeaderElement applicationVersion;
    static const LogHeaderElement system;
    static const LogHeaderElement host;
    static const LogHeaderElement processIdentifier;
    static const LogHeaderElement date;

    /// Every element, in the order the lines are written.
    static const std::vector<LogHeaderElement>& all();

    constexpr Kind kind() const noexcept { return kind_; }

    /// The line's title: "Application", "Version", "System", "Host", "Process", "Date".
    std::string_view title() const noexcept;

    friend constexpr bool operator==(LogHeaderElement, LogHeaderElement) noexcept = default;

private:
    Kind kind_;
};

inline constexpr LogHeaderElement LogHeaderElement::applicationName{Kind::applicationName};
inline constexpr LogHeaderElement LogHeaderElement::applicationVersion{Kind::applicationVersion};
inline constexpr LogHeaderElement LogHeaderElement::system{Kind::system};
inline constexpr LogHeaderElement LogHeaderElement::host{Kind::host};
inline constexpr LogHeaderElement LogHeaderElement::processIdentifier{Kind::processIdentifier};
inline constexpr LogHeaderElement LogHeaderElement::date{Kind::date};

} // namespace korvana::platform
