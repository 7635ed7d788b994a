#pragma once
// The application's arguments as its modes read them: options are whole arguments,
// matched exactly anywhere in the list (the program path included), and an option's value
// is the argument right after its first occurrence. Numbers must be the whole argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay::shell {

// An optional sign and decimal digits, nothing else; none when it overflows.
std::optional<std::int64_t> readWholeNumber(std::string_view text);
// What the standard decimal conversion reads completely in the C locale (sign, fraction,
// exponent, "inf" and "nan" included); none with white space around it.
std::optional<double> readDecimalNumber(std::string_view text);

class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
    CommandLine(int argc, const char* const* argv);

    const std::vector<std::string>& arguments() const { return arguments_; }
    bool has(std::string_view option) const;
    // The argument after the option's first occurrence; none when absent or last.
    std::optional<std::string> valueAfter(std::string_view option) const;
    // The value as a number, or fallback when it is missing or unreadable.
    double decimal(std::string_view option, double fallback) const;
    std::int64_t whole(std::string_view option, std::int64_t fallback) const;

private:
    std::vector<std::string> arguments_;
};

// What the modes with values take from the arguments, for a mode that applies.
struct LibraryProbeRequest {
    std::string query;  // empty without --query
    static LibraryProbeRequest from(const CommandLine& line);
    bool operator==(const LibraryProbeRequest&) const = default;
};

struct ThroughputRequest {
    std::string path;
    double minutes = 180.0;
    static ThroughputRequest from(const CommandLine& line);
    bool operator==(const ThroughputRequest&) const = default;
};

struct AnalyzeRequest {
    std::string path;
    std::int64_t channel = 0;
    std::optional<std::string> rttm;
    std::optional<std::string> prunedRTTM;
    std::optional<std::string> segments;
    static AnalyzeRequest from(const CommandLine& line);
    bool operator==(const AnalyzeRequest&) const = default;
};

struct DictateFileRequest {
    std::string path;
    bool printText = false;
    static DictateFileRequest from(const CommandLine& line);
    bool operator==(const DictateFileRequest&) const = default;
};

struct SelfTestRequest {
    double seconds = 6.0;
    bool keep = false;
    bool captureScreen = false;
    static SelfTestRequest from(const CommandLine& line);
    bool operator==(const SelfTestRequest&) const = default;
};

}  // namespace quillbay::shell
