/*
 * A test double for BadgeSink: the overridden setters receive what would be displayed, and tests
 * read it back through accessors that return copies, which later calls cannot change.
 */
#pragma once

#include <KorvanaFinderExtension/BadgeSink.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::finder::testing {

/// Keeps what the extension shows: the registered badges, every badge set
/// (in order) and the watched folders (every assignment, in order).
class RecordingBadgeSink final : public BadgeSink {
public:
    struct Badge {
        std::string iconName;
        std::string label;
    };
    struct Assignment {
        std::string identifier;
        std::string url;
        // Compares both fields, so a test can check a whole assignments() vector, order included,
        // with one ==.
        friend bool operator==(const Assignment&, const Assignment&) = default;
    };

    ~RecordingBadgeSink() override;

    void setBadgeImage(const std::string& iconName, const std::string& label,
                       const std::string& badgeIdentifier) override;
    void setBadgeIdentifier(const std::string& badgeIdentifier, const std::string& url) override;
    void setDirectoryURLs(const std::optional<std::vector<std::string>>& urls) override;
    std::vector<std::string> directoryURLs() const override;

    std::map<std::string, Badge> registered() const;
    std::vector<Assignment> assignments() const;
    // Entries keep a null assignment distinct from an empty list, which the plain vector of
    // directoryURLs() cannot express.
    std::vector<std::optional<std::vector<std::string>>> directoryHistory() const;
    void clear();

private:
    // Mutable so that const accessors can lock it.
    mutable std::mutex mutex_;
    // A map holds one Badge per key, so it cannot show repeated registrations.
    std::map<std::string, Badge> registered_;
    std::vector<Assignment> assignments_;
    std::vector<std::optional<std::vector<std::string>>> directories_;
};

} // namespace korvana::finder::testing
