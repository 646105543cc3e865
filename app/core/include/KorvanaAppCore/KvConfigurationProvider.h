#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

namespace korvana::app {

/// The application's build information: its group, identifiers and version.
/// The shared instance reads the constants the build defines (every one
/// checked non-empty when the build is configured); tests make one over a
/// dictionary of their own.
class KvConfigurationProvider {
public:
    /// A build-information value: a text, or something else (which reads as
    /// the empty text).
    using Value = std::variant<std::string, long long, bool>;
    using Dictionary = std::map<std::string, Value, std::less<>>;

    explicit KvConfigurationProvider(Dictionary information);

    /// The instance over the build's constants, made on first use.
    static const KvConfigurationProvider& shared();

    /// The value under `key` when it is a text; the empty text when the key is
    /// missing or holds anything else.
    std::string infoValue(std::string_view key) const;

    /// The same information with `value` under `key`.
    KvConfigurationProvider withValue(std::string key, Value value) const;

    /// "<short version> (<build>) ": the short version, a blank, the build
    /// number in parentheses and a trailing blank.
    std::string versionString() const;

private:
    Dictionary information_;
};

} // namespace korvana::app
