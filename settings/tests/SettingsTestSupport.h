/*
 * Gives each test its own settings file on disk and ways to watch and disturb the code that uses
 * it. A test first creates ScopedConfigurationHome, then takes a name from uniqueSuiteName and
 * finds its file with suiteFile, which depends on the folder set up before. The environment
 * variable, channel levels and console switch changed here belong to the whole process;
 * destructors put them back, so these scopes must nest and must not overlap between threads.
 * FaultyKeychain passes calls on to an in-memory store unless a flag is set.
 */
#pragma once

// Helpers of the settings tests: a private configuration folder, unique suite
// names, a log capture and a keychain whose operations can be made to fail.

#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/UserDefaults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvana::settings::testing {

/// Points XDG_CONFIG_HOME at a fresh temporary folder for the life of the
/// object, so suites are real files that no other test sees.
class ScopedConfigurationHome {
public:
    ScopedConfigurationHome()
    {
        // mkdtemp needs the six trailing X characters and writes the chosen name over them, so the
        // pattern has to be a modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvana-settings-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
        // records that the variable was not set, as opposed to set to nothing.
        if (const char* previous = std::getenv("XDG_CONFIG_HOME")) {
            previous_ = previous;
        }
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ScopedConfigurationHome()
    {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScopedConfigurationHome(const ScopedConfigurationHome&) = delete;
    ScopedConfigurationHome& operator=(const ScopedConfigurationHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

/// A suite name no other test of this process uses (suites of one name are
/// shared within a process, registered defaults included).
inline std::string uniqueSuiteName()
{
    // Not reset between tests, and two calls in one test differ as well: a test named Reads could
    // get group.test.Reads.0 and then group.test.Reads.1.
    static std::atomic<int> counter{0};
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "group.test.";
    name += test != nullptr ? test->name() : "none";
    name += "." + std::to_string(counter.fetch_add(1));
    // Parameterized tests have names such as Reads/0; the slash would split the file name into a
    // folder and a file, so it becomes Reads_0.
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

// Must give the same path that a manager opened by suite name uses, because tests plant content
// here before creating the manager.
inline std::filesystem::path suiteFile(const std::string& suiteName)
{
    return platform::UserDefaults::configurationFolder() / (suiteName + ".json");
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened adds nothing, so a missing file and an empty one both give an
    // empty string.
    content << file.rdbuf();
    return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

inline std::vector<std::uint8_t> bytes(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct CapturedLine {
    std::string channel;
    platform::LogLevel level = platform::LogLevel::info;
    std::string function;
    std::string message;
    std::string formatted;
};

/// Collects the records of the given channels while it exists, with every
/// level let through and the console off.
class SettingsLogCapture {
public:
    explicit SettingsLogCapture(std::vector<std::string> channels = {"Settings"})
        : channels_(std::move(channels))
    {
        for (const auto& name : channels_) {
            auto channel = platform::Logger::channel(name, 1);
            previousVerbosity_.push_back(channel->verbosity());
            channel->setVerbosity(platform::LogVerbosity::debug);
        }
        previousConsole_ = platform::Logger::isConsoleLoggingEnabled();
        platform::Logger::setConsoleLoggingEnabled(false);
        // Added last, once the members the callback uses are in place. The callback holds this, so
        // the object must not be copied or moved.
        handle_ = platform::Logger::addSink([this](const platform::LogRecord& record, std::string_view line) {
            for (const auto& name : channels_) {
                if (record.channel == name) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back({std::string(record.channel), record.level, std::string(record.function),
                                      std::string(record.message), std::string(line)});
                    return;
                }
            }
        });
    }
    ~SettingsLogCapture()
    {
        // The sink goes first, so that no record reaches it while the old settings are put back
        // and the members are destroyed.
        handle_.reset();
        platform::Logger::setConsoleLoggingEnabled(previousConsole_);
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            platform::Logger::channel(channels_[i], 1)->setVerbosity(previousVerbosity_[i]);
        }
    }
    SettingsLogCapture(const SettingsLogCapture&) = delete;
    SettingsLogCapture& operator=(const SettingsLogCapture&) = delete;

    std::vector<CapturedLine> lines() const
    {
        // The copy is made under the lock, so a caller can walk it while other threads keep
        // logging.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    /// The messages at `level`.
    std::vector<std::string> messages(platform::LogLevel level) const
    {
        std::vector<std::string> result;
        // lines() takes the mutex itself; holding it here too would deadlock, as std::mutex is not
        // recursive.
        for (const auto& line : lines()) {
            if (line.level == level) {
                result.push_back(line.message);
            }
        }
        return result;
    }

private:
    std::vector<std::string> channels_;
    // Entry i belongs to channels_[i]; the destructor relies on the equal order.
    std::vector<std::uint8_t> previousVerbosity_;
    bool previousConsole_ = true;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    platform::Logger::SinkHandle handle_;
};

/// An in-memory keychain whose fetch, save or remove can be made to fail with
/// a chosen error, and that counts fetches (to see what the value cache saves).
class FaultyKeychain final : public platform::Keychain {
public:
    using Code = platform::KeychainError::Code;

    // Atomic, so a test can switch a failure on or off while other threads use the keychain.
    std::atomic<bool> failFetch{false};
    std::atomic<bool> failSave{false};
    std::atomic<bool> failRemove{false};
    std::atomic<int> fetchCount{0};

    std::expected<std::vector<std::uint8_t>, platform::KeychainError> fetch(const std::string& service,
                                                                           const std::string& account) override
    {
        // Counted before the failure check, so refused fetches are included.
        fetchCount.fetch_add(1);
        if (failFetch) {
            return std::unexpected(platform::KeychainError{Code::accessDenied, "the collection is locked"});
        }
        return inner_->fetch(service, account);
    }
    std::expected<void, platform::KeychainError> save(const std::string& service, const std::string& account,
                                                      std::span<const std::uint8_t> payload) override
    {
        // A refused save returns before the inner store is touched, so an earlier payload
        // survives.
        if (failSave) {
            return std::unexpected(platform::KeychainError{Code::serviceUnavailable, "no secret service"});
        }
        return inner_->save(service, account, payload);
    }
    std::expected<void, platform::KeychainError> remove(const std::string& service,
                                                        const std::string& account) override
    {
        if (failRemove) {
            return std::unexpected(platform::KeychainError{Code::accessDenied, "the collection is locked"});
        }
        return inner_->remove(service, account);
    }

    /// The stored payload as text, or none.
    std::optional<std::string> text(const std::string& service, const std::string& account)
    {
        // Goes to the inner store directly, so looking at a payload neither fails with failFetch
        // nor adds to fetchCount.
        auto payload = inner_->fetch(service, account);
        if (!payload) {
            return std::nullopt;
        }
        return std::string(payload->begin(), payload->end());
    }

private:
    std::shared_ptr<platform::Keychain> inner_ = platform::Keychain::inMemory();
};

} // namespace korvana::settings::testing
