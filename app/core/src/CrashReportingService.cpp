/*
 * Keeps a crash report on disk: a signal handler writes it while the process dies, and a later run
 * puts the log next to it. Starting stores a delegate, completes what earlier runs left behind,
 * opens an empty report file, arms the handler and then switches reporting on. The handler shares
 * only atomics, static buffers and the open descriptor with the rest, since it can interrupt code
 * at any point. A run without a crash leaves its file empty, and a later start removes it.
 */
#include <KorvanaAppCore/CrashReportingService.h>

#include <KorvanaAppCore/AppLog.h>

#include <KorvanaCommon/Version.h>
#include <KorvanaPlatform/Logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view reportPrefix = "crash-";
constexpr std::string_view reportExtension = ".txt";
constexpr std::string_view reportHeading = "Korvana crash report\n";
// A report of ours is a header and a backtrace; anything far larger is not one.
constexpr std::uintmax_t maximumReportSize = 1024U * 1024U;
constexpr int maximumFrames = 64;

struct HandledSignal {
    int number;
    const char* line;
};

// The lines are ready-made text because formatting a number with printf is not async-signal-safe.
constexpr std::array handledSignals{
    HandledSignal{SIGSEGV, "signal: 11 (SIGSEGV)\n"}, HandledSignal{SIGBUS, "signal: 7 (SIGBUS)\n"},
    HandledSignal{SIGILL, "signal: 4 (SIGILL)\n"},    HandledSignal{SIGFPE, "signal: 8 (SIGFPE)\n"},
    HandledSignal{SIGABRT, "signal: 6 (SIGABRT)\n"},
};

// What the handler reads: set up before it is armed, never freed.
std::atomic<int> reportDescriptor{-1};
// Turned on last by start and switched later by setEnabled. The handler stays armed either way and
// merely skips the report while this is false.
std::atomic<bool> reportingEnabled{false};
// Set by the first reported crash and never cleared, so a second fatal signal, perhaps from
// another thread, adds nothing to the file.
std::atomic<bool> reportWritten{false};
// Filled before arming, so the handler allocates nothing. A text that fills all 256 bytes has no
// terminating null, hence the separate size.
std::array<char, 256> versionLine{};
std::size_t versionLineSize = 0;
constexpr std::size_t alternateStackSize = 64U * 1024U;
// Static memory gives the handler room to run when the normal stack is used up.
alignas(16) std::array<char, alternateStackSize> alternateStack{};

// Guards currentDelegate. The handler never takes it: if the interrupted thread held the lock, the
// handler would wait forever.
std::mutex delegateMutex;
std::shared_ptr<CrashReportingServiceDelegate> currentDelegate;

