/*
 * Finds out whether the desktop's secret service can be used, by checking for a session bus
 * address and then trying one lookup. The requirement flag is read first, so that the early
 * returns carry it too.
 */
#include <support/SecretServiceSession.h>

#include <KorvanaPlatform/Keychain.h>

#include <cstdlib>
#include <string_view>

namespace korvana::business::testing {

SecretServiceSession openSecretService()
{
    SecretServiceSession session;
    const char* required = std::getenv("KORVANA_REQUIRE_SECRET_SERVICE");
    session.required = required != nullptr && std::string_view(required) == "1";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        session.reason = "DBUS_SESSION_BUS_ADDRESS is not set";
        return session;
    }
    auto keychain = platform::Keychain::secretService();
    const auto probe = keychain->fetch("korvana-probe", "korvana-probe");
    // The probe item need not exist: itemNotFound shows that the service answered, so only other
    // errors count as unusable.
    if (!probe && probe.error().code != platform::KeychainError::Code::itemNotFound) {
        session.reason = "no usable secret service: " + probe.error().description();
        return session;
    }
    session.keychain = std::move(keychain);
    return session;
}

} // namespace korvana::business::testing
