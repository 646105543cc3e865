#pragma once

#include <KorvanaAppTexts/LocalizationController.h>

#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QPushButton;
class QVBoxLayout;

namespace korvana::app {

class Alerts;
class UserController;

/// The view of the encryption tab that shows the user's key as a QR code: it
/// is handed the tab's user controller when it is embedded.
class EncryptionQRCodeController {
public:
    virtual ~EncryptionQRCodeController();
    virtual void setUserController(std::shared_ptr<UserController> userController) = 0;

protected:
    EncryptionQRCodeController() = default;
    EncryptionQRCodeController(const EncryptionQRCodeController&) = default;
    EncryptionQRCodeController& operator=(const EncryptionQRCodeController&) = default;
};

/// The encryption tab of the preferences window. It passes its user
/// controller on to the embedded QR-code view and has a hidden button that
/// imports a developer key pair from the application's resources. Main thread
/// only.
class EncryptionViewController : public QWidget {
public:
    /// The identifier under which the QR-code view is embedded.
    static constexpr std::string_view qrCodeSegueIdentifier = "EncryptionQRCode";

    struct Dependencies {
        std::shared_ptr<Alerts> alerts;
        /// The developer key resource ("CryptoKeys", a property list), none
        /// when the application ships none.
        std::optional<std::filesystem::path> developerKeysFile;
        /// The alerts' texts.
        LocalizationController texts;
    };

    /// Loads the view: the developer key button is hidden, always.
    explicit EncryptionViewController(Dependencies dependencies, QWidget* parent = nullptr);
    ~EncryptionViewController() override;

    QPushButton* importDebugKeysButton() const noexcept { return importDebugKeysButton_; }

    /// Set by the preferences window before the tab is shown.
    const std::shared_ptr<UserController>& userController() const noexcept { return userController_; }
    void setUserController(std::shared_ptr<UserController> userController);

    /// Before `destination` is embedded under `identifier`: the QR-code view
    /// gets the tab's user controller.
    void prepareForSegue(std::string_view identifier, QObject* destination);
    /// Embeds `view` below the tab's contents, preparing it first.
    void embed(std::string_view identifier, QWidget* view);

    /// The tab's key buttons; they do nothing.
    void createKey();
    void importKey();

    /// Imports the first key pair of the developer key resource into the
    /// signed-in user's keys and tells the user in a sheet whether that
    /// worked. Nothing happens without a window, a user controller, a user
    /// or a readable resource. In debug builds only: a release build never
    /// reads the resource. The key and password are neither shown nor logged.
    void importDebugKeys();

private:
    Dependencies dependencies_;
    std::shared_ptr<UserController> userController_;
    QPushButton* importDebugKeysButton_;
    QVBoxLayout* layout_;
};

} // namespace korvana::app
