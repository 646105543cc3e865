#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvana::finder {

/// Where the extension puts what the file manager shows: the badges it knows
/// (identifier, label and icon name), the badge of each item and the folders
/// the file manager is to watch. The program's sink serves them to the file
/// manager's plugins; tests record them.
///
/// URLs are file URLs ("file:///home/…"); directory URLs end with "/".
class BadgeSink {
public:
    virtual ~BadgeSink();

    /// Registers (or replaces) a badge: its identifier, the label the file
    /// manager may show and the name of its icon in the icon theme.
    virtual void setBadgeImage(const std::string& iconName, const std::string& label,
                               const std::string& badgeIdentifier) = 0;
    /// Sets the badge of one item; the empty identifier removes it.
    virtual void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) = 0;
    /// The folders the file manager watches; none: stop watching.
    virtual void setDirectoryURLs(const std::optional<std::vector<std::string>>& urls) = 0;
    virtual std::vector<std::string> directoryURLs() const = 0;
};

} // namespace korvana::finder
