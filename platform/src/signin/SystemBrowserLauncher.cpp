/*
 * Opens a web address by starting a browser process. `open` refuses other schemes, takes the
 * BROWSER setting from the options or the environment, and tries the commands that `commandsFor`
 * makes of it until one starts. A detached thread then waits for that process, so `open` returns
 * without waiting for the browser.
 */
#include <KorvanaPlatform/SystemBrowserLauncher.h>

#include <KorvanaPlatform/ProcessLauncher.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <system_error>
#include <thread>

#include <sys/wait.h>

namespace korvana::platform {
namespace {

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> splitOnWhitespace(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isWhitespace(text[i])) {
            ++i;
        }
        const std::size_t begin = i;
        while (i < text.size() && !isWhitespace(text[i])) {
            ++i;
        }
        if (i > begin) {
            words.emplace_back(text.substr(begin, i - begin));
        }
    }
    return words;
}

/// Replaces "%s" with the URL and "%%" with "%"; tells whether a "%s" was
/// there. The URL is inserted as it is and never scanned again.
bool substitute(std::string& word, std::string_view url)
{
    std::string out;
    bool found = false;
    // Read from left to right, "%%s" becomes the plain text "%s" and does not count as a
    // placeholder. A "%" before anything else is kept.
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == 's') {
            out.append(url);
            found = true;
            ++i;
        } else if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
            out.push_back('%');
            ++i;
        } else {
            out.push_back(word[i]);
        }
    }
    word = std::move(out);
    return found;
}

bool isWebURL(std::string_view url)
{
    const auto startsWithNoCase = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) {
            return false;
        }
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            // The cast is needed because `tolower` is undefined for negative values other than
            // EOF.
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    return startsWithNoCase("http://") || startsWithNoCase("https://");
}

} // namespace

SystemBrowserLauncher::SystemBrowserLauncher() = default;

SystemBrowserLauncher::SystemBrowserLauncher(Options options) : options_(std::move(options)) {}

// Entries are separated by colons and tried in order. "viewer --tab %s:other" gives {"viewer",
// "--tab", url} and {"other", url}.
std::vector<std::vector<std::string>> SystemBrowserLauncher::commandsFor(std::string_view browserVariable,
                                                                          std::string_view url)
{
    std::vector<std::vector<std::string>> commands;
    while (true) {
        const std::size_t colon = browserVariable.find(':');
        // Splitting comes before the URL is inserted, so colons in the URL do not end an entry and
        // the URL remains within one argument. No shell is involved, and quotes in the setting
        // have no special meaning.
        std::vector<std::string> words = splitOnWhitespace(browserVariable.substr(0, colon));
        if (!words.empty()) {
            bool hasPlaceholder = false;
            for (std::string& word : words) {
                // `substitute` stands first so that it runs for every word, even after a
                // placeholder has been found.
                hasPlaceholder = substitute(word, url) || hasPlaceholder;
            }
            if (!hasPlaceholder) {
                words.emplace_back(url);
            }
            commands.push_back(std::move(words));
        }
        if (colon == std::string_view::npos) {
            break;
        }
        browserVariable.remove_prefix(colon + 1);
    }
    // Reached when the setting is empty or holds only blanks and colons.
    if (commands.empty()) {
        commands.push_back({"xdg-open", std::string(url)});
    }
    return commands;
}

std::expected<void, std::string> SystemBrowserLauncher::open(const std::string& url)
{
    if (!isWebURL(url)) {
        return std::unexpected(std::string("only http and https addresses are opened in the browser"));
    }
    std::string browserVariable;
    // A value in the options wins even when it is empty, which leads to xdg-open whatever the
    // environment says.
    if (options_.browserVariable) {
        browserVariable = *options_.browserVariable;
    } else if (const char* value = std::getenv("BROWSER")) {
        browserVariable = value;
    }

    std::string failures;
    for (const std::vector<std::string>& command : commandsFor(browserVariable, url)) {
        // Success means only that the process was started. If the browser fails later, the next
        // command is not tried.
        const auto pid = process::spawn(command, {.searchPath = true});
        if (!pid) {
            failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", command.front(),
                                    std::generic_category().message(pid.error()));
            continue;
        }
        // The browser (or xdg-open) may run for a long time; reap it when it
        // is done so it does not linger as a zombie.
        std::thread([pid = *pid, exited = options_.exited] {
            int status = 0;
            while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
            if (exited) {
                exited(status);
            }
        }).detach();
        return {};
    }
    return std::unexpected(fmt::format("no browser could be started ({})", failures));
}

} // namespace korvana::platform