// Resumes after a short write: if 40 of 100 bytes go out, the next call starts at byte 40 with 60
// left. It makes no system call but write, so the signal handler may use it.
void writeAll(int descriptor, const char* text, std::size_t size)
{
    while (size > 0) {
        const auto written = ::write(descriptor, text, size);
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeText(int descriptor, const char* text)
{
    writeAll(descriptor, text, std::strlen(text));
}

// Async-signal-safe apart from the first `backtrace`, whose library is
// loaded when the handler is armed.
extern "C" void writeCrashReport(int signalNumber, siginfo_t* /*info*/, void* /*context*/)
{
    const int descriptor = reportDescriptor.load();
    // The exchange is tested last, so a signal that arrives while reporting is off does not use up
    // the single report.
    if (descriptor >= 0 && reportingEnabled.load() && !reportWritten.exchange(true)) {
        writeAll(descriptor, reportHeading.data(), reportHeading.size());
        const char* signalLine = "signal: other\n";
        for (const auto& handled : handledSignals) {
            if (handled.number == signalNumber) {
                signalLine = handled.line;
            }
        }
        writeText(descriptor, signalLine);
        writeAll(descriptor, versionLine.data(), versionLineSize);
        writeText(descriptor, "backtrace:\n");
        // The frames live on the stack and their symbols go straight to the descriptor, because
        // backtrace_symbols would call malloc, which may be in an unusable state after a crash.
        std::array<void*, maximumFrames> frames{};
        const int count = ::backtrace(frames.data(), maximumFrames);
        ::backtrace_symbols_fd(frames.data(), count, descriptor);
        ::fsync(descriptor);
    }
    // SA_RESETHAND put the default action back: raised again, the signal
    // ends the process as it would have without us once we return.
    ::raise(signalNumber);
}

// The time is UTC: arming at 05:30:00 on 16 December 2026 as process 1234 gives
// crash-20261216-053000-1234.txt. The process id separates two runs that start in the same second.
std::string reportFileName()
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(now - day);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d%02u%02u-%02ld%02ld%02ld-", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return std::string(reportPrefix) + text.data() + std::to_string(::getpid()) + std::string(reportExtension);
}

// Something must stand between prefix and extension, so crash-.txt, whose 10 characters are just 6
// + 4, fails. Attached logs end in .log and are therefore not mistaken for reports.
bool isReportName(const std::string& name)
{
    return name.starts_with(reportPrefix) && name.ends_with(reportExtension) &&
           name.size() > reportPrefix.size() + reportExtension.size();
}

platform::LogChannel& crashLog()
{
    return AppLog::channel(AppLogChannel::applicationLifeCycle);
}

// A file of at most `limit` bytes, read without following a link; none
// otherwise.
std::optional<std::string> readSmallFile(const fs::path& path, std::uintmax_t limit)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::string> content;
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uintmax_t>(status.st_size) <= limit) {
        std::string text(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t done = 0;
        while (done < text.size()) {
            const auto got = ::read(descriptor, text.data() + done, text.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        // A file that shrank after fstat, or a failed read, yields fewer bytes than announced.
        // This cuts off the padding zeros.
        text.resize(done);
        content = std::move(text);
    }
    ::close(descriptor);
    return content;
}

// O_EXCL turns an existing file into a failure instead of overwriting it, and mode 0600 leaves the
// log text readable by its owner alone.
bool writePrivateFile(const fs::path& path, std::string_view text)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return false;
    }
    writeAll(descriptor, text.data(), text.size());
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

// Opens this run's report file and arms the handler of every fatal signal.
void armHandler(const fs::path& folder)
{
    std::error_code error;
    // A failure to create the folder is not handled here, as it makes the open below fail and be
    // logged.
    fs::create_directories(folder, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    const auto path = folder / reportFileName();
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        crashLog().error("Crash reports cannot be kept: " + std::string(std::strerror(errno)));
        return;
    }
    const std::string version = "version: " + std::string(common::version()) + "\n";
    versionLineSize = std::min(version.size(), versionLine.size());
    std::memcpy(versionLine.data(), version.data(), versionLineSize);
    // The first backtrace loads the unwinder; later ones in the handler do not.
    std::array<void*, 1> warmUp{};
    ::backtrace(warmUp.data(), 1);

    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr); // a stack overflow still gets its report where this works
    // Stored before the first sigaction call, so the handler finds file, version line and stack
    // ready whenever it runs. The descriptor stays open for the rest of the process and also marks
    // the service as started.
    reportDescriptor.store(descriptor);
    struct sigaction action {};
    action.sa_sigaction = writeCrashReport;
    // SA_SIGINFO selects the three-argument handler and SA_ONSTACK runs it on the alternate stack.
    // Without SA_RESETHAND the raise at the handler's end would call the handler again and again.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const auto& handled : handledSignals) {
        ::sigaction(handled.number, &action, nullptr);
    }
}

} // namespace

// Gives one file or none. An empty log still gets a file with a fallback text, whereas a disabled
// upload gives no attachment, and then no pending report is counted as completed.
std::vector<CrashReportAttachment> CrashReportingServiceDelegate::attachments() const
{
    if (!isLogUploadEnabled_) {
        return {};
    }
    auto text = platform::Logger::logFilesContent(maximumLogSize);
    if (text.empty()) {
        text = "No Log found";
    }
    return {{.fileName = "PZRLogger.log", .text = std::move(text)}};
}

