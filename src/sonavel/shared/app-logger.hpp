#pragma once
// The speech package's logging facade. Every component holds a logger for its own
// category; records go to the system log, and warnings and above are mirrored to
// standard error as "[HH:mm:ss.SSS] [WARN] [Sonavel.<category>] <message>".

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/system-log.hpp"

namespace sonavel {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    // No level for raw values outside 0 to 5.
    static std::optional<Level> levelFromRawValue(int rawValue);
    static const char* label(Level level);

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // Under the default subsystem as it is at this moment.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    const std::string& subsystem() const { return osLogger_.subsystem(); }
    const std::string& category() const { return osLogger_.category(); }

    // Process-wide settings shared by every logger.
    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);
    // Read when a logger is made; set it before loggers are made.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    // The mirror line for a level, category and message at the current local time.
    static std::string mirrorLine(Level level, std::string_view category, std::string_view message);

private:
    void log(Level level, std::string_view message) const;
    platform::SystemLogHandle osLogger_;
};

// The same mirror line written one at a time. Kept for callers that want the
// mirror without a logger; the logger itself writes synchronously.
class LogConsole {
public:
    void write(AppLogger::Level level, std::string_view category, std::string_view message);

private:
    std::mutex lock_;
};

}  // namespace sonavel
