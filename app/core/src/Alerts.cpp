/*
 * Shows an alert as a sheet when there is a window and as a modal dialogue otherwise, with an
 * optional completion.
 */
#include <KorvanaAppCore/Alerts.h>

#include <utility>

namespace korvana::app {

AlertWindow::~AlertWindow() = default;
Alerts::~Alerts() = default;

void showSheetOrModal(Alerts& alerts, const Alert& alert, const std::shared_ptr<AlertWindow>& window,
                      Alerts::Completion onResponse)
{
    if (window) {
        alerts.beginSheet(alert, window, [onResponse = std::move(onResponse)](int response) {
            if (onResponse) {
                onResponse(response);
            }
        });
        return;
    }
    // Without a window, onResponse has already run when this function returns.
    const int response = alerts.runModal(alert);
    if (onResponse) {
        onResponse(response);
    }
}

} // namespace korvana::app
