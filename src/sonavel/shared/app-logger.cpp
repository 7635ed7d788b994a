/*
 * Decides for each log record whether it goes to the system log, to standard error, to both or
 * nowhere. The minimum level and the mirror switch are process-wide under one lock, and the
 * default subsystem has a lock of its own. A record is first held against the minimum level, then
 * offered to the system log, and from warning up also written to standard error. LogConsole writes
 * the same line format but consults none of these settings.
 */
#include "sonavel/shared/app-logger.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// One lock covers both settings, so that log can copy them together.
struct SharedConfiguration {
    std::mutex lock;
    AppLogger::Configuration configuration;
};

SharedConfiguration& shared() {
    static SharedConfiguration instance;  // thread-safe one-time initialisation
    return instance;
}

// A static inside a function is built on first use, so a logger made during another file's static
// initialisation finds the lock and the value ready.
std::mutex& defaultSubsystemLock() {
    static std::mutex lock;
    return lock;
}

// Returns a reference to the shared string, so callers hold defaultSubsystemLock while they use
// it.
std::string& defaultSubsystemValue() {
    static std::string value = "com.corvanta";
    return value;
}

platform::SystemLogType systemLogType(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return platform::SystemLogType::debug;
        case AppLogger::Level::info: return platform::SystemLogType::info;
        case AppLogger::Level::notice: return platform::SystemLogType::standard;
        // Warnings and errors share one system log type; the label in the mirrored line still
        // tells them apart.
        case AppLogger::Level::warning: return platform::SystemLogType::error;
        case AppLogger::Level::error: return platform::SystemLogType::error;
        case AppLogger::Level::fault: return platform::SystemLogType::fault;
    }
    return platform::SystemLogType::standard;
}

// One write(2) of the whole line. A failure is reported to the system log only:
// standard output may carry a tool's JSON document and must never get stray text.
void writeToStandardError(const std::string& line) {
    ssize_t written;
    // A signal arriving before any byte is written makes write fail with EINTR; the call is then
    // simply repeated.
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        // Uses a system log handle directly: an AppLogger would mirror its error to standard error
        // and come back into this function.
        platform::SystemLogHandle("com.corvanta", "AppLogger")
            .log(platform::SystemLogType::error, "Failed to write to stderr: " + platform::errorText(errno));
    }
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::label(Level level) {
    // Indexed by the raw value, so the order must follow the enum, and a new level needs its label
    // here as well as a wider range in levelFromRawValue.
    static constexpr const char* labels[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT"};
    return labels[static_cast<int>(level)];
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

AppLogger::Level AppLogger::minimumLevel() {
    std::lock_guard guard(shared().lock);
    return shared().configuration.minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    std::lock_guard guard(shared().lock);
    shared().configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    std::lock_guard guard(shared().lock);
    return shared().configuration.mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool mirrors) {
    std::lock_guard guard(shared().lock);
    shared().configuration.mirrorsToConsole = mirrors;
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard guard(defaultSubsystemLock());
    return defaultSubsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard guard(defaultSubsystemLock());
    defaultSubsystemValue() = std::move(subsystem);
}

std::string AppLogger::mirrorLine(Level level, std::string_view category, std::string_view message) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r is not required to read the time zone settings itself, so they are loaded first.
    tzset();
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // Nanoseconds are cut, not rounded, to milliseconds: 987654321 gives 987, and the field cannot
    // reach 1000.
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] [Sonavel.{}] {}\n", local.tm_hour, local.tm_min, local.tm_sec,
                       now.tv_nsec / 1000000, label(level), category, message);
}

void AppLogger::log(Level level, std::string_view message) const {
    Configuration configuration;
    {
        // The lock is held for the copy only, so a slow write does not hold up other threads that
        // log or change settings.
        std::lock_guard guard(shared().lock);
        configuration = shared().configuration;
    }
    if (level < configuration.minimumLevel) return;
    auto type = systemLogType(level);
    // The system log's own filter applies to this output alone; a warning it has disabled can
    // still be mirrored below.
    if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
    if (configuration.mirrorsToConsole && level >= Level::warning) {
        writeToStandardError(mirrorLine(level, category(), message));
    }
}

void LogConsole::write(AppLogger::Level level, std::string_view category, std::string_view message) {
    std::string line = AppLogger::mirrorLine(level, category, message);
    if (!platform::isValidUtf8(line)) return;  // written only when it encodes losslessly
    // Keeps writers of this one LogConsole apart; loggers and other instances do not take this
    // lock.
    std::lock_guard guard(lock_);
    writeToStandardError(line);
}

}  // namespace sonavel
