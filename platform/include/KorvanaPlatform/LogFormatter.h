#pragma once

#include <KorvanaPlatform/LogRecord.h>

#include <string>
#include <string_view>

namespace korvana::platform {

/// Turns one record into one line of text (without the trailing newline).
/// Formatters are shared between sinks and threads: `format` must be callable
/// from several threads at once.
class LogFormatter {
public:
    virtual ~LogFormatter() = default;

    virtual std::string format(const LogRecord& record) const = 0;

    /// The last component of a source path: "/src/sync/Upload.cpp" gives "Upload.cpp".
    static std::string_view fileName(std::string_view path) noexcept;

    /// A compact function name from a compiler signature: the return type,
    /// parameters and template details are dropped and "()" is appended, so
    /// "void korvana::sync::Uploader::start(int) const" gives
    /// "korvana::sync::Uploader::start()".
    static std::string shortFunctionName(std::string_view signature);

    /// Appends `shortFunctionName(signature)` to `out`.
    static void appendShortFunctionName(std::string& out, std::string_view signature);
};

} // namespace korvana::platform
