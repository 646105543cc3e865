/*
 * Holds the process-wide logging state and connects channels to their outputs. Every channel
 * writes to one shared `DistributionSink`, which passes each message on to the console, the file
 * loggers and the callbacks attached at that moment, so outputs can change without touching the
 * channels. Adding a file logger checks the names, creates the folder and starts the sink before
 * attaching it. The state is created at first use and lives until the process ends, with a flush
 * registered for exit.
 */
#include "KorvanaPlatform/Logger.h"

#include "KorvanaPlatform/DetailedLogFormatter.h"
#include "KorvanaPlatform/FileLogger.h"
#include "LogHeaderLines.h"
#include "RollingFileSink.h"
#include "SpdlogBridge.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace korvana::platform {
namespace {

namespace fs = std::filesystem;

/// Writes formatted lines to standard error.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // The base class holds the sink's mutex during this call, and the line goes out in one
    // `fwrite`.
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        std::string storage;
        const std::string& line = detail::formatLine(*formatter_, message, storage);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }

private:
    const std::shared_ptr<DetailedLogFormatter> formatter_ = DetailedLogFormatter::shared();
};

/// Hands every record to a callback (the test hook of `Logger::addSink`).
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The callback runs while the distribution sink's mutex and this sink's own are held. It must
    // not log through a channel or add or remove sinks, as the same thread would wait for a mutex
    // it already holds.
    CallbackSink(Logger::Callback callback, std::shared_ptr<LogFormatter> formatter)
        : callback_(std::move(callback))
        , formatter_(std::move(formatter))
    {
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        const LogRecord record = detail::makeRecord(message);
        std::string storage;
        const std::string& line = detail::formatLine(*formatter_, message, storage);
        // The callback gets the line without its last character. For an empty line the subtraction
        // wraps round to `npos`, which still gives an empty view. The view points into the
        // formatted line, so a callback that keeps the text has to copy it.
        callback_(record, std::string_view(line).substr(0, line.size() - 1));
    }
    void flush_() override {}

private:
    Logger::Callback callback_;
    std::shared_ptr<LogFormatter> formatter_;
};

/// Hands every message to the sinks added to it, each line formatted once per
/// formatter however many sinks write it (`detail::formatLine`).
class DistributionSink final : public spdlog::sinks::dist_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        detail::FormattedLineMemo memo;
        memo.message = &message;
        // The memo lives in this stack frame, so the previous pointer is put back on both ways
        // out; otherwise it would point at a dead object once an exception left the function.
        detail::FormattedLineMemo* const outer = std::exchange(detail::currentFormattedLineMemo, &memo);
        try {
            dist_sink::sink_it_(message);
        } catch (...) {
            detail::currentFormattedLineMemo = outer;
            throw;
        }
        detail::currentFormattedLineMemo = outer;
    }
};

/// Everything the logger shares. Lock order: `mutex`, then the distribution
/// sink's mutex, then a sink's own; the sinks never take `mutex`.
struct State {
    std::mutex mutex;
    const std::shared_ptr<DistributionSink> distribution = std::make_shared<DistributionSink>();
    const std::shared_ptr<ConsoleSink> console = std::make_shared<ConsoleSink>();
    bool consoleEnabled = true;
    // Entries are never removed, so a name keeps its channel for the life of the process.
    std::map<std::string, std::shared_ptr<LogChannel>, std::less<>> channels;
    /// The file loggers writing now, the current one last.
    std::vector<std::shared_ptr<FileLogger>> fileLoggers;
    std::optional<fs::path> logRootForTesting;
    // Stands in until `setApplicationIdentity` is called; the name is the one the program was
    // started under.
    detail::ApplicationIdentity identity{program_invocation_short_name, "unknown"};
};

void flushAtExit() { Logger::flush(); }

// The first caller creates the state, with the console attached to match `consoleEnabled`.
// Initialisation of the static is thread-safe, so the exit handler is registered once.
State& state()
{
    // Intentionally leaked: channels are used from static destructors of other
    // libraries while the process exits.
    static State* instance = [] {
        auto* created = new State;
        created->distribution->add_sink(created->console);
        std::atexit(flushAtExit);
        return created;
    }();
    return *instance;
}

// Keeps a name from leaving the log root or adding levels below it. A zero byte would end the path
// early at `mkdir`. An empty name passes and adds no level.
bool isAcceptableFolderName(std::string_view name) noexcept
{
    return name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

/// Creates every missing folder of `folder` with mode 0700.
bool createPrivateFolders(const fs::path& folder, std::string& error)
{
    // Walks from the root down: "/a/b" tries "/a", then "/a/b". Folders that exist already keep
    // their mode.
    fs::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (component.empty() || component == "/") {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = fmt::format("cannot create the log folder {}: {}", partial.string(), std::strerror(errno));
            return false;
        }
    }
    // `EEXIST` is also what `mkdir` reports for an ordinary file of that name, so the final path
    // is checked here.
    std::error_code statusError;
    if (!fs::is_directory(folder, statusError)) {
        error = fmt::format("the log folder {} is not a folder", folder.string());
        return false;
    }
    return true;
}

