/*
 * Pairs a Case that handlers can branch on with the message meant for people. Objects start in the
 * static factories, and description() and what() read the same stored string, so the two cannot
 * disagree.
 */
#pragma once
// The one error type of the LuxTTS engine.

#include <exception>
#include <string>

namespace sonavel {

class LuxTtsError : public std::exception {
public:
    enum class Case {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(const std::string& message);
    static LuxTtsError modelFileNotFound(const std::string& name);
    static LuxTtsError corruptedModel(const std::string& name, const std::string& reason);
    static LuxTtsError tokenizerFailed(const std::string& message);
    static LuxTtsError invalidPromptAudio(const std::string& message);
    static LuxTtsError inputTooLong(const std::string& message);
    static LuxTtsError degenerateDuration(long long featuresLength, long long tokenCount);
    static LuxTtsError inferenceFailed(const std::string& stage, const std::string& detail);
    static LuxTtsError notInitialized();

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    // The pointer refers to this object's own string and is valid only as long as the object
    // lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    // Must not become explicit: the factories return a braced pair of case and text, which needs
    // an implicit constructor.
    LuxTtsError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

}  // namespace sonavel
