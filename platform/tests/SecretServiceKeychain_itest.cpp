#include "KeychainContract.h"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>

namespace korvana::platform::testing {
namespace {

/// The Secret Service keychain when a session bus with a secret service is
/// reachable; run through run-with-secret-service.sh for a private one.
std::shared_ptr<Keychain> reachableSecretService(std::string& skipReason)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        skipReason = "DBUS_SESSION_BUS_ADDRESS is not set; run through run-with-secret-service.sh";
        return nullptr;
    }
    auto keychain = Keychain::secretService();
    const auto probe = keychain->fetch("korvana-probe", "korvana-probe");
    if (!probe && probe.error().code != KeychainError::Code::itemNotFound) {
        skipReason = "no usable secret service on the session bus: " + probe.error().description();
        return nullptr;
    }
    return keychain;
}

INSTANTIATE_TEST_SUITE_P(SecretServiceKeychain, KeychainContract,
                         ::testing::Values(KeychainFactory{"SecretService", reachableSecretService}),
                         [](const auto& testInfo) { return testInfo.param.name; });

class SecretServiceKeychain : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        keychain = reachableSecretService(reason);
        if (!keychain) {
            if (secretServiceRequired()) {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        service = "korvana-itest-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    void TearDown() override
    {
        if (keychain) {
            (void)keychain->remove(service, "account");
        }
    }

    std::shared_ptr<Keychain> keychain;
    std::string service;
};

TEST_F(SecretServiceKeychain, ItemsAreStoredUnderTheSchemaWithALabelWithoutTheSecret)
{
    const auto payload = bytesOf("hunter2-secret");
    ASSERT_TRUE(keychain->save(service, "account", payload).has_value());

    // Found through libsecret directly, by the same schema and attributes.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.korvana.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(),
                                               "account", "account", static_cast<char*>(nullptr));
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1U);
    auto* retrievable = static_cast<SecretRetrievable*>(items->data);
    gchar* label = secret_retrievable_get_label(retrievable);
    EXPECT_EQ(std::string(label), "Korvana: " + service);
    g_free(label);
    g_list_free_full(items, g_object_unref);

    // Another schema name with the same attributes does not see the item.
    SecretSchema foreign = schema;
    foreign.name = "org.example.Other";
    gchar* other = secret_password_lookup_sync(&foreign, nullptr, &error, "service", service.c_str(), "account",
                                               "account", static_cast<char*>(nullptr));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(other, nullptr);
}

/// Not in the SecretServiceKeychain suite: it points the bus address at
/// nothing and must run before anything in the process connected to a bus.
TEST(SecretServiceUnavailable, NoBusGivesServiceUnavailableQuickly)
{
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> previous = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvana-test-bus", 1);

    const auto keychain = Keychain::secretService();
    const auto started = std::chrono::steady_clock::now();
    const auto fetched = keychain->fetch("korvana-test", "account");
    const auto saved = keychain->save("korvana-test", "account", bytesOf("secret"));
    const auto removed = keychain->remove("korvana-test", "account");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (previous) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    ASSERT_FALSE(fetched.has_value());
    ASSERT_FALSE(saved.has_value());
    ASSERT_FALSE(removed.has_value());
    for (const auto* error : {&fetched.error(), &saved.error(), &removed.error()}) {
        EXPECT_EQ(error->code, KeychainError::Code::serviceUnavailable) << error->description();
        EXPECT_THAT(error->description(), ::testing::HasSubstr("no secret service is reachable"));
    }
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

} // namespace
} // namespace korvana::platform::testing