// Takes `HOME` only when it is absolute, then the user database, then "/tmp".
fs::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    // The strings of `entry` point into this buffer, which has to live until `pw_dir` is copied
    // into the returned path.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/tmp";
}

/// The newest `maxSize` bytes of the files, oldest first.
std::string tailOfFiles(const std::vector<fs::path>& files, std::size_t maxSize)
{
    std::vector<std::string> parts;
    std::size_t total = 0;
    // Reads from the newest file backwards until the limit is filled. With a limit of 100 and
    // files of 50 and 70 bytes, the newer gives all 70 and the older its last 30.
    for (auto it = files.rbegin(); it != files.rend() && total < maxSize; ++it) {
        std::ifstream file(*it, std::ios::binary);
        if (!file) {
            continue; // removed by a roll in the meantime
        }
        file.seekg(0, std::ios::end);
        // `tellg` gives -1 on failure, which counts as an empty file here.
        const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, file.tellg()));
        const std::size_t wanted = std::min(size, maxSize - total);
        file.seekg(static_cast<std::streamoff>(size - wanted));
        std::string part(wanted, '\0');
        file.read(part.data(), static_cast<std::streamsize>(wanted));
        // The file may have become shorter since it was measured; only the bytes really read are
        // kept and counted.
        part.resize(static_cast<std::size_t>(file.gcount()));
        total += part.size();
        parts.push_back(std::move(part));
    }
    std::string content;
    content.reserve(total);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        content += *it;
    }
    // Start at a whole UTF-8 character: skip continuation bytes cut off from
    // their lead byte.
    std::size_t start = 0;
    // Continuation bytes have the form 10xxxxxx. If the cut falls inside "é" (C3 A9), the leftover
    // A9 is dropped, so the result can be slightly shorter than `maxSize`.
    while (start < content.size() && (static_cast<unsigned char>(content[start]) & 0xC0U) == 0x80U) {
        ++start;
    }
    return content.substr(start);
}

} // namespace

Logger::SinkHandle::SinkHandle(std::shared_ptr<void> sink)
    : sink_(std::move(sink))
{
}

// The other handle is left empty, so its destructor does not remove the sink.
Logger::SinkHandle::SinkHandle(SinkHandle&& other) noexcept
    : sink_(std::move(other.sink_))
{
}

