/*
 * Opens URLs through the desktop's own handler behind the Workspace interface, passing back
 * whether Qt reported success.
 */
#include <KorvanaAppQt/Workspace.h>

#include <QDesktopServices>

namespace korvana::app {
namespace {

class DesktopWorkspace final : public Workspace {
public:
    bool openURL(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

} // namespace

Workspace::~Workspace() = default;

std::shared_ptr<Workspace> Workspace::desktop() { return std::make_shared<DesktopWorkspace>(); }

} // namespace korvana::app
