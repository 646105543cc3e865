#pragma once

#include <string>
#include <vector>

namespace korvana::app {

/// The desktop's file manager over D-Bus (`org.freedesktop.FileManager1`):
/// shows items selected in their folders. Main thread, while the Qt
/// application exists.
class DBusFileManager {
public:
    static constexpr const char* serviceName = "org.freedesktop.FileManager1";
    static constexpr const char* objectPath = "/org/freedesktop/FileManager1";
    static constexpr const char* interfaceName = "org.freedesktop.FileManager1";
    /// How long a call waits for the file manager's answer.
    static constexpr int callTimeoutMilliseconds = 3000;

    /// `connectionName`: a connection already made with
    /// `QDBusConnection::connectToBus`; empty: the session bus.
    explicit DBusFileManager(std::string connectionName = {});

    /// `ShowItems` with the file URLs; whether the file manager answered
    /// without an error (a missing service, an error or no answer in time is
    /// logged and gives false). Waits for the answer in a nested loop.
    bool showItems(const std::vector<std::string>& fileURLs) const;

private:
    std::string connectionName_;
};

} // namespace korvana::app