CrashReportingConfiguration CrashReportingService::configuration(std::optional<std::string> appSecret,
                                                                 bool crashReportsEnabled)
{
    return {.appSecret = appSecret.value_or(std::string()),
            .crashReportsEnabled = crashReportsEnabled,
            .logUploadEnabled = true};
}

// May be called repeatedly: the delegate is replaced each time, but the handler is armed again
// only if the earlier attempt could not open its file.
void CrashReportingService::start(const std::string& /*appSecret*/, bool crashReportsEnabled, bool logUploadEnabled)
{
    // The secret names this build to a reporting service; nothing is sent,
    // so it is not used.
    const auto made = std::make_shared<CrashReportingServiceDelegate>(logUploadEnabled);
    {
        std::lock_guard lock(delegateMutex);
        currentDelegate = made;
    }
    if (!crashReportsEnabled) {
        return;
    }
    const auto folder = crashFolder();
    // Runs before arming, when a first start has not yet created its own empty report file.
    completePendingReports(folder, *made);
    if (!isStarted()) {
        armHandler(folder);
    }
    reportingEnabled.store(true);
}

// Returns a shared copy, so a caller's delegate stays alive when a later start replaces the
// current one.
std::shared_ptr<CrashReportingServiceDelegate> CrashReportingService::delegate()
{
    std::lock_guard lock(delegateMutex);
    return currentDelegate;
}

void CrashReportingService::setEnabled(bool enabled)
{
    reportingEnabled.store(enabled);
}

bool CrashReportingService::isEnabled()
{
    return reportingEnabled.load();
}

// The descriptor is set only once the report file is open, so a failed armHandler still counts as
// not started.
bool CrashReportingService::isStarted()
{
    return reportDescriptor.load() >= 0;
}

fs::path CrashReportingService::crashFolder()
{
    return platform::Logger::logRoot() / "crashes";
}

// Removes empty files and files without the report heading, and gives real reports their log. The
// result counts reports that gained an attachment in this call, so reports already done are not
// counted again.
std::size_t CrashReportingService::completePendingReports(const fs::path& folder,
                                                          const CrashReportingServiceDelegate& delegate)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return 0;
    }
    // Paths are gathered first because the loop below removes and creates files in this folder,
    // and a running iterator may or may not see such changes.
    std::vector<fs::path> reports;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (isReportName(name) && entry.is_regular_file(error) && !entry.is_symlink(error)) {
            reports.push_back(entry.path());
        }
    }
    // On a repeated start the folder also holds this run's own file, still empty. Device and inode
    // identify it so that it is skipped; removed, it would take a later crash's text with it.
    const int ownDescriptor = reportDescriptor.load();
    struct stat own {};
    const bool haveOwn = ownDescriptor >= 0 && ::fstat(ownDescriptor, &own) == 0;
    std::size_t completed = 0;
    std::optional<std::vector<CrashReportAttachment>> attachments;
    for (const auto& report : reports) {
        struct stat status {};
        if (::lstat(report.c_str(), &status) != 0 ||
            (haveOwn && status.st_dev == own.st_dev && status.st_ino == own.st_ino)) {
            continue;
        }
        const auto content = readSmallFile(report, maximumReportSize);
        if (content && content->empty()) {
            fs::remove(report, error);
            continue;
        }
        if (!content || !content->starts_with(reportHeading)) {
            crashLog().warning("A crash file that is no crash report was removed: " + report.filename().string());
            fs::remove(report, error);
            continue;
        }
        // Fetched at the first real report and reused for the rest, so a folder without reports
        // costs no log read.
        if (!attachments) {
            attachments = delegate.attachments();
        }
        bool added = false;
        for (const auto& attachment : *attachments) {
            auto target = report;
            target += "." + attachment.fileName;
            // An existing attachment is kept, so the log saved first after the crash is not
            // replaced by a later one. With symlink_status a dangling link also counts as
            // existing.
            if (!fs::exists(fs::symlink_status(target, error))) {
                added = writePrivateFile(target, attachment.text) || added;
            }
        }
        if (added) {
            ++completed;
            crashLog().info("A crash report of an earlier run is kept: " + report.string());
        }
    }
    return completed;
}

} // namespace korvana::app
