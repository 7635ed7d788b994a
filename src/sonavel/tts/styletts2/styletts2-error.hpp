/*
 * Joins a failure category and its message in one exception, so a handler can branch on
 * errorCase() or treat it as a std::exception and print what(). Objects start from the static
 * factories, which fix the wording for their category.
 */
#pragma once
// The one error type of the StyleTTS2 engine (and of the phonemizer Redudov shares).

#include <exception>
#include <string>

namespace sonavel {

class StyleTTS2Error : public std::exception {
public:
    // Each value has a factory of the same name below; the scoped enum keeps the two sets of names
    // from clashing.
    enum class Case {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& text);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
    static StyleTTS2Error textTooLong(long long tokenCount, long long maxLength);
    static StyleTTS2Error noBucketAvailable(long long tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& text);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static StyleTTS2Error notInitialized();

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    // The pointer refers to this object's own string, so it must not be used after the exception
    // is gone.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    StyleTTS2Error(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

}  // namespace sonavel
