/*
 * Looks options up in the argument list by exact match, reads their values strictly as numbers,
 * and fills one request struct per mode. The request builders ask CommandLine for text, flags and
 * numbers; the number lookups pass through valueAfter and then one of the two readers. A missing
 * value and an unreadable one therefore end the same way, in the caller's fallback, and neither is
 * reported.
 */
#include "quillbay/shell/command-line.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <locale.h>

namespace quillbay::shell {

std::optional<std::int64_t> readWholeNumber(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // One sign at most was taken off, so a lone "-" arrives here empty and "+-5" still holds a
    // sign; both are refused. After this test from_chars either consumes the whole text or
    // overflows, which is why its stop position needs no look.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a minus sign but no plus.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 9223372036854775808 is one past the largest value and gives none, not a clamped number.
    if (error != std::errc()) return std::nullopt;
    return value;
}

std::optional<double> readDecimalNumber(std::string_view text) {
    // strtod skips leading white space on its own, so " 5" would pass the end check below; and an
    // empty text would pass it as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
        std::isspace(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    // The process may run in the user's locale (the GUI toolkit sets it); numbers on the
    // command line are read the same everywhere.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The conversion needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // "1,5" stops at the comma and gives none. A value too large, such as "1e999", is consumed
    // whole and comes back as infinity.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

CommandLine::CommandLine(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i]);
}

bool CommandLine::has(std::string_view option) const {
    return std::find(arguments_.begin(), arguments_.end(), option) != arguments_.end();
}

std::optional<std::string> CommandLine::valueAfter(std::string_view option) const {
    auto found = std::find(arguments_.begin(), arguments_.end(), option);
    // What follows is taken whatever it looks like: in "--query --keep" the query is "--keep".
    if (found == arguments_.end() || found + 1 == arguments_.end()) return std::nullopt;
    return *(found + 1);
}

double CommandLine::decimal(std::string_view option, double fallback) const {
    const auto value = valueAfter(option);
    return value ? readDecimalNumber(*value).value_or(fallback) : fallback;
}

std::int64_t CommandLine::whole(std::string_view option, std::int64_t fallback) const {
    const auto value = valueAfter(option);
    return value ? readWholeNumber(*value).value_or(fallback) : fallback;
}

LibraryProbeRequest LibraryProbeRequest::from(const CommandLine& line) {
    return {line.valueAfter("--query").value_or("")};
}

ThroughputRequest ThroughputRequest::from(const CommandLine& line) {
    return {line.valueAfter("--throughput").value_or(""), line.decimal("--minutes", 180.0)};
}

AnalyzeRequest AnalyzeRequest::from(const CommandLine& line) {
    return {line.valueAfter("--analyze").value_or(""), line.whole("--channel", 0), line.valueAfter("--rttm"),
            line.valueAfter("--pruned-rttm"), line.valueAfter("--segments")};
}

DictateFileRequest DictateFileRequest::from(const CommandLine& line) {
    return {line.valueAfter("--dictate-file").value_or(""), line.has("--print-text")};
}

SelfTestRequest SelfTestRequest::from(const CommandLine& line) {
    return {line.decimal("--seconds", 6.0), line.has("--keep"), line.has("--screen")};
}

}  // namespace quillbay::shell
