#pragma once
// The one error of the YAML reader: a message and the 0-based line it concerns.

#include <exception>
#include <string>
#include <utility>

namespace tarnwick {

class YAMLParseError : public std::exception {
public:
    YAMLParseError(std::string message, int line)
        : message_(std::move(message)), line_(line),
          description_("YAML line " + std::to_string(line + 1) + ": " + message_) {}

    const std::string& message() const { return message_; }
    // 0-based index into the lines of the text that was parsed.
    int line() const { return line_; }
    // "YAML line " + (line + 1) + ": " + message.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const YAMLParseError& other) const { return message_ == other.message_ && line_ == other.line_; }

private:
    std::string message_;
    int line_;
    std::string description_;
};

}  // namespace tarnwick
