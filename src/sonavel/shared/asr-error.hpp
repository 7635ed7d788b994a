/*
 * Defines one exception type for recogniser failures, with a case to branch on and a text ready to
 * show. New errors are made through the static factories, since the constructor is private, which
 * ties a case to the data it needs. Accessors for data that a case does not use return empty
 * values.
 */
#pragma once
// Failures shared by the recognisers.

#include <exception>
#include <filesystem>
#include <string>

namespace sonavel {

class ASRError : public std::exception {
public:
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized() { return ASRError(Case::notInitialized); }
    static ASRError invalidAudioData() { return ASRError(Case::invalidAudioData); }
    static ASRError modelLoadFailed() { return ASRError(Case::modelLoadFailed); }
    static ASRError modelCompilationFailed() { return ASRError(Case::modelCompilationFailed); }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    const std::filesystem::path& file() const { return file_; }
    // Null for a case without a cause, so check it before passing it to std::rethrow_exception,
    // which requires a non-null pointer.
    std::exception_ptr underlying() const { return underlying_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit ASRError(Case errorCase, std::string message = {}, std::filesystem::path file = {},
                      std::exception_ptr underlying = nullptr);

    Case case_;
    std::string message_;
    std::filesystem::path file_;
    std::exception_ptr underlying_;
    // Must stay the last member: the constructor builds it from the four above, and members are
    // initialised in declaration order.
    std::string description_;
};

}  // namespace sonavel
