/*
 * Hosts embedded encryption views and, in debug builds, imports a developer key for the current
 * user. The import reads the first entry of a property list, hands its key and password to the
 * user controller, and reports the outcome in a sheet on this view's window. prepareForSegue
 * passes on the user controller held at that moment, so setUserController has to run before the QR
 * code view is embedded.
 */
#include <KorvanaAppQt/EncryptionViewController.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppTexts/TextFormat.h>

#include <plist/plist.h>

#include <QPushButton>
#include <QVBoxLayout>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace korvana::app {
namespace {

#ifndef NDEBUG
/// The developer key resource is a few lines; anything larger is not one.
constexpr std::uintmax_t developerKeysMaxSize = 64 * 1024;

/// The first entry of the developer key resource.
struct DeveloperKey {
    std::string name;
    std::string key;
    std::string password;
};

/// Overwrites a secret before its memory is given back.
void wipe(std::string& secret)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead ones.
    // The clearing comes last because size() bounds the loop.
    volatile char* bytes = secret.data();
    for (std::size_t index = 0; index < secret.size(); ++index) {
        bytes[index] = '\0';
    }
    secret.clear();
}

// Lets a unique_ptr<void> own a whole parsed tree, as plist_t is a plain void pointer. Nodes
// fetched from the tree belong to it and must not be freed on their own.
struct DeveloperKeysFree {
    void operator()(plist_t node) const { plist_free(node); }
};

// Copies the text out, so the result outlives the tree. A missing entry or one of another type
// gives no value, while a string node without text gives an empty string.
std::optional<std::string> stringEntry(plist_t dictionary, const char* name)
{
    plist_t node = plist_dict_get_item(dictionary, name);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

/// The resource's first key: none when the resource is missing or is no
/// array (nothing is tried then); an empty key when its first element is no
/// dictionary with the three strings (the import then fails).
std::optional<std::optional<DeveloperKey>> readDeveloperKey(const std::filesystem::path& file)
{
    auto& log = AppLog::channel(AppLogChannel::flow);
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // Checked before reading, so an oversized file is never loaded into memory.
    if (error || size == 0 || size > developerKeysMaxSize) {
        log.info("The developer key resource is missing or of no usable size");
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t parsed = nullptr;
    // The size is tested again because the file may have changed since it was measured; the limit
    // also keeps the cast to 32 bits lossless. When the test fails, parsed stays null and the file
    // counts as no list.
    if (!in.bad() && !bytes.empty() && bytes.size() <= developerKeysMaxSize) {
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    }
    // The raw file text holds the key and password too, and nothing needs it once the tree is
    // built.
    wipe(bytes);
    const std::unique_ptr<void, DeveloperKeysFree> root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) {
        log.info("The developer key resource is no list of keys");
        return std::nullopt;
    }
    plist_t first = plist_array_get_size(root.get()) > 0 ? plist_array_get_item(root.get(), 0) : nullptr;
    if (first == nullptr || plist_get_node_type(first) != PLIST_DICT) {
        // The inner type is spelled out on purpose: this is a present outer value holding an empty
        // inner one. Returning std::nullopt would empty the outer one, and importDebugKeys would
        // stop without an alert.
        return std::optional<DeveloperKey>();
    }
    auto name = stringEntry(first, "name");
    auto key = stringEntry(first, "key");
    auto password = stringEntry(first, "password");
    if (!name || !key || !password) {
        // An incomplete entry is refused, but the secrets that were found in it are still
        // overwritten.
        if (key) {
            wipe(*key);
        }
        if (password) {
            wipe(*password);
        }
        return std::optional<DeveloperKey>();
    }
    return std::optional<DeveloperKey>(DeveloperKey{std::move(*name), std::move(*key), std::move(*password)});
}
#endif

} // namespace

EncryptionQRCodeController::~EncryptionQRCodeController() = default;

EncryptionViewController::EncryptionViewController(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , dependencies_(std::move(dependencies))
    , importDebugKeysButton_(new QPushButton(QStringLiteral("Import Debug Keys"), this))
    , layout_(new QVBoxLayout(this))
{
    layout_->addWidget(importDebugKeysButton_);
    layout_->addStretch();
    connect(importDebugKeysButton_, &QPushButton::clicked, this, [this] { importDebugKeys(); });
    importDebugKeysButton_->setHidden(true);
}

EncryptionViewController::~EncryptionViewController() = default;

void EncryptionViewController::setUserController(std::shared_ptr<UserController> userController)
{
    userController_ = std::move(userController);
}

void EncryptionViewController::prepareForSegue(std::string_view identifier, QObject* destination)
{
    if (identifier != qrCodeSegueIdentifier) {
        return;
    }
    if (auto* qrCode = dynamic_cast<EncryptionQRCodeController*>(destination)) {
        qrCode->setUserController(userController_);
    }
}

void EncryptionViewController::embed(std::string_view identifier, QWidget* view)
{
    // The view receives its user controller before it joins the layout. Position 0 puts it above
    // the button and above any view embedded earlier, and the layout makes it a child of this
    // widget.
    prepareForSegue(identifier, view);
    layout_->insertWidget(0, view);
}

void EncryptionViewController::createKey() {}

void EncryptionViewController::importKey() { createKey(); }

void EncryptionViewController::importDebugKeys()
{
#ifdef NDEBUG
    // Developer keys are never read by a build that reaches users.
    return;
#else
    if (!isVisible() || !userController_) {
        return;
    }
    const auto user = userController_->user.get();
    if (!user) {
        return;
    }
    const std::string userName = user->name();
    if (!dependencies_.developerKeysFile) {
        return;
    }
    auto developerKey = readDeveloperKey(*dependencies_.developerKeysFile);
    if (!developerKey) {
        return;
    }
    // Holds at most one name, as only the first entry is read. It stays empty when that entry was
    // unusable, and the failure text then lists no name.
    std::vector<std::string> triedNames;
    bool imported = false;
    // The outer value was tested above and ends the import silently when absent. An empty inner
    // value skips the import but still reaches the failure alert.
    if (auto& entry = *developerKey) {
        triedNames.push_back(entry->name);
        imported = userController_->importCryptoUserKey(entry->key, entry->password);
        // Both secrets are overwritten right after the attempt, whether it succeeded or not; only
        // the name is needed for the alert.
        wipe(entry->key);
        wipe(entry->password);
    }

    const auto& texts = dependencies_.texts;
    Alert alert;
    if (imported) {
        alert.messageText = formatText(texts.crAlertDebugKeySuccessMessage(), {userName});
        alert.informativeText = texts.crAlertDebugKeySuccessInformative();
    } else {
        std::string names;
        for (std::size_t index = 0; index < triedNames.size(); ++index) {
            names += (index == 0 ? "" : "\n") + triedNames[index];
        }
        alert.messageText = formatText(texts.crAlertDebugKeyFailedMessage(), {userName});
        alert.informativeText = formatText(texts.crAlertDebugKeyFailedInformative(), {names});
    }
    alert.buttons.push_back({texts.crAlertButtonDebugKeyOK(), std::string(returnKeyEquivalent)});
    // The sheet has a single button, so the response carries nothing to act on.
    if (dependencies_.alerts) {
        dependencies_.alerts->beginSheet(alert, std::make_shared<QtAlertWindow>(window()),
                                          [](int /*response*/) {});
    }
#endif
}

} // namespace korvana::app
