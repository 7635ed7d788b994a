#pragma once

#include <exception>
#include <string>

namespace tarnwick {

// The error of every store operation: one sentence for a person, shown as is.
class StoreError : public std::exception {
public:
    explicit StoreError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace tarnwick
