#pragma once
// The developer trace: when DUDID_TRACE names a file, every trace point appends one line,
// "%9.1f  %s\n" of the milliseconds since the first line and the message. Without it a
// trace point costs one check and its message is never built. Lines are written on a
// serial queue of their own, so callers on any thread never wait for the disk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class SerialExecutor;
}

namespace quillbay::program {

class TraceFile {
public:
    using Clock = std::chrono::steady_clock;

    // Appends to destination, creating it; none writes nothing.
    explicit TraceFile(std::optional<std::filesystem::path> destination, std::function<Clock::time_point()> now = Clock::now);
    // Writes what is queued first.
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool enabled() const { return destination_.has_value(); }

    // message is a callable returning the text, called only when a file is named.
    template <class Message>
    void log(Message&& message) {
        if (!destination_) return;
        const double milliseconds = elapsedMilliseconds();
        append(milliseconds, std::string(message()));
    }

    // Waits until every line queued so far is written.
    void flush();

    // One line as it is written.
    static std::string line(double milliseconds, std::string_view message);

private:
    double elapsedMilliseconds();
    void append(double milliseconds, std::string message);

    const std::optional<std::filesystem::path> destination_;
    std::function<Clock::time_point()> now_;
    std::once_flag started_;
    Clock::time_point start_;
    std::unique_ptr<platform::SerialExecutor> queue_;
};

namespace Trace {

// The process's trace file, named by DUDID_TRACE when first used.
TraceFile& shared();

template <class Message>
void log(Message&& message) {
    shared().log(std::forward<Message>(message));
}

}  // namespace Trace
}  // namespace quillbay::program
