/*
 * Couples a failure kind, which callers can branch on, with a message held as a string. The
 * constructor is private, so a new error starts in one of the static factories, one per kind, and
 * kind and text are set together there.
 */
#pragma once
// The one error type of the Redudov engine.

#include <exception>
#include <string>

namespace sonavel {

class RedudovError : public std::exception {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static RedudovError downloadFailed(const std::string& text);
    static RedudovError modelFileNotFound(const std::string& name);
    static RedudovError corruptedModel(const std::string& name, const std::string& detail);
    static RedudovError phonemizationFailed(const std::string& text);
    static RedudovError inputProcessingFailed(const std::string& text);
    // The manager's chunks reach this through their summed frames: the total wanted comes first,
    // the most the models can hold second.
    static RedudovError durationOverflow(long long frames, long long largestBucket);
    static RedudovError predictionFailed(const std::string& text);
    static RedudovError notInitialized();

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    // The pointer leads into this object's own string, so it is valid only while the exception
    // lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    RedudovError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

}  // namespace sonavel
