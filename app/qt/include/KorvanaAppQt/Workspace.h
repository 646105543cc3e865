#pragma once

#include <QUrl>

#include <memory>

namespace korvana::app {

/// Opens pages in the user's browser and folders in the file manager, as the
/// desktop chooses for the URL's scheme. Main thread.
class Workspace {
public:
    virtual ~Workspace();
    /// Whether the desktop took the URL.
    virtual bool openURL(const QUrl& url) = 0;

    /// The desktop's.
    static std::shared_ptr<Workspace> desktop();

protected:
    Workspace() = default;
    Workspace(const Workspace&) = default;
    Workspace& operator=(const Workspace&) = default;
};

} // namespace korvana::app
