/*
 * Runs the Secret Service keychain against a real session bus: the shared KeychainContract suite
 * first, then checks specific to this backend. reachableSecretService decides whether a bus is
 * usable; without one, tests skip, or fail when secretServiceRequired() says so. The remaining
 * tests look at stored items through secret-tool, lock the default collection through libsecret,
 * and point the bus address at nothing to see which error code comes back.
 */
#include "KeychainContract.h"

#include <gmock/gmock.h>
#include <libsecret/secret.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace korvana::platform::testing {
namespace {

using ::testing::HasSubstr;

/// Runs a program (found on PATH) and gives what it wrote to standard output.
std::string runAndCapture(const std::vector<std::string>& arguments)
{
    // output[0] is the read end kept by the parent, output[1] the write end that becomes the
    // child's standard output.
    int output[2];
    if (::pipe(output) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // posix_spawnp wants non-const pointers. They point into the caller's strings, which
        // outlive the call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // The return value is the error number itself, 0 on success; the child's pid is set only then.
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's copy of the write end is closed next, before reading. While it stayed open,
    // read would never report end of file and the loop below would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        // The pipe is drained before waitpid: a child with more output than the pipe holds would
        // block on writing and never exit.
        for (ssize_t got = 0; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    } else {
        ADD_FAILURE() << "cannot run " << arguments[0];
    }
    ::close(output[0]);
    return text;
}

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
    // The probe asks for an item that is not expected to exist. itemNotFound proves that a service
    // answered, so only other errors count as unusable.
    const auto probe = keychain->fetch("korvana-probe", "korvana-probe");
    if (!probe && probe.error().code != KeychainError::Code::itemNotFound) {
        skipReason = "no usable secret service on the session bus: " + probe.error().description();
        return nullptr;
    }
    return keychain;
}

// The generator uses the factory's name as the test name suffix.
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
            // Both FAIL and GTEST_SKIP return from SetUp and keep the test body from running.
            // TearDown still runs, which is why it checks keychain for null.
            if (secretServiceRequired()) {
                FAIL() << reason;
            }
            GTEST_SKIP() << reason;
        }
        // A fresh name for each test keeps items left by an earlier run from being found.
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

TEST_F(SecretServiceKeychain, ItemsCarryTheSchemaAttributesAndALabelWithoutTheSecret)
{
    const auto payload = bytesOf("hunter2-secret");
    ASSERT_TRUE(keychain->save(service, "account", payload).has_value());

    // What another program finds by the two attributes: our schema, the
    // payload, and a label that does not contain the secret.
    const std::string listing = runAndCapture({"secret-tool", "search", "--all", "service", service, "account", "account"});
    // The newlines on both sides pin whole lines, so a label with the secret appended would not
    // match.
    EXPECT_THAT(listing, HasSubstr("\nschema = org.korvana.Password\n"));
    EXPECT_THAT(listing, HasSubstr("\nsecret = hunter2-secret\n"));
    EXPECT_THAT(listing, HasSubstr("\nlabel = Korvana: " + service + "\n"));

    // An item of another schema with the same attributes is not ours.
    ASSERT_TRUE(keychain->remove(service, "account").has_value());
    // The shell receives the service name as $0, so it is never spliced into the command text.
    // secret-tool reads the secret from its standard input.
    runAndCapture({"sh", "-c", "printf foreign | secret-tool store --label=foreign service \"$0\" account account",
                   service});
    const auto fetched = keychain->fetch(service, "account");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().code, KeychainError::Code::itemNotFound);
}

/// Locks the default collection, which cannot be unlocked again without a
/// prompt: run on its own (run-with-secret-service.sh with this suite only).
TEST(SecretServiceLockedKeychain, LockedKeyringIsAccessDeniedNotAMissingItem)
{
    std::string reason;
    const auto keychain = reachableSecretService(reason);
    if (!keychain) {
        if (secretServiceRequired()) {
            FAIL() << reason;
        }
        GTEST_SKIP() << reason;
    }
    // Stored while the keyring is still unlocked, so the later fetch meets an item that exists but
    // cannot be read.
    ASSERT_TRUE(keychain->save("korvana-locked", "account", bytesOf("kept")).has_value());

    // GLib wants the error pointer null before each call and leaves it untouched on success, so
    // one variable serves all three calls.
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(secretService, nullptr) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << error->message;
    // A list of one node built on the stack: data, next, prev. It needs no freeing.
    GList objects{collection, nullptr, nullptr};
    const gint lockedCount = secret_service_lock_sync(secretService, &objects, nullptr, nullptr, &error);
    g_object_unref(collection);
    g_object_unref(secretService);
    // gtest evaluates the streamed message only when the check fails, so error is not dereferenced
    // when it is null.
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(lockedCount, 1);

    // Nobody can answer the unlock prompt here, so the keyring stays locked.
    const auto fetched = keychain->fetch("korvana-locked", "account");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().code, KeychainError::Code::accessDenied) << fetched.error().description();

    // Writing needs the unlocked collection as well, so a new item is refused with the same code.
    const auto saved = keychain->save("korvana-locked", "other", bytesOf("new"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, KeychainError::Code::accessDenied) << saved.error().description();

    // A missing item is still just missing.
    const auto missing = keychain->fetch("korvana-never-stored", "account");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, KeychainError::Code::itemNotFound);
}

/// Not in the SecretServiceKeychain suite: it points the bus address at
/// nothing and must run before anything in the process connected to a bus.
TEST(SecretServiceUnavailable, NoBusGivesServiceUnavailableQuickly)
{
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string, since setenv may invalidate the pointer that getenv gave.
    const std::optional<std::string> previous = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvana-test-bus", 1);

    const auto keychain = Keychain::secretService();
    const auto started = std::chrono::steady_clock::now();
    const auto fetched = keychain->fetch("korvana-test", "account");
    const auto saved = keychain->save("korvana-test", "account", bytesOf("secret"));
    const auto removed = keychain->remove("korvana-test", "account");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // The address is restored before the assertions, because a failed ASSERT returns at once and
    // would leave the dead address to later tests.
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
    // The limit covers all three calls together.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

} // namespace
} // namespace korvana::platform::testing
