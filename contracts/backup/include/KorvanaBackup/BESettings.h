#pragma once

namespace korvana::backup {

/// Which content kinds a backup or restore covers.
class BESettings {
public:
    virtual ~BESettings() = default;

    virtual bool contacts() const = 0;
    virtual bool videos() const = 0;
    virtual bool images() const = 0;
    virtual bool calendars() const = 0;

protected:
    BESettings() = default;
    BESettings(const BESettings&) = default;
    BESettings& operator=(const BESettings&) = default;
};

} // namespace korvana::backup
