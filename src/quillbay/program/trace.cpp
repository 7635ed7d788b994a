#include "quillbay/program/trace.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/concurrency/serial-executor.hpp"

namespace quillbay::program {

TraceFile::TraceFile(std::optional<std::filesystem::path> destination, std::function<Clock::time_point()> now)
    : destination_(std::move(destination)), now_(std::move(now)) {
    if (destination_) queue_ = std::make_unique<platform::SerialExecutor>();
}

TraceFile::~TraceFile() = default;

std::string TraceFile::line(double milliseconds, std::string_view message) {
    return fmt::format("{:9.1f}  {}\n", milliseconds, message);
}

double TraceFile::elapsedMilliseconds() {
    // The clock is read after the start is set: a thread that read it just before another
    // thread's first line set the start would print a time below zero ("-0.0").
    std::call_once(started_, [&] { start_ = now_(); });
    const Clock::time_point now = now_();
    return std::chrono::duration<double, std::milli>(now - start_).count();
}

void TraceFile::append(double milliseconds, std::string message) {
    queue_->post([path = *destination_, text = line(milliseconds, message)] {
        // A file that cannot be opened loses the line: tracing never reports.
        const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) return;
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(file, text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(file);
    });
}

void TraceFile::flush() {
    if (queue_) queue_->run([] {});
}

namespace Trace {

TraceFile& shared() {
    static TraceFile file([]() -> std::optional<std::filesystem::path> {
        const char* value = std::getenv("DUDID_TRACE");
        if (!value) return std::nullopt;
        return std::filesystem::path(value);
    }());
    return file;
}

}  // namespace Trace
}  // namespace quillbay::program