Logger::SinkHandle& Logger::SinkHandle::operator=(SinkHandle&& other) noexcept
{
    // Without this check, moving a handle onto itself would detach its sink. Otherwise the sink
    // held so far is detached before the new one is taken.
    if (this != &other) {
        reset();
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Logger::SinkHandle::~SinkHandle() { reset(); }

void Logger::SinkHandle::reset()
{
    if (sink_) {
        // The cast is valid because `addSink` stored a pointer to this same base type.
        state().distribution->remove_sink(std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        sink_.reset();
    }
}

// Returns the existing channel for a known name, and `verbosity` is then ignored: the first call
// for a name decides it.
std::shared_ptr<LogChannel> Logger::channel(std::string name, std::uint8_t verbosity)
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    if (const auto found = shared.channels.find(name); found != shared.channels.end()) {
        return found->second;
    }
    auto logger = std::make_shared<spdlog::logger>(name, shared.distribution);
    logger->set_level(spdlog::level::trace); // the channel filters by its verbosity
    // Errors and worse are flushed at once; lesser messages can wait for a later flush.
    logger->flush_on(spdlog::level::err);
    std::shared_ptr<LogChannel> created(new LogChannel(name, verbosity, std::move(logger)));
    shared.channels.emplace(std::move(name), created);
    return created;
}

std::shared_ptr<FileLogger> Logger::addFileLogger(std::string appGroup, FileConfiguration configuration,
                                                  std::shared_ptr<LogFormatter> formatter)
{
    std::string error;
    const auto fail = [&error] {
        std::fprintf(stderr, "Logger: no log files: %s\n", error.c_str());
        return std::shared_ptr<FileLogger>();
    };
    if (!isAcceptableFolderName(appGroup) || !isAcceptableFolderName(configuration.folderName)) {
        error = "the application group or folder name is not a plain folder name";
        return fail();
    }
    if (!formatter) {
        formatter = DetailedLogFormatter::shared();
    }
    // `logRoot` locks the state's mutex itself, so it has to be called before the lock below; the
    // mutex is not recursive.
    fs::path folder = (logRoot() / appGroup / configuration.folderName).lexically_normal();
    // With the group "a" and an empty folder name the path ends as "a/", and this makes it "a".
    // The comparison with `logFolder()` below needs one spelling for each folder.
    if (!folder.has_filename()) {
        folder = folder.parent_path(); // an empty name leaves a trailing "/"
    }
    if (!createPrivateFolders(folder, error)) {
        return fail();
    }

    State& shared = state();
    std::lock_guard lock(shared.mutex);
    // The one being replaced stops first, so the new one's pruning does not race
    // its writes.
    std::shared_ptr<FileLogger> replaced;
    for (auto it = shared.fileLoggers.begin(); it != shared.fileLoggers.end(); ++it) {
        if ((*it)->logFolder() == folder) {
            replaced = *it;
            // Once this returns, the distribution sink passes no more messages to the old sink, so
            // the flush below covers its last lines.
            shared.distribution->remove_sink(replaced->sink());
            shared.fileLoggers.erase(it);
            break;
        }
    }
    if (replaced) {
        replaced->flush();
    }
    auto sink = std::make_shared<detail::RollingFileSink>(folder, std::move(appGroup), std::move(configuration),
                                                          std::move(formatter), shared.identity);
    if (!sink->start(error)) {
        return fail();
    }
    auto fileLogger = std::make_shared<FileLogger>(sink);
    // Attached only after a successful start, so messages do not reach a sink that is not ready.
    // Being last in the list makes it the current file logger.
    shared.distribution->add_sink(sink);
    shared.fileLoggers.push_back(fileLogger);
    return fileLogger;
}

std::shared_ptr<FileLogger> Logger::fileLogger()
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    return shared.fileLoggers.empty() ? nullptr : shared.fileLoggers.back();
}

void Logger::removeFileLogger(const std::shared_ptr<FileLogger>& fileLogger)
{
    if (!fileLogger) {
        return;
    }
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    // A logger that was already removed or replaced is not in the list, so a second call changes
    // nothing.
    if (std::erase(shared.fileLoggers, fileLogger) > 0) {
        shared.distribution->remove_sink(fileLogger->sink());
        fileLogger->flush();
    }
}

std::string Logger::logFilesContent(std::size_t maxSize)
{
    const auto current = fileLogger();
    if (!current || maxSize == 0) {
        return {};
    }
    // Lines still buffered would be missing from the files, which are read from disk. `fileLogger`
    // has released the mutex by now, so logging goes on during the read.
    flush();
    return tailOfFiles(current->logFilePaths(), maxSize);
}

void Logger::setConsoleLoggingEnabled(bool enabled)
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    // Adding the console sink a second time would print every line twice.
    if (enabled == shared.consoleEnabled) {
        return;
    }
    shared.consoleEnabled = enabled;
    if (enabled) {
        shared.distribution->add_sink(shared.console);
    } else {
        shared.distribution->remove_sink(shared.console);
    }
}

bool Logger::isConsoleLoggingEnabled()
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    return shared.consoleEnabled;
}

// The sink stays attached as long as the returned handle lives; a caller that discards the handle
// detaches it at once.
Logger::SinkHandle Logger::addSink(Callback callback, std::shared_ptr<LogFormatter> formatter)
{
    if (!formatter) {
        formatter = DetailedLogFormatter::shared();
    }
    // Declared as the base type before it becomes `void`, so that the cast in `SinkHandle::reset`
    // gets back the same pointer type.
    std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<CallbackSink>(std::move(callback), std::move(formatter));
    state().distribution->add_sink(sink);
    return SinkHandle(std::shared_ptr<void>(sink));
}

void Logger::flush() { state().distribution->flush(); }

void Logger::setApplicationIdentity(std::string name, std::string version)
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.identity = {std::move(name), std::move(version)};
}

// The folder set for testing comes first, then an absolute `XDG_STATE_HOME`, then the home folder.
// "/x" in the variable gives "/x/korvana"; a relative value is ignored.
fs::path Logger::logRoot()
{
    {
        State& shared = state();
        std::lock_guard lock(shared.mutex);
        if (shared.logRootForTesting) {
            return *shared.logRootForTesting;
        }
    }
    if (const char* stateHome = std::getenv("XDG_STATE_HOME"); stateHome != nullptr && stateHome[0] == '/') {
        return fs::path(stateHome) / "korvana";
    }
    return homeFolder() / ".local" / "state" / "korvana";
}

void Logger::setLogRootForTesting(std::optional<fs::path> root)
{
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.logRootForTesting = std::move(root);
}

} // namespace korvana::platform
