#pragma once
// The error of both Chatterbox engines, one fixed English sentence per case.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sonavel {

class ChatterboxError : public std::exception {
public:
    enum class Case { downloadFailed, modelNotFound, malformedAsset, unsupportedLanguage, textTooLong, generationTooLong, processingFailed };

    static ChatterboxError downloadFailed(std::string message);
    static ChatterboxError modelNotFound(std::string message);
    static ChatterboxError malformedAsset(std::string message);
    static ChatterboxError unsupportedLanguage(std::string languageCode);
    static ChatterboxError textTooLong(std::int64_t count, std::int64_t budget);
    // Budgets are speech tokens at 25 a second.
    static ChatterboxError generationTooLong(std::int64_t count, std::int64_t budget);
    static ChatterboxError processingFailed(std::string message);

    Case errorCase() const { return case_; }
    // The message or language code the case carries; empty for the two counts.
    const std::string& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ChatterboxError(Case errorCase, std::string payload, std::string description)
        : case_(errorCase), payload_(std::move(payload)), description_(std::move(description)) {}
    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace sonavel
