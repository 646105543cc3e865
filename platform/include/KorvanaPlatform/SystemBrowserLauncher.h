#pragma once

#include <KorvanaPlatform/BrowserLauncher.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

/// Opens pages in the desktop's browser: the programs named by `$BROWSER`,
/// or `xdg-open` when it is unset or empty.
///
/// `$BROWSER` is a ':'-separated list tried in order until one program
/// starts. Each entry is a program name or path with optional arguments,
/// split on whitespace; "%s" in an argument stands for the URL ("%%" for a
/// "%"), and an entry without "%s" gets the URL as its last argument. The
/// program is started with an argument vector, never through a shell, so
/// nothing in the URL is interpreted. Only http and https URLs are opened.
///
/// `open` does not wait for the browser: a background thread reaps the child
/// when it exits. A program that cannot be started is reported as an error.
class SystemBrowserLauncher final : public BrowserLauncher {
public:
    struct Options {
        /// The value to use instead of `$BROWSER`; none reads the
        /// environment at every `open`.
        std::optional<std::string> browserVariable;
        /// Called on the reaping thread with the `waitpid` status once a
        /// started program has exited.
        std::function<void(int waitStatus)> exited;
    };

    SystemBrowserLauncher();
    explicit SystemBrowserLauncher(Options options);

    std::expected<void, std::string> open(const std::string& url) override;

    /// The argument vectors `open` tries, in order, for this value of
    /// `$BROWSER` (empty or blank: `xdg-open URL`).
    static std::vector<std::vector<std::string>> commandsFor(std::string_view browserVariable,
                                                             std::string_view url);

private:
    Options options_;
};

} // namespace korvana::platform
