/*
 * Stores, reads and deletes binary secrets in the desktop's keyring through libsecret, behind the
 * Keychain interface. An item is addressed by a service and an account string, matched under one
 * fixed schema. An operation makes a blocking libsecret call, looks first at the GError it may
 * have left, and sorts that into unavailable, denied or failed. A call that ends without an error
 * and without a result is then judged separately. The keychain object holds no state of its own,
 * so nothing has to be opened or closed around the calls.
 */
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <libsecret/secret.h>

#include <cstring>
#include <string>

namespace korvana::platform {
namespace {

// The static pointer keeps the channel alive behind the returned reference, and the Logger is
// asked for it only on the first call.
LogChannel& keychainLog()
{
    static const std::shared_ptr<LogChannel> channel = Logger::channel("Keychain", LogVerbosity::warnings);
    return *channel;
}

/// Items are found by the schema's name and the two attributes, so items of
/// other programs that happen to use "service" and "account" never match.
const SecretSchema* passwordSchema()
{
    // Built on first use and kept until the process ends, so the returned address stays valid.
    static const SecretSchema schema = [] {
        // Value initialisation zeroes the unused attribute slots. libsecret stops at the first
        // slot with a null name, here the third.
        SecretSchema s{};
        // Changing this name or an attribute name would leave items that were stored earlier
        // impossible to find.
        s.name = "org.korvana.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

/// Owns a GError and frees it.
struct ErrorHolder {
    // Must be null when its address is passed to a GLib-style call, so each operation uses a fresh
    // holder.
    GError* error = nullptr;
    ErrorHolder() = default;
    // A copy would free the same GError twice.
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    ~ErrorHolder()
    {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

// Error codes have a meaning only within their domain, so the domain is compared before the code.
// The same number in two domains stands for unrelated errors.
bool isServiceUnreachable(const GError& error)
{
    if (error.domain == G_IO_ERROR) {
        // No bus socket, connection refused or closed, time-outs: nothing
        // answers. A cancelled call is a dismissed prompt, handled separately.
        return error.code != G_IO_ERROR_CANCELLED && error.code != G_IO_ERROR_PERMISSION_DENIED;
    }
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_BAD_ADDRESS:
        // Something answers on the bus in these three cases, but it does not offer the requested
        // call, which leaves the caller without a usable service all the same.
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        // The bus tried to start the service on demand and could not.
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
        // Other bus errors mean that a service did answer; mapError then tests them for a refusal.
        default: return false;
        }
    }
    // Autolaunching a bus without a display fails in the spawn domain.
    return error.domain == G_SPAWN_ERROR;
}

// Covers a locked keyring, a refusal by the bus or the system, and a cancelled call.
bool isAccessDenied(const GError& error)
{
    if (error.domain == SECRET_ERROR) {
        return error.code == SECRET_ERROR_IS_LOCKED;
    }
    if (error.domain == G_DBUS_ERROR) {
        return error.code == G_DBUS_ERROR_ACCESS_DENIED || error.code == G_DBUS_ERROR_AUTH_FAILED;
    }
    if (error.domain == G_IO_ERROR) {
        return error.code == G_IO_ERROR_CANCELLED || error.code == G_IO_ERROR_PERMISSION_DENIED;
    }
    return false;
}

// Tests reachability before refusal. For example, G_IO_ERROR_CANCELLED is excluded by the first
// test and accepted by the second, giving accessDenied, while G_DBUS_ERROR_NO_REPLY gives
// serviceUnavailable at once. What neither test claims becomes failed, the only case whose text
// names the operation.
KeychainError mapError(const GError& error, std::string_view operation)
{
    const std::string detail = error.message != nullptr ? error.message : "unknown error";
    if (isServiceUnreachable(error)) {
        return {KeychainError::Code::serviceUnavailable,
                "no secret service is reachable on the session bus (" + detail + ")"};
    }
    if (isAccessDenied(error)) {
        return {KeychainError::Code::accessDenied,
                "the keyring is locked or access was refused (" + detail + ")"};
    }
    return {KeychainError::Code::failed, std::string(operation) + " failed: " + detail};
}

/// Whether an item with these attributes exists but sits in a locked
/// collection. A lookup does not say so: it answers nothing, exactly as for a
/// missing item, after the unlock prompt failed or was dismissed.
bool matchingItemIsLocked(const std::string& service, const std::string& account)
{
    // The variable argument list holds name and value pairs and ends at the null pointer, which is
    // cast so that it is passed as a char pointer.
    GHashTable* attributes = secret_attributes_build(passwordSchema(), "service", service.c_str(), "account",
                                                     account.c_str(), static_cast<char*>(nullptr));
    if (attributes == nullptr) {
        return false;
    }
    ErrorHolder holder;
    // Without SECRET_SEARCH_UNLOCK the search shows no second prompt. SECRET_SEARCH_ALL is needed
    // because the default stops at one match, which might not be the locked one. A failed search
    // gives a null list and so the answer false.
    GList* items = secret_service_search_sync(nullptr, passwordSchema(), attributes, SECRET_SEARCH_ALL, nullptr,
                                              &holder.error);
    g_hash_table_unref(attributes);
    bool locked = false;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        locked = locked || secret_item_get_locked(static_cast<SecretItem*>(entry->data)) != FALSE;
    }
    // The list and a reference to each item in it belong to the caller.
    g_list_free_full(items, g_object_unref);
    return locked;
}

/// The desktop's Secret Service through libsecret's synchronous calls (safe
/// from any thread; each call blocks the calling thread only).
class SecretServiceKeychain final : public Keychain {
public:
    std::expected<std::vector<std::uint8_t>, KeychainError> fetch(const std::string& service,
                                                                 const std::string& account) override
    {
        ErrorHolder holder;
        SecretValue* value = secret_password_lookup_binary_sync(passwordSchema(), nullptr, &holder.error, "service",
                                                                service.c_str(), "account", account.c_str(),
                                                                static_cast<char*>(nullptr));
        // Must come before the null test below: the value is null both after an error and when
        // nothing was found.
        if (holder.error != nullptr) {
            auto error = mapError(*holder.error, "Reading the item");
            keychainLog().warning("fetch {}/{}: {}", service, account, error.description());
            return std::unexpected(std::move(error));
        }
        // No error and no value: a locked item is reported as accessDenied, so that a caller does
        // not take it for missing and create it anew.
        if (value == nullptr) {
            if (matchingItemIsLocked(service, account)) {
                keychainLog().warning("fetch {}/{}: the keyring holding the item is locked", service, account);
                return std::unexpected(KeychainError{KeychainError::Code::accessDenied,
                                                     "the keyring holding the item is locked and was not unlocked"});
            }
            return std::unexpected(KeychainError{KeychainError::Code::itemNotFound,
                                                 "no item for service \"" + service + "\" and account \"" + account + "\""});
        }
        gsize length = 0;
        // The bytes belong to the value and may contain zeros, so they are copied by length, and
        // before the value is released.
        const gchar* bytes = secret_value_get(value, &length);
        std::vector<std::uint8_t> payload(length);
        if (length > 0) {
            std::memcpy(payload.data(), bytes, length);
        }
        secret_value_unref(value);
        return payload;
    }

    std::expected<void, KeychainError> save(const std::string& service, const std::string& account,
                                            std::span<const std::uint8_t> payload) override
    {
        // An empty span may carry a null data pointer. This byte gives libsecret a valid address,
        // while the length passed stays 0.
        static const char empty[1] = {0};
        const char* bytes = payload.empty() ? empty : reinterpret_cast<const char*>(payload.data());
        // The explicit length matters: with a negative one libsecret would measure the data as a
        // null-terminated string.
        SecretValue* value = secret_value_new(bytes, static_cast<gssize>(payload.size()), "application/octet-stream");
        const std::string label = "Korvana: " + service;
        ErrorHolder holder;
        // An item that already has the same service and account is replaced, so saving twice
        // leaves one item with the newer payload.
        const gboolean stored = secret_password_store_binary_sync(
            passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &holder.error, "service",
            service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr));
        // Released before the results are examined, so that every return below is covered.
        secret_value_unref(value);
        if (holder.error != nullptr) {
            auto error = mapError(*holder.error, "Storing the item");
            keychainLog().warning("save {}/{}: {}", service, account, error.description());
            return std::unexpected(std::move(error));
        }
        if (!stored) {
            // libsecret gives FALSE without an error when the unlock prompt was dismissed.
            return std::unexpected(KeychainError{KeychainError::Code::accessDenied,
                                                 "the secret service did not store the item (the keyring stayed locked)"});
        }
        return {};
    }

    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override
    {
        ErrorHolder holder;
        const gboolean cleared = secret_password_clear_sync(passwordSchema(), nullptr, &holder.error, "service",
                                                           service.c_str(), "account", account.c_str(),
                                                           static_cast<char*>(nullptr));
        // FALSE is also returned together with an error, so the error is examined first and only
        // an error-free FALSE is read as a missing item.
        if (holder.error != nullptr) {
            auto error = mapError(*holder.error, "Deleting the item");
            keychainLog().warning("remove {}/{}: {}", service, account, error.description());
            return std::unexpected(std::move(error));
        }
        if (!cleared) {
            return std::unexpected(KeychainError{KeychainError::Code::itemNotFound,
                                                 "no item for service \"" + service + "\" and account \"" + account + "\""});
        }
        return {};
    }
};

} // namespace

// Gives a new object on each call without contacting the service. An unreachable service therefore
// shows up as an error of the first operation, not here.
std::shared_ptr<Keychain> Keychain::secretService()
{
    return std::make_shared<SecretServiceKeychain>();
}

} // namespace korvana::platform
